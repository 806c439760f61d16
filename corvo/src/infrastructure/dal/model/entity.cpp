#include "infrastructure/dal/model/entity.hpp"

#include <limits>

namespace corvo::dal::model {
namespace {

const char* sql_type_name(const SqlValue& v) {
    switch (v.index()) {
        case 0: return "NULL";
        case 1: return "INTEGER";
        case 2: return "REAL";
        case 3: return "TEXT";
        default: return "BLOB";
    }
}

SqlError mismatch(std::string_view column, std::string_view expected, const SqlValue& v) {
    return SqlError::decode(std::string("error occurred while decoding column \"") + std::string(column) +
                            "\": mismatched types; `" + std::string(expected) +
                            "` is not compatible with SQL type `" + sql_type_name(v) + "`");
}

SqlError out_of_range(std::string_view column, std::string_view expected) {
    return SqlError::decode(std::string("error occurred while decoding column \"") + std::string(column) +
                            "\": value out of range for `" + std::string(expected) + "`");
}

template <class I>
std::optional<SqlError> integer(const SqlValue& v, std::string_view column, std::string_view name, I& out) {
    auto* i = std::get_if<std::int64_t>(&v);
    if (!i) return mismatch(column, name, v);
    if (*i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        (static_cast<std::uint64_t>(std::numeric_limits<I>::max()) < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         *i > static_cast<std::int64_t>(std::numeric_limits<I>::max())))
        return out_of_range(column, name);
    out = static_cast<I>(*i);
    return std::nullopt;
}

}  // namespace

SqlValue to_sql(std::int32_t v) { return static_cast<std::int64_t>(v); }
SqlValue to_sql(std::int64_t v) { return v; }
SqlValue to_sql(std::uint32_t v) { return static_cast<std::int64_t>(v); }
SqlValue to_sql(bool v) { return static_cast<std::int64_t>(v ? 1 : 0); }
SqlValue to_sql(const std::string& v) { return v; }
SqlValue to_sql(const Json& v) { return boost::json::serialize(v); }

std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, std::int32_t& out) {
    return integer(v, column, "i32", out);
}
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, std::int64_t& out) {
    return integer(v, column, "i64", out);
}
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, std::uint32_t& out) {
    return integer(v, column, "u32", out);
}
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, bool& out) {
    auto* i = std::get_if<std::int64_t>(&v);
    if (!i) return mismatch(column, "bool", v);
    out = *i != 0;
    return std::nullopt;
}
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, std::string& out) {
    auto* s = std::get_if<std::string>(&v);
    if (!s) return mismatch(column, "String", v);
    out = *s;
    return std::nullopt;
}
std::optional<SqlError> take_sql(SqlValue& v, std::string_view column, std::string& out) {
    auto* s = std::get_if<std::string>(&v);
    if (!s) return mismatch(column, "String", v);
    out = std::move(*s);
    return std::nullopt;
}
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, Json& out) {
    auto* s = std::get_if<std::string>(&v);
    if (!s) return mismatch(column, "Json", v);
    boost::system::error_code ec;
    out = boost::json::parse(*s, ec);
    if (ec)
        return SqlError::decode(std::string("error occurred while decoding column \"") + std::string(column) +
                                "\": " + ec.message());
    return std::nullopt;
}

SqlError missing_column(std::string_view column) {
    return SqlError::decode("no column found for name: " + std::string(column));
}

std::string quoted(std::string_view identifier) {
    std::string out = "\"";
    for (char c : identifier) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string select_list(const std::vector<std::string_view>& cols) {
    std::string out;
    for (auto c : cols) {
        if (!out.empty()) out += ", ";
        out += quoted(c);
    }
    return out;
}

}  // namespace corvo::dal::model

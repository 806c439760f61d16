#pragma once
// Entities of the agent database: a described record per table with its table name and primary
// key, read from rows by column name and written through change sets in which only the fields set
// are written. Statements are built with every value bound.
//
// A record type T provides, besides its BOOST_DESCRIBE_STRUCT:
//   static constexpr std::string_view table = "...";
//   static constexpr std::array<std::string_view, N> primary_key = {...};
//   static constexpr bool generated_id = ...;   // `id` assigned by SQLite on insert

#include "infrastructure/dal/sqlite.hpp"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvo::dal::model {

using Json = boost::json::value;

// One column value to and from SQLite; the error text names the column.
SqlValue to_sql(std::int32_t v);
SqlValue to_sql(std::int64_t v);
SqlValue to_sql(std::uint32_t v);
SqlValue to_sql(bool v);
SqlValue to_sql(const std::string& v);
SqlValue to_sql(const Json& v);
template <class V>
SqlValue to_sql(const std::optional<V>& v) {
    return v ? to_sql(*v) : SqlValue{};
}

std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, std::int32_t& out);
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, std::int64_t& out);
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, std::uint32_t& out);
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, bool& out);
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, std::string& out);
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, Json& out);
template <class V>
std::optional<SqlError> from_sql(const SqlValue& v, std::string_view column, std::optional<V>& out) {
    if (std::holds_alternative<std::monostate>(v)) {
        out.reset();
        return std::nullopt;
    }
    V inner{};
    if (auto e = from_sql(v, column, inner)) return e;
    out = std::move(inner);
    return std::nullopt;
}

// The same, taking text and blobs out of `v` instead of copying them.
std::optional<SqlError> take_sql(SqlValue& v, std::string_view column, std::string& out);
template <class V>
std::optional<SqlError> take_sql(SqlValue& v, std::string_view column, V& out) {
    return from_sql(std::as_const(v), column, out);
}
template <class V>
std::optional<SqlError> take_sql(SqlValue& v, std::string_view column, std::optional<V>& out) {
    if (std::holds_alternative<std::monostate>(v)) {
        out.reset();
        return std::nullopt;
    }
    V inner{};
    if (auto e = take_sql(v, column, inner)) return e;
    out = std::move(inner);
    return std::nullopt;
}

SqlError missing_column(std::string_view column);

template <class V>
struct is_optional_column : std::false_type {};
template <class V>
struct is_optional_column<std::optional<V>> : std::true_type {};

// A record whose nullable columns read as none also when a select leaves them out declares
// `static constexpr bool absent_column_is_null = true;`; in the others every column must be there.
template <class T, class M>
constexpr bool may_lack_column() {
    if constexpr (requires { T::absent_column_is_null; })
        return T::absent_column_is_null && is_optional_column<M>::value;
    else
        return false;
}

template <class T>
std::vector<std::string_view> columns() {
    std::vector<std::string_view> out;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto d) { out.emplace_back(d.name); });
    return out;
}

// Fills the record from a row by column name; other columns of the row are ignored.
template <class T>
SqlResult<T> from_row(const Row& row) {
    T out{};
    std::optional<SqlError> error;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        if (error) return;
        const SqlValue* v = row.get(d.name);
        if (!v) {
            if constexpr (!may_lack_column<T, std::remove_cvref_t<decltype(out.*d.pointer)>>())
                error = missing_column(d.name);
            return;
        }
        error = from_sql(*v, d.name, out.*d.pointer);
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
}

// Where the column of each member of T sits in the rows of one result, found once by name so
// that many rows are read by position.
template <class T>
class ColumnPositions {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

public:
    static constexpr std::size_t member_count = boost::mp11::mp_size<Members>::value;

    // Fails with `missing_column` for the first member the columns lack.
    static SqlResult<ColumnPositions> of(const Row& row) { return of(row.columns.get()); }
    static SqlResult<ColumnPositions> of(const std::vector<std::string>* columns) {
        ColumnPositions out;
        std::optional<SqlError> error;
        std::size_t k = 0;
        boost::mp11::mp_for_each<Members>([&](auto d) {
            if (error) return;
            // The usual case: the select list follows the declaration order.
            if (columns && k < columns->size() && (*columns)[k] == d.name) {
                out.at_[k] = k;
                ++k;
                return;
            }
            std::optional<std::size_t> found;
            for (std::size_t i = 0; columns && i < columns->size() && !found; ++i)
                if ((*columns)[i] == d.name) found = i;
            if (found)
                out.at_[k] = *found;
            else if constexpr (may_lack_column<T, std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>>())
                out.at_[k] = left_out;
            else
                error = missing_column(d.name);
            ++k;
        });
        if (error) return std::unexpected(std::move(*error));
        return out;
    }

    // The position in the select list of the k-th member.
    std::size_t at(std::size_t k) const { return at_[k]; }

    // Fills the record from a row of that result; `Row&&` moves text and blobs out of the row.
    SqlResult<T> read(const Row& row) const { return fill(row); }
    SqlResult<T> read(Row&& row) const { return fill(row); }

private:
    template <class R>
    SqlResult<T> fill(R& row) const {
        T out{};
        std::optional<SqlError> error;
        std::size_t k = 0;
        boost::mp11::mp_for_each<Members>([&](auto d) {
            if (error) return;
            auto* v = row.at(at_[k++]);
            if (!v) {
                if constexpr (!may_lack_column<T, std::remove_cvref_t<decltype(out.*d.pointer)>>())
                    error = missing_column(d.name);
                return;
            }
            if constexpr (std::is_const_v<R>)
                error = from_sql(*v, d.name, out.*d.pointer);
            else
                error = take_sql(*v, d.name, out.*d.pointer);
        });
        if (error) return std::unexpected(std::move(*error));
        return out;
    }

    static constexpr std::size_t left_out = static_cast<std::size_t>(-1);  // a column the select lacks
    std::array<std::size_t, member_count> at_{};
};

// Reads records from a stream of rows, finding the column positions again only when the rows
// come from another statement.
template <class T>
class RowReader {
public:
    SqlResult<T> operator()(const Row& row) { return read(row); }
    SqlResult<T> operator()(Row&& row) { return read(std::move(row)); }

private:
    template <class R>
    SqlResult<T> read(R&& row) {
        if (!positions_ || row.columns != columns_) {
            auto found = ColumnPositions<T>::of(row);
            if (!found) return std::unexpected(std::move(found.error()));
            positions_ = *found;
            columns_ = row.columns;
        }
        return positions_->read(std::forward<R>(row));
    }

    std::shared_ptr<const std::vector<std::string>> columns_;
    std::optional<ColumnPositions<T>> positions_;
};

template <class T>
SqlResult<std::vector<T>> from_rows(const std::vector<Row>& rows) {
    std::vector<T> out;
    out.reserve(rows.size());
    RowReader<T> reader;
    for (const Row& r : rows) {
        auto one = reader(r);
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

// The same, taking text and blobs out of the rows.
template <class T>
SqlResult<std::vector<T>> from_rows(std::vector<Row>&& rows) {
    std::vector<T> out;
    out.reserve(rows.size());
    RowReader<T> reader;
    for (Row& r : rows) {
        auto one = reader(std::move(r));
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

// The changeable copy of a record: only the fields that were set are written.
template <class T>
class Changes {
public:
    template <class M, class V>
    Changes& set(M T::*member, V&& value) {
        values_.*member = std::forward<V>(value);
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
            if constexpr (std::is_same_v<std::remove_cv_t<decltype(d.pointer)>, M T::*>) {
                if (d.pointer == member && !is_set(d.name)) set_.push_back(d.name);
            }
        });
        return *this;
    }
    bool is_set(std::string_view column) const {
        for (auto c : set_)
            if (c == column) return true;
        return false;
    }
    const T& values() const { return values_; }
    const std::vector<std::string_view>& set_columns() const { return set_; }

    // Column values of the fields set, in declaration order.
    std::vector<std::pair<std::string_view, SqlValue>> set_values() const {
        std::vector<std::pair<std::string_view, SqlValue>> out;
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
            if (is_set(d.name)) out.emplace_back(d.name, to_sql(values_.*d.pointer));
        });
        return out;
    }
    // Sets the same fields of `target` to these values, as the update does to the stored row.
    void apply_to(T& target) const {
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
            if (is_set(d.name)) target.*d.pointer = values_.*d.pointer;
        });
    }
    SqlValue value_of(std::string_view column) const {
        SqlValue out;
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
            if (d.name == column) out = to_sql(values_.*d.pointer);
        });
        return out;
    }

private:
    T values_{};
    std::vector<std::string_view> set_;
};

std::string quoted(std::string_view identifier);
std::string select_list(const std::vector<std::string_view>& cols);

template <class T>
Statement insert_statement(const Changes<T>& changes) {
    Statement st;
    auto values = changes.set_values();
    if (values.empty()) {
        st.sql = "INSERT INTO " + quoted(T::table) + " DEFAULT VALUES";
        return st;
    }
    std::string names, marks;
    for (auto& [column, value] : values) {
        if (!names.empty()) names += ", ", marks += ", ";
        names += quoted(column);
        marks += "?";
        st.params.push_back(std::move(value));
    }
    st.sql = "INSERT INTO " + quoted(T::table) + " (" + names + ") VALUES (" + marks + ")";
    return st;
}

namespace detail {
// The SET list of an update: the fields set, key columns excepted, with their values bound.
template <class T>
SqlResult<Statement> update_assignments(const Changes<T>& changes) {
    Statement st;
    std::string assignments;
    for (auto& [column, value] : changes.set_values()) {
        bool key = false;
        for (auto k : T::primary_key) key = key || k == column;
        if (key) continue;
        if (!assignments.empty()) assignments += ", ";
        assignments += quoted(column) + " = ?";
        st.params.push_back(value);
    }
    if (assignments.empty())
        return std::unexpected(SqlError::custom("nothing to update in " + std::string(T::table) +
                                                ": only key columns are set"));
    st.sql = "UPDATE " + quoted(T::table) + " SET " + assignments;
    return st;
}
}  // namespace detail

// Updates the fields set (key columns excepted) of the row whose key the change set carries.
// Refused when no field but the key is set: there is nothing to update.
template <class T>
SqlResult<Statement> update_statement(const Changes<T>& changes) {
    auto st = detail::update_assignments(changes);
    if (!st) return st;
    std::string where;
    for (auto k : T::primary_key) {
        if (!where.empty()) where += " AND ";
        where += quoted(k) + " = ?";
        st->params.push_back(changes.value_of(k));
    }
    st->sql += " WHERE " + where;
    return st;
}

// The same update of the rows whose `column` holds `value` (a column of a unique index names one
// row), in one statement instead of a look-up of the key first.
template <class T>
SqlResult<Statement> update_where_statement(const Changes<T>& changes, std::string_view column, SqlValue value) {
    auto st = detail::update_assignments(changes);
    if (!st) return st;
    st->sql += " WHERE " + quoted(column) + " = ?";
    st->params.push_back(std::move(value));
    return st;
}

template <class T>
Statement select_by_key_statement(std::vector<SqlValue> key) {
    std::string where;
    for (auto k : T::primary_key) {
        if (!where.empty()) where += " AND ";
        where += quoted(k) + " = ?";
    }
    return {"SELECT " + select_list(columns<T>()) + " FROM " + quoted(T::table) + " WHERE " + where, std::move(key)};
}

template <class T>
Statement delete_by_key_statement(std::vector<SqlValue> key) {
    std::string where;
    for (auto k : T::primary_key) {
        if (!where.empty()) where += " AND ";
        where += quoted(k) + " = ?";
    }
    return {"DELETE FROM " + quoted(T::table) + " WHERE " + where, std::move(key)};
}

// A one-to-many relation: rows of `to_table` whose `to_column` equals `from_column` of the owner.
struct Relation {
    std::string_view from_table;
    std::string_view from_column;
    std::string_view to_table;
    std::string_view to_column;
};

// The related rows of one owner, selected by the owner's value of the relation's column.
template <class Related>
Statement related_rows_statement(const Relation& relation, SqlValue owner_value) {
    return {"SELECT " + select_list(columns<Related>()) + " FROM " + quoted(relation.to_table) + " WHERE " +
                quoted(relation.to_column) + " = ?",
            {std::move(owner_value)}};
}

}  // namespace corvo::dal::model

#include "handler/validate.hpp"

#include "corvo/base/json_text.hpp"
#include "zuka/ipc/text_repair.hpp"

namespace corvo::handler {

void FieldErrors::add(std::string field, FieldError error) {
    for (auto& [name, list] : fields_)
        if (name == field) {
            list.push_back(std::move(error));
            return;
        }
    fields_.emplace_back(std::move(field), std::vector<FieldError>{std::move(error)});
}

std::string FieldErrors::text() const {
    std::string out;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i) out += "\n";
        out += fields_[i].first + ": ";
        const auto& list = fields_[i].second;
        for (std::size_t j = 0; j < list.size(); ++j) {
            if (j) out += ", ";
            const auto& e = list[j];
            if (e.message) {
                out += *e.message;
                continue;
            }
            out += "Validation error: " + e.code + " [{";
            for (std::size_t k = 0; k < e.params.size(); ++k) {
                if (k) out += ", ";
                out += json::debug_quoted(e.params[k].first) + ": " + value_debug(e.params[k].second);
            }
            out += "}]";
        }
    }
    return out;
}

namespace {

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

void check_length_min(FieldErrors& errors, std::string field, const std::string& value, std::size_t min,
                      std::optional<std::string> message) {
    if (scalar_count(value) >= min) return;
    errors.add(std::move(field),
               FieldError{"length", std::move(message), {{"min", bj::value(min)}, {"value", bj::value(value)}}});
}

void check_length_min(FieldErrors& errors, std::string field, const std::optional<std::string>& value, std::size_t min) {
    if (value) check_length_min(errors, std::move(field), *value, min);
}

void check_length_min(FieldErrors& errors, std::string field, const std::optional<std::vector<std::string>>& value,
                      std::size_t min) {
    if (value) check_length_min(errors, std::move(field), *value, min);
}

void check_length_min(FieldErrors& errors, std::string field, const std::vector<std::string>& value, std::size_t min) {
    if (value.size() >= min) return;
    bj::array a;
    for (const auto& s : value) a.emplace_back(s);
    errors.add(std::move(field), FieldError{"length", std::nullopt, {{"min", bj::value(min)}, {"value", bj::value(std::move(a))}}});
}

void check_length_range(FieldErrors& errors, std::string field, const std::string& value, std::size_t min,
                        std::size_t max, std::optional<std::string> message) {
    const std::size_t n = scalar_count(value);
    if (n >= min && n <= max) return;
    errors.add(std::move(field), FieldError{"length",
                                            std::move(message),
                                            {{"min", bj::value(min)}, {"max", bj::value(max)}, {"value", bj::value(value)}}});
}

void check_length_range(FieldErrors& errors, std::string field, const std::vector<std::string>& value, std::size_t min,
                        std::size_t max) {
    if (value.size() >= min && value.size() <= max) return;
    bj::array a;
    for (const auto& s : value) a.emplace_back(s);
    errors.add(std::move(field),
               FieldError{"length",
                          std::nullopt,
                          {{"min", bj::value(min)}, {"max", bj::value(max)}, {"value", bj::value(std::move(a))}}});
}

std::string value_debug(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "Null";
        case bj::kind::bool_: return v.get_bool() ? "Bool(true)" : "Bool(false)";
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: return "Number(" + json::to_text(v) + ")";
        case bj::kind::string: return "String(" + json::debug_quoted(v.get_string()) + ")";
        case bj::kind::array: {
            std::string out = "Array [";
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ", ";
                first = false;
                out += value_debug(e);
            }
            return out + "]";
        }
        case bj::kind::object: {
            std::string out = "Object {";
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out += ", ";
                first = false;
                out += json::debug_quoted(kv.key()) + ": " + value_debug(kv.value());
            }
            return out + "}";
        }
    }
    return "Null";
}

namespace detail {

// The record's own object is the first level; a value at the 128th fails.
constexpr std::size_t max_dto_depth = 127;

std::expected<DtoText, std::string> parse_for_dto(std::string_view raw) {
    DtoText out;
    out.text = zuka::ipc::repair_surrogate_escapes(raw);
    auto parsed = json::parse_strict(out.text, max_dto_depth);
    if (!parsed) return std::unexpected(parsed.error().reason + line_column(out.text, parsed.error().offset + 1));
    out.parsed = std::move(*parsed);
    return out;
}

std::string at_end_of(std::string_view text) {
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return line_column(text, end == std::string_view::npos ? 0 : end + 1);
}

}  // namespace detail

}  // namespace corvo::handler

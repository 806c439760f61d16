#include "corvo/base/json_codec.hpp"

namespace corvo::json {

const std::string* DecodeContext::duplicate_here(std::span<const std::string_view> keys) const {
    if (!duplicates_) return nullptr;
    for (const auto& d : *duplicates_) {
        if (d.path != path_) continue;
        for (auto k : keys)
            if (k == d.key) return &d.key;
    }
    return nullptr;
}

std::string unexpected_of(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case bj::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
        case bj::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
        case bj::kind::double_: {
            std::string t = to_text(v);
            return "floating point `" + t + "`";
        }
        case bj::kind::string: return "string " + debug_quoted(v.get_string());
        case bj::kind::array: return "sequence";
        case bj::kind::object: return "map";
    }
    return "value";
}

DecodeError invalid_type(const DecodeContext& ctx, const bj::value& v, std::string_view expected) {
    return ctx.error("invalid type: " + unexpected_of(v) + ", expected " + std::string(expected));
}

DecodeError invalid_value(const DecodeContext& ctx, const bj::value& v, std::string_view expected) {
    return ctx.error("invalid value: " + unexpected_of(v) + ", expected " + std::string(expected));
}

std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "no variants";
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

std::string detail::pascal_case(std::string_view name) {
    std::string out = snake_to_camel(name);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

std::string snake_to_camel(std::string_view member) {
    std::string out;
    bool upper = false;
    for (char c : member) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

}  // namespace corvo::json

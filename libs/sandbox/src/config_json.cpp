#include "corvo/sandbox/config_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include <array>
#include <set>

namespace corvo::sandbox {

namespace json = boost::json;

namespace {

void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void write_value(std::string& out, const json::value& v, int indent) {
    auto pad = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
    switch (v.kind()) {
        case json::kind::object: {
            const auto& obj = v.get_object();
            if (obj.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& [key, member] : obj) {
                if (!first) out += ",\n";
                first = false;
                pad(indent + 1);
                write_string(out, key);
                out += ": ";
                write_value(out, member, indent + 1);
            }
            out += '\n';
            pad(indent);
            out += '}';
            return;
        }
        case json::kind::array: {
            const auto& arr = v.get_array();
            if (arr.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& element : arr) {
                if (!first) out += ",\n";
                first = false;
                pad(indent + 1);
                write_value(out, element, indent + 1);
            }
            out += '\n';
            pad(indent);
            out += ']';
            return;
        }
        case json::kind::string: write_string(out, v.get_string()); return;
        default: out += json::serialize(v); return;
    }
}

constexpr std::array<std::string_view, 4> kind_names = {"file_inherit_user", "file_read_only", "network_allow",
                                                        "network_deny"};

// Builds a value like the library's own parser, and also notes keys repeated inside the
// top-level object and inside the entries of its "permission" list, which a plain value cannot show.
struct RecordingHandler {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    struct Frame {
        bool is_object = false;
        std::string key_in_parent;
        std::set<std::string> keys;
    };

    json::value_stack st;
    std::vector<Frame> frames;
    std::string pending_key;
    std::string last_key;
    std::set<std::string> top_level_duplicates;
    bool entry_duplicate = false;

    bool on_document_begin(json::error_code&) {
        st.reset();
        return true;
    }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        frames.push_back({true, current_key(), {}});
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&) {
        st.push_object(n);
        frames.pop_back();
        return true;
    }
    bool on_array_begin(json::error_code&) {
        frames.push_back({false, current_key(), {}});
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        st.push_array(n);
        frames.pop_back();
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        pending_key.append(s.data(), s.size());
        st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        pending_key.append(s.data(), s.size());
        st.push_key(s);
        note_key(std::exchange(pending_key, {}));
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view, json::error_code&) {
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    std::string current_key() const {
        if (!frames.empty() && frames.back().is_object) return last_key;
        return {};
    }
    void note_key(std::string key) {
        last_key = key;
        Frame& frame = frames.back();
        bool repeated = !frame.keys.insert(key).second;
        if (!repeated) return;
        if (frames.size() == 1) {
            top_level_duplicates.insert(key);
        } else if (frames.size() == 3 && !frames[1].is_object && frames[1].key_in_parent == "permission") {
            entry_duplicate = true;
        }
    }
};

std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("at line {} column {}", line, column);
}

std::string type_text(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
        case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
        case json::kind::string: return fmt::format("string {}", json::serialize(v));
        case json::kind::array: return "sequence";
        case json::kind::object: return "map";
    }
    return "value";
}

std::expected<std::string, std::string> read_text(const json::value& v, std::string_view what) {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected {}", type_text(v), what));
    return std::string(v.get_string());
}

std::expected<SandboxPermission, std::string> read_permission(const json::value& v, bool duplicate) {
    if (v.is_string()) {
        // A kind given without its value.
        std::string_view word = v.get_string();
        for (std::size_t i = 0; i < kind_names.size(); ++i) {
            if (word == kind_names[i]) return std::unexpected("invalid type: unit variant, expected newtype variant");
        }
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected one of `file_inherit_user`, `file_read_only`, `network_allow`, `network_deny`",
            word));
    }
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected enum SandboxPermission", type_text(v)));
    const auto& obj = v.get_object();
    if (obj.size() != 1 || duplicate) {
        return std::unexpected("invalid type: map, expected a map with a single key");
    }
    const auto& [key, value] = *obj.begin();
    for (std::size_t i = 0; i < kind_names.size(); ++i) {
        if (key == kind_names[i]) {
            auto text = read_text(value, "a string");
            if (!text) return std::unexpected(text.error());
            return SandboxPermission{static_cast<PermissionKind>(i), std::move(*text)};
        }
    }
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `file_inherit_user`, `file_read_only`, `network_allow`, `network_deny`",
        std::string_view(key)));
}

std::expected<std::vector<SandboxPermission>, std::string> read_permissions(const json::value& v, bool entry_duplicate) {
    if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", type_text(v)));
    std::vector<SandboxPermission> out;
    for (const auto& element : v.get_array()) {
        auto permission = read_permission(element, entry_duplicate && element.is_object());
        if (!permission) return std::unexpected(permission.error());
        out.push_back(std::move(*permission));
    }
    return out;
}

}  // namespace

std::string_view permission_kind_name(PermissionKind kind) { return kind_names.at(static_cast<std::size_t>(kind)); }

std::string to_pretty_json(const json::value& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

std::string config_to_json(const SandboxConfig& config) {
    json::array permission;
    for (const auto& rule : config.permission) {
        json::object entry;
        entry[permission_kind_name(rule.kind)] = rule.value;
        permission.emplace_back(std::move(entry));
    }
    json::object root;
    root["name"] = config.name;
    root["permission"] = std::move(permission);
    return to_pretty_json(root);
}

std::expected<SandboxConfig, std::string> config_from_json(std::string_view text) {
    json::basic_parser<RecordingHandler> parser{json::parse_options{}};
    json::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return std::unexpected(fmt::format("{} {}", ec.message(), position_text(text, used)));
    for (std::size_t i = used; i < text.size(); ++i) {
        char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return std::unexpected(fmt::format("trailing characters {}", position_text(text, i + 1)));
        }
    }
    RecordingHandler& handler = parser.handler();
    json::value root = handler.st.release();

    SandboxConfig config;
    if (root.is_array()) {
        const auto& arr = root.get_array();
        if (arr.size() < 2) {
            return std::unexpected(fmt::format("invalid length {}, expected struct SandboxConfig with 2 elements", arr.size()));
        }
        if (arr.size() > 2) return std::unexpected("trailing elements: expected struct SandboxConfig with 2 elements");
        auto name = read_text(arr[0], "a string");
        if (!name) return std::unexpected(name.error());
        auto permission = read_permissions(arr[1], handler.entry_duplicate);
        if (!permission) return std::unexpected(permission.error());
        return SandboxConfig{std::move(*name), std::move(*permission)};
    }
    if (!root.is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct SandboxConfig", type_text(root)));
    }
    for (std::string_view key : {"name", "permission"}) {
        if (handler.top_level_duplicates.contains(std::string(key))) {
            return std::unexpected(fmt::format("duplicate field `{}`", key));
        }
    }
    const auto& obj = root.get_object();
    const json::value* name = obj.if_contains("name");
    const json::value* permission = obj.if_contains("permission");
    if (name == nullptr) return std::unexpected("missing field `name`");
    if (permission == nullptr) return std::unexpected("missing field `permission`");
    auto name_text = read_text(*name, "a string");
    if (!name_text) return std::unexpected(name_text.error());
    auto rules = read_permissions(*permission, handler.entry_duplicate);
    if (!rules) return std::unexpected(rules.error());
    config.name = std::move(*name_text);
    config.permission = std::move(*rules);
    return config;
}

}  // namespace corvo::sandbox

/*
 * Converts sandbox configurations to and from JSON. Writing builds a JSON tree and hands it to the
 * recursive pretty printer. Reading parses the text strictly, then checks the tree step by step
 * and stops at the first problem, whose message becomes the error. Repeated keys need care on the
 * way: the tree holds one value per key, so the parser's separate list of duplicates is turned
 * into flags before the tree is examined.
 */
#include "corvo/sandbox/config_json.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <array>
#include <set>

namespace corvo::sandbox {

namespace json = boost::json;

namespace {

// The caller has already placed the cursor, so only lines begun in here are padded; `indent` is
// the level of the line that v starts on. For {"a":[1]} at level 0 the key gets two blanks, the 1
// gets four, and the closing bracket goes back to two.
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
                corvo::json::append_quoted(out, key);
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
        case json::kind::string: corvo::json::append_quoted(out, v.get_string()); return;
        default: corvo::json::append_text(out, v); return;
    }
}

// Indexed by the value of PermissionKind, and read_permission casts an index back to the enum:
// keep both in the same order.
constexpr std::array<std::string_view, 4> kind_names = {"file_inherit_user", "file_read_only", "network_allow",
                                                        "network_deny"};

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

std::string type_text(const json::value& v) { return corvo::json::unexpected_of(v); }

std::expected<std::string, std::string> read_text(const json::value& v, std::string_view what) {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected {}", type_text(v), what));
    return std::string(v.get_string());
}

// Reads one rule, an object whose single key is the kind and whose value is the text. `duplicate`
// has to come from the caller: an entry that repeats its key still arrives here as an object of
// size 1.
std::expected<SandboxPermission, std::string> read_permission(const json::value& v, bool duplicate) {
    if (v.is_string()) {
        // A kind given without its value.
        std::string_view word = v.get_string();
        // A known kind written as a bare string lacks its value, which is a different mistake from
        // an unknown word and gets its own message.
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

// `entry_duplicate` speaks for the whole list: once set, the first object reached is refused,
// whichever entry held the repeat. Since one bad entry refuses the whole configuration, the
// outcome is the same.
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

// at() throws std::out_of_range for a value outside the enum's four.
std::string_view permission_kind_name(PermissionKind kind) { return kind_names.at(static_cast<std::size_t>(kind)); }

std::string to_pretty_json(const json::value& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

// Each rule becomes an object of its own with one key, such as {"file_read_only": "/a"}, so the
// order of the rules and any repeated kinds survive.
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

// Accepts two shapes: an object with "name" and "permission", where other keys are ignored, and an
// array of exactly those two values in that order.
std::expected<SandboxConfig, std::string> config_from_json(std::string_view text) {
    auto parsed = corvo::json::parse_strict(text, 64);
    if (!parsed) {
        const auto& err = parsed.error();
        // For trailing text one byte more is counted: offset 3 on the first line is reported as
        // column 4, while another fault at that offset gives column 3.
        std::size_t at = err.fault == corvo::json::ParseFault::trailing ? err.offset + 1 : err.offset;
        return std::unexpected(fmt::format("{} {}", err.reason, position_text(text, at)));
    }
    json::value root = std::move(parsed->value);
    // Repeated keys of the record itself and inside the entries of its "permission" list.
    std::set<std::string> top_level_duplicates;
    bool entry_duplicate = false;
    // An empty path is the record itself. For the entries, the search for a third slash keeps only
    // paths of two segments: "/permission/0" sets the flag, while "/permission/0/file_read_only"
    // lies deeper and does not.
    for (const auto& d : parsed->duplicates) {
        if (d.path.empty()) top_level_duplicates.insert(d.key);
        else if (d.path.starts_with("/permission/") || (root.is_array() && d.path.starts_with("/1/")))
            entry_duplicate = entry_duplicate || d.path.find('/', d.path.find('/', 1) + 1) == std::string::npos;
    }

    SandboxConfig config;
    if (root.is_array()) {
        const auto& arr = root.get_array();
        if (arr.size() < 2) {
            return std::unexpected(fmt::format("invalid length {}, expected struct SandboxConfig with 2 elements", arr.size()));
        }
        if (arr.size() > 2) return std::unexpected("trailing elements: expected struct SandboxConfig with 2 elements");
        auto name = read_text(arr[0], "a string");
        if (!name) return std::unexpected(name.error());
        auto permission = read_permissions(arr[1], entry_duplicate);
        if (!permission) return std::unexpected(permission.error());
        return SandboxConfig{std::move(*name), std::move(*permission)};
    }
    if (!root.is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct SandboxConfig", type_text(root)));
    }
    // Checked before the fields are read, because the tree no longer shows that a value was given
    // twice. Repeats of ignored keys pass.
    for (std::string_view key : {"name", "permission"}) {
        if (top_level_duplicates.contains(std::string(key))) {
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
    auto rules = read_permissions(*permission, entry_duplicate);
    if (!rules) return std::unexpected(rules.error());
    config.name = std::move(*name_text);
    config.permission = std::move(*rules);
    return config;
}

}  // namespace corvo::sandbox

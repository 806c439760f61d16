/*
 * Looks up texts compiled into the program by their key. The entries array is the single source: a
 * hash table built from it on first use answers lookups, while the key listing walks the array
 * itself. get_string builds on the lookup and turns a missing key into a logged exception; the
 * deny list feeds one such text through line_set.
 */
#include "infrastructure/util/string_store.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace corvo::util {
namespace {

struct Entry {
    std::string_view key;
    std::string_view text;
};

constexpr Entry entries[] = {
#include "infrastructure/util/builtin_strings.inc"
};

// Built once, under the thread-safe initialisation of a function static, and never deleted, so
// lookups still work during static destruction. If a key occurs twice, emplace keeps the first
// entry.
const std::unordered_map<std::string_view, std::string_view>& table() {
    static const auto* t = [] {
        auto* m = new std::unordered_map<std::string_view, std::string_view>();
        m->reserve(std::size(entries));
        for (const auto& e : entries) m->emplace(e.key, e.text);
        return m;
    }();
    return *t;
}

}  // namespace

std::optional<std::string_view> find_builtin_string(std::string_view key) {
    const auto& t = table();
    if (auto it = t.find(key); it != t.end()) return it->second;
    return std::nullopt;
}

std::vector<std::string_view> builtin_string_keys() {
    std::vector<std::string_view> keys;
    for (const auto& e : entries) keys.push_back(e.key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string get_string(std::string_view key) {
    auto text = find_builtin_string(key);
    if (!text) {
        std::string message = "Failed to get data from magic pool " + std::string(key);
        CORVO_LOG_ERROR("{}", message);
        throw std::logic_error(message);
    }
    return json::utf8_lossy(*text);
}

// For example "a\r\nb\n\nb" gives the members "", "a" and "b".
std::set<std::string> line_set(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    std::set<std::string> out;
    if (text.empty()) return out;
    for (;;) {
        std::size_t at = text.find('\n');
        // On the last line at is npos, and substr then takes the whole rest.
        std::string_view line = text.substr(0, at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.emplace(line);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return out;
}

const std::set<std::string>& plan_command_deny_list() {
    static const auto* list = new std::set<std::string>(line_set(get_string("plan_commands_blacklist")));
    return *list;
}

}  // namespace corvo::util

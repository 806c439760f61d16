#include "core/http.hpp"

#include "core/error.hpp"

#include <algorithm>

namespace zuka_net {

const char* protocol_name(Version v) {
    switch (v) {
    case Version::http09: return "http/0.9";
    case Version::http10: return "http/1.0";
    case Version::http11: return "http/1.1";
    case Version::h2: return "h2";
    case Version::h3: return "h3";
    }
    return "http/1.1";
}

bool is_header_name(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                                std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_header_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool is_visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

namespace {

// ASCII only, whatever the process's locale: names and hosts are compared the way HTTP does.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

namespace {

// The stored (lower-case) name against a name in any case, without making a lower-case copy.
bool same_name(const std::string& stored, std::string_view name) {
    if (stored.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (stored[i] != ascii_lower(name[i])) return false;
    return true;
}

}  // namespace

const std::string* HeaderMap::get(std::string_view name) const {
    for (const auto& e : entries_)
        if (same_name(e.name, name)) return &e.value;
    return nullptr;
}

std::vector<const HeaderEntry*> HeaderMap::get_all(std::string_view name) const {
    std::vector<const HeaderEntry*> out;
    for (const auto& e : entries_)
        if (same_name(e.name, name)) out.push_back(&e);
    return out;
}

void HeaderMap::set(std::string_view name, std::string value) {
    auto first = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return same_name(e.name, name); });
    if (first == entries_.end()) {
        append(name, std::move(value));
        return;
    }
    first->value = std::move(value);
    first->sensitive = false;
    auto idx = first - entries_.begin();
    entries_.erase(std::remove_if(entries_.begin() + idx + 1, entries_.end(),
                                  [&](const auto& e) { return same_name(e.name, name); }),
                   entries_.end());
}

void HeaderMap::append(std::string_view name, std::string value) {
    // A head has a handful of headers: room for them at once instead of growing step by step.
    if (entries_.capacity() == 0) entries_.reserve(8);
    entries_.push_back({to_lower(name), std::move(value), false});
}

std::optional<std::string> HeaderMap::remove(std::string_view name) {
    auto first = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return same_name(e.name, name); });
    if (first == entries_.end()) return std::nullopt;
    std::optional<std::string> out(std::move(first->value));
    entries_.erase(std::remove_if(first, entries_.end(), [&](const auto& e) { return same_name(e.name, name); }),
                   entries_.end());
    return out;
}

void HeaderMap::mark_sensitive(std::string_view name) {
    for (auto& e : entries_)
        if (same_name(e.name, name)) e.sensitive = true;
}

std::string HeaderMap::debug() const {
    std::string out = "{";
    bool first = true;
    for (const auto& e : entries_) {
        if (!first) out += ", ";
        first = false;
        out += quoted(e.name);
        out += ": ";
        out += e.sensitive ? std::string("Sensitive") : quoted(e.value);
    }
    out += "}";
    return out;
}

}  // namespace zuka_net

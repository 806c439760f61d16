/*
 * Keeps header pairs in a vector and finds names by a linear scan, so iteration and the debug text
 * follow insertion order. Inserting, erasing and looking up share one case-folding comparison,
 * which keeps a name from appearing twice. The two validity checks stand apart from the map:
 * inserting stores what it is given, so a caller that needs valid pairs checks them first.
 */
#include "infrastructure/http/header_map.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include <algorithm>
#include <cctype>

namespace corvo::http {

bool header_name_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, and a plain char above
               // 0x7f may be negative, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // CR, LF, DEL and bytes from 0x80 up fail; an empty value passes.
        return u == '\t' || (u >= 0x20 && u < 0x7f);
    });
}

bool is_valid_header_name(std::string_view name) {
    constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || specials.find(c) != std::string_view::npos;
    });
}

void HeaderMap::insert(std::string name, std::string value) {
    for (auto& [n, v] : entries_)
        if (header_name_equal(n, name)) {
            v = std::move(value);
            return;
        }
    entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::erase(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return header_name_equal(e.first, name); });
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
    // The view returned points into the stored string, so changing the map can leave it dangling.
    for (const auto& [n, v] : entries_)
        if (header_name_equal(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::string HeaderMap::debug_text() const {
    std::string out = "{";
    for (const auto& [n, v] : entries_) {
        if (out.size() > 1) out += ", ";
        out += boost::json::serialize(boost::json::string_view(n));
        out += ": ";
        out += boost::json::serialize(boost::json::string_view(v));
    }
    out += "}";
    return out;
}

}  // namespace corvo::http

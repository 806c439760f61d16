#pragma once
// Request or response headers: names compare without regard to letter case, a name appears once,
// and the map keeps the order in which names were first inserted.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::http {

class HeaderMap {
public:
    using Entry = std::pair<std::string, std::string>;

    // Replaces the value of a name already present (keeping its place and first spelling), else
    // appends the pair.
    void insert(std::string name, std::string value);
    void erase(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    // {"name": "value", ...}
    std::string debug_text() const;

private:
    std::vector<Entry> entries_;
};

bool header_name_equal(std::string_view a, std::string_view b);
// Visible ASCII, space and tab.
bool is_valid_header_value(std::string_view value);
// An HTTP token.
bool is_valid_header_name(std::string_view name);

}  // namespace corvo::http

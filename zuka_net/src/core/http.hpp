#pragma once
// HTTP heads: header maps that keep order and repeated names, typed extensions, versions.

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <algorithm>
#include <vector>

namespace zuka_net {

enum class Version { http09, http10, http11, h2, h3 };
const char* protocol_name(Version v);  // "http/1.1", "h2", ...

bool is_header_name(std::string_view s);
bool is_header_value(std::string_view s);  // no control byte but tab, no 0x7f
bool is_visible_ascii(std::string_view s);  // the text form of a header value: tab and 0x20 to 0x7e
bool has_control(std::string_view s);       // byte 0 to 8, 10 to 31 or 127
std::string to_lower(std::string_view s);

struct HeaderEntry {
    std::string name;  // lower case
    std::string value;
    bool sensitive = false;
};

class HeaderMap {
public:
    HeaderMap() = default;
    // A copy has room for the few headers the layers below add to it.
    HeaderMap(const HeaderMap& o) {
        entries_.reserve(o.entries_.size() + 4);
        entries_ = o.entries_;
    }
    HeaderMap& operator=(const HeaderMap& o) {
        if (this != &o) *this = HeaderMap(o);
        return *this;
    }
    HeaderMap(HeaderMap&&) noexcept = default;
    HeaderMap& operator=(HeaderMap&&) noexcept = default;

    // First value of a name.
    const std::string* get(std::string_view name) const;
    std::vector<const HeaderEntry*> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name) != nullptr; }
    // Replaces every value of the name; the new entry takes the place of the first old one.
    void set(std::string_view name, std::string value);
    void append(std::string_view name, std::string value);
    // Removes every value; returns the first one.
    std::optional<std::string> remove(std::string_view name);
    void mark_sensitive(std::string_view name);

    const std::vector<HeaderEntry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // {"name": "value", "secret": Sensitive}
    std::string debug() const;

private:
    std::vector<HeaderEntry> entries_;
};

// Values attached to a request or response, one per type; copying the map copies the values.
// A request carries a handful, so a small vector searched in order beats hashing type names.
class Extensions {
public:
    template <class T>
    void insert(T v) {
        if (auto* slot = find(typeid(T))) {
            *slot = std::move(v);
            return;
        }
        if (m_.capacity() == 0) m_.reserve(4);
        m_.emplace_back(std::type_index(typeid(T)), std::any(std::move(v)));
    }
    template <class T>
    const T* get() const {
        const std::any* slot = find(typeid(T));
        return slot ? std::any_cast<T>(slot) : nullptr;
    }
    template <class T>
    bool contains() const {
        return find(typeid(T)) != nullptr;
    }
    template <class T>
    std::optional<T> remove() {
        auto it = position(typeid(T));
        if (it == m_.end()) return std::nullopt;
        std::optional<T> out(std::any_cast<T>(std::move(it->second)));
        m_.erase(it);
        return out;
    }
    // Adds the other map's values; on a clash the other's value wins.
    void extend(const Extensions& other) {
        for (const auto& [k, v] : other.m_) {
            auto it = position(k);
            if (it == m_.end()) m_.emplace_back(k, v);
            else it->second = v;
        }
    }
    std::size_t size() const { return m_.size(); }

private:
    using Entries = std::vector<std::pair<std::type_index, std::any>>;
    Entries::iterator position(std::type_index k) {
        return std::find_if(m_.begin(), m_.end(), [&](const auto& e) { return e.first == k; });
    }
    Entries::const_iterator position(std::type_index k) const {
        return std::find_if(m_.begin(), m_.end(), [&](const auto& e) { return e.first == k; });
    }
    std::any* find(std::type_index k) {
        auto it = position(k);
        return it == m_.end() ? nullptr : &it->second;
    }
    const std::any* find(std::type_index k) const {
        auto it = position(k);
        return it == m_.end() ? nullptr : &it->second;
    }
    Entries m_;
};

struct ResponseHead {
    std::uint16_t status = 200;
    Version version = Version::http11;
    HeaderMap headers;
    Extensions extensions;
};

}  // namespace zuka_net

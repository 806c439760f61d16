#pragma once
// HTTP heads: header maps that keep order and repeated names, typed extensions, versions.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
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

namespace detail {

// One extension value of any copyable type. Values up to 64 bytes (request ids, deadlines, rules)
// live inside the slot, so attaching or copying them allocates nothing; larger ones are boxed.
class ExtensionSlot {
public:
    static constexpr std::size_t kSize = 64;
    template <class T>
    static constexpr bool kInline = sizeof(T) <= kSize && alignof(T) <= alignof(std::max_align_t) &&
                                    std::is_nothrow_move_constructible_v<T>;

    template <class T>
    explicit ExtensionSlot(std::in_place_type_t<T>, T v) : ops_(&kOps<T>) {
        if constexpr (kInline<T>) ::new (static_cast<void*>(buf_)) T(std::move(v));
        else ::new (static_cast<void*>(buf_)) T*(new T(std::move(v)));
    }
    ExtensionSlot(const ExtensionSlot& o) : ops_(o.ops_) { ops_->copy(buf_, o.buf_); }
    ExtensionSlot(ExtensionSlot&& o) noexcept : ops_(o.ops_) { ops_->move(buf_, o.buf_); }
    ExtensionSlot& operator=(const ExtensionSlot& o) {
        if (this != &o) *this = ExtensionSlot(o);
        return *this;
    }
    ExtensionSlot& operator=(ExtensionSlot&& o) noexcept {
        if (this != &o) {
            ops_->destroy(buf_);
            ops_ = o.ops_;
            ops_->move(buf_, o.buf_);
        }
        return *this;
    }
    ~ExtensionSlot() { ops_->destroy(buf_); }

    // The value, when the slot holds a T.
    template <class T>
    T* get() {
        if constexpr (kInline<T>) return std::launder(reinterpret_cast<T*>(buf_));
        else return *std::launder(reinterpret_cast<T**>(buf_));
    }
    template <class T>
    const T* get() const {
        return const_cast<ExtensionSlot*>(this)->get<T>();
    }

private:
    struct Ops {
        void (*copy)(std::byte* dst, const std::byte* src);
        void (*move)(std::byte* dst, std::byte* src) noexcept;  // the source stays destructible
        void (*destroy)(std::byte* p) noexcept;
    };
    template <class T>
    static constexpr Ops kOps{
        [](std::byte* dst, const std::byte* src) {
            if constexpr (kInline<T>) ::new (static_cast<void*>(dst)) T(*std::launder(reinterpret_cast<const T*>(src)));
            else ::new (static_cast<void*>(dst)) T*(new T(**std::launder(reinterpret_cast<T* const*>(src))));
        },
        [](std::byte* dst, std::byte* src) noexcept {
            if constexpr (kInline<T>) {
                ::new (static_cast<void*>(dst)) T(std::move(*std::launder(reinterpret_cast<T*>(src))));
            } else {
                T** from = std::launder(reinterpret_cast<T**>(src));
                ::new (static_cast<void*>(dst)) T*(std::exchange(*from, nullptr));
            }
        },
        [](std::byte* p) noexcept {
            if constexpr (kInline<T>) std::launder(reinterpret_cast<T*>(p))->~T();
            else delete *std::launder(reinterpret_cast<T**>(p));
        },
    };

    const Ops* ops_;
    alignas(std::max_align_t) std::byte buf_[kSize];
};

}  // namespace detail

// Values attached to a request or response, one per type; copying the map copies the values.
// A request carries a handful, so a small vector searched in order beats hashing type names.
class Extensions {
public:
    template <class T>
    void insert(T v) {
        if (auto* slot = find(typeid(T))) {
            *slot = detail::ExtensionSlot(std::in_place_type<T>, std::move(v));
            return;
        }
        if (m_.capacity() == 0) m_.reserve(4);
        m_.emplace_back(std::type_index(typeid(T)), detail::ExtensionSlot(std::in_place_type<T>, std::move(v)));
    }
    template <class T>
    const T* get() const {
        const detail::ExtensionSlot* slot = find(typeid(T));
        return slot ? slot->get<T>() : nullptr;
    }
    template <class T>
    bool contains() const {
        return find(typeid(T)) != nullptr;
    }
    template <class T>
    std::optional<T> remove() {
        auto it = position(typeid(T));
        if (it == m_.end()) return std::nullopt;
        std::optional<T> out(std::move(*it->second.template get<T>()));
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
    using Entries = std::vector<std::pair<std::type_index, detail::ExtensionSlot>>;
    Entries::iterator position(std::type_index k) {
        return std::find_if(m_.begin(), m_.end(), [&](const auto& e) { return e.first == k; });
    }
    Entries::const_iterator position(std::type_index k) const {
        return std::find_if(m_.begin(), m_.end(), [&](const auto& e) { return e.first == k; });
    }
    detail::ExtensionSlot* find(std::type_index k) {
        auto it = position(k);
        return it == m_.end() ? nullptr : &it->second;
    }
    const detail::ExtensionSlot* find(std::type_index k) const {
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

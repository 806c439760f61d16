#pragma once
// A value that copies share until one of them is changed: a copy costs a reference count, `edit`
// gives the changing copy a value of its own first. For the large read-mostly members of records
// that are copied from step to step (a user's message and its prompt variables). The record codec
// reads and writes it exactly as the value itself.

#include "corvo/base/json_codec.hpp"

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace corvo::base {

template <class T>
class SharedValue {
public:
    SharedValue() = default;
    SharedValue(T value) : value_(std::make_shared<T>(std::move(value))) {}
    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, SharedValue> && !std::same_as<std::remove_cvref_t<U>, T> &&
                 std::constructible_from<T, U &&>)
    SharedValue(U&& value) : value_(std::make_shared<T>(std::forward<U>(value))) {}

    const T& get() const { return value_ ? *value_ : empty_value(); }
    const T& operator*() const { return get(); }
    const T* operator->() const { return &get(); }
    operator const T&() const { return get(); }

    // The value, for changing it; shared with no other copy from here on.
    T& edit() {
        if (!value_) value_ = std::make_shared<T>();
        else if (value_.use_count() > 1) value_ = std::make_shared<T>(*value_);
        return *value_;
    }
    // The value as a shared read-only handle, for holders that take one.
    std::shared_ptr<const T> share() const { return value_ ? value_ : std::make_shared<const T>(); }

    friend bool operator==(const SharedValue& a, const SharedValue& b)
        requires std::equality_comparable<T>
    {
        return a.value_ == b.value_ || a.get() == b.get();
    }

private:
    static const T& empty_value() {
        static const T value{};
        return value;
    }

    // Null for a default value; never changed while another copy holds it.
    std::shared_ptr<T> value_;
};

template <class T>
std::string corvo_json_debug(const SharedValue<T>& v) {
    return json::debug_form(*v);
}

}  // namespace corvo::base

namespace corvo::json {

template <class T>
struct Codec<base::SharedValue<T>> {
    static Result<base::SharedValue<T>> decode(const bj::value& v, DecodeContext& ctx) {
        auto r = Codec<T>::decode(v, ctx);
        if (!r) return std::unexpected(std::move(r.error()));
        return base::SharedValue<T>(std::move(*r));
    }
    static bj::value encode(const base::SharedValue<T>& v) { return Codec<T>::encode(*v); }
};

}  // namespace corvo::json

#pragma once
// A value that copies share until one of them is changed: a copy costs a reference count, `edit`
// gives the changing copy a value of its own first. For the large read-mostly members of records
// that are copied from step to step (a user's message, its prompt variables, a tool call's
// arguments). The record codec reads and writes it exactly as the value itself; written as plain
// stretches and spans (json::SpannedText), a long one is a span of its own, with the slot its
// value keeps until it is edited.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text_spans.hpp"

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
    SharedValue(T value) : held_(std::make_shared<Held>(std::move(value))) {}
    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, SharedValue> && !std::same_as<std::remove_cvref_t<U>, T> &&
                 std::constructible_from<T, U &&>)
    SharedValue(U&& value) : held_(std::make_shared<Held>(T(std::forward<U>(value)))) {}

    const T& get() const { return held_ ? held_->value : empty_value(); }
    const T& operator*() const { return get(); }
    const T* operator->() const { return &get(); }
    operator const T&() const { return get(); }

    // The value, for changing it; shared with no other copy from here on.
    T& edit() {
        if (!held_) held_ = std::make_shared<Held>(T{});
        else if (held_.use_count() > 1) held_ = std::make_shared<Held>(T(held_->value));
        else held_->slot.keep(nullptr);
        return held_->value;
    }
    // The value as a shared read-only handle, for holders that take one.
    std::shared_ptr<const T> share() const {
        return held_ ? std::shared_ptr<const T>(held_, &held_->value) : std::make_shared<const T>();
    }
    // The slot of this value's text, shared by every copy until one is edited; none for a default
    // value. While a holder of the slot lives, the value is not edited in place.
    std::shared_ptr<json::SpanSlot> span_slot() const {
        return held_ ? std::shared_ptr<json::SpanSlot>(held_, &held_->slot) : nullptr;
    }

    friend bool operator==(const SharedValue& a, const SharedValue& b)
        requires std::equality_comparable<T>
    {
        return a.held_ == b.held_ || a.get() == b.get();
    }
    // Against anything that is a value: a text, an object, a literal.
    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, SharedValue> && std::is_convertible_v<const U&, const T&> &&
                 std::equality_comparable<T>)
    friend bool operator==(const SharedValue& a, const U& b) {
        return a.get() == static_cast<const T&>(b);
    }

private:
    struct Held {
        explicit Held(T v) : value(std::move(v)) {}
        T value;
        mutable json::SpanSlot slot;
    };

    static const T& empty_value() {
        static const T value{};
        return value;
    }

    // Null for a default value; never changed while another copy holds it.
    std::shared_ptr<Held> held_;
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

#pragma once
// A JSON value that many holders share: copies cost a reference count, and no holder can change
// it. It reads as an optional value (absent, or a value reached through `*` and `->`); a holder
// that wants another value assigns one. In JSON it is the value, or an absent optional.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <concepts>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace corvo::framework::core {

class SharedJson {
public:
    using value_type = boost::json::value;

    SharedJson() = default;
    SharedJson(std::nullopt_t) noexcept {}
    SharedJson(std::shared_ptr<const boost::json::value> value) noexcept : value_(std::move(value)) {}
    SharedJson(const std::optional<boost::json::value>& value);
    SharedJson(std::optional<boost::json::value>&& value);
    // Anything a JSON value is made from: a value, an object, a string, nullptr (JSON null).
    template <class U>
        requires(!std::same_as<std::remove_cvref_t<U>, SharedJson> &&
                 !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
                 !std::same_as<std::remove_cvref_t<U>, std::optional<boost::json::value>> &&
                 !std::same_as<std::remove_cvref_t<U>, std::shared_ptr<const boost::json::value>> &&
                 std::constructible_from<boost::json::value, U &&>)
    SharedJson(U&& value) : value_(std::make_shared<const boost::json::value>(std::forward<U>(value))) {}

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    const boost::json::value& operator*() const noexcept { return *value_; }
    const boost::json::value* operator->() const noexcept { return value_.get(); }
    // Throws std::bad_optional_access when absent.
    const boost::json::value& value() const;
    void reset() noexcept { value_.reset(); }

    // A copy of its own, as an optional value.
    operator std::optional<boost::json::value>() const;
    const std::shared_ptr<const boost::json::value>& shared() const noexcept { return value_; }

    friend bool operator==(const SharedJson& a, const SharedJson& b) noexcept;
    friend bool operator==(const SharedJson& a, const boost::json::value& b) noexcept {
        return a.value_ && *a.value_ == b;
    }
    friend bool operator==(const SharedJson& a, const std::optional<boost::json::value>& b) noexcept {
        return a.has_value() == b.has_value() && (!b || *a.value_ == *b);
    }
    friend bool operator==(const SharedJson& a, std::nullopt_t) noexcept { return !a.value_; }

private:
    std::shared_ptr<const boost::json::value> value_;
};

std::ostream& operator<<(std::ostream& out, const SharedJson& value);

}  // namespace corvo::framework::core

namespace corvo::json {

// Records treat it as an optional member.
template <>
struct detail::is_optional<framework::core::SharedJson> : std::true_type {};

template <>
struct Codec<framework::core::SharedJson> {
    static Result<framework::core::SharedJson> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const framework::core::SharedJson& value);
};

}  // namespace corvo::json

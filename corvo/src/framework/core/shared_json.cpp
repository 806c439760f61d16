/*
 * Builds, compares, prints and converts an immutable JSON value held by shared pointer, where a
 * null pointer means absent. A present value is placed in one new allocation, which later copies
 * of the holder share.
 */
#include "framework/core/shared_json.hpp"

#include <boost/json/serialize.hpp>

#include <ostream>

namespace corvo::framework::core {

SharedJson::SharedJson(const std::optional<boost::json::value>& value) {
    if (value) value_ = std::make_shared<const boost::json::value>(*value);
}

SharedJson::SharedJson(std::optional<boost::json::value>&& value) {
    if (value) value_ = std::make_shared<const boost::json::value>(std::move(*value));
}

const boost::json::value& SharedJson::value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
}

SharedJson::operator std::optional<boost::json::value>() const {
    if (!value_) return std::nullopt;
    return *value_;
}

bool operator==(const SharedJson& a, const SharedJson& b) noexcept {
    // Equal pointers settle two absent holders, or two sharing one value, without a deep
    // comparison; absent against a held JSON null yields false below.
    if (a.value_ == b.value_) return true;
    return a.value_ && b.value_ && *a.value_ == *b.value_;
}

std::ostream& operator<<(std::ostream& out, const SharedJson& value) {
    if (!value) return out << "None";
    return out << boost::json::serialize(*value);
}

}  // namespace corvo::framework::core

namespace corvo::json {

Result<framework::core::SharedJson> Codec<framework::core::SharedJson>::decode(const bj::value& v, DecodeContext&) {
    // Null reads as absent, so a held JSON null does not survive a round trip: it encodes as null
    // and decodes to absent.
    if (v.is_null()) return framework::core::SharedJson();
    return framework::core::SharedJson(v);
}

bj::value Codec<framework::core::SharedJson>::encode(const framework::core::SharedJson& value) {
    return value ? *value : bj::value(nullptr);
}

}  // namespace corvo::json

#pragma once
// A value of any type carried with its type identity, as the agent framework holds a graph's
// state and run configuration, and the serializer that writes such a value as a given record.

#include "corvo/base/json_codec.hpp"

#include <any>
#include <expected>
#include <string>
#include <typeinfo>
#include <utility>

namespace corvo::framework {

class DynData {
public:
    DynData() = default;
    template <class T>
    static DynData of(T value) {
        DynData d;
        d.value_ = std::move(value);
        return d;
    }

    const std::type_info& type() const { return value_.type(); }
    const std::any& any() const { return value_; }
    template <class T>
    const T* get() const {
        return std::any_cast<T>(&value_);
    }

private:
    std::any value_;
};

inline constexpr std::string_view dyn_type_mismatch = "Type mismatch in DynData serializer";

// Writes `data` as a T; a value of another type is refused before anything is written.
template <class T>
std::expected<boost::json::value, std::string> serialize_dyn(const DynData& data) {
    const T* value = data.get<T>();
    if (!value) return std::unexpected(std::string(dyn_type_mismatch));
    return json::encode(*value);
}

}  // namespace corvo::framework

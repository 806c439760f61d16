#pragma once
// JSON Schema (2020-12) of a described record, built from the same descriptors the project codec
// reads: texts, numbers, flags, lists and nested records (each nested record once under "$defs").
// A record may describe its members with an ADL-found
// `std::string_view corvo_schema_description(const T*, std::string_view member)`.

#include "corvo/base/json_codec.hpp"

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvo::apply {

inline constexpr std::string_view json_schema_2020_12 = "https://json-schema.org/draft/2020-12/schema";

namespace schema_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
std::string_view corvo_schema_description(const T*, std::string_view) {
    return {};
}

template <class T>
boost::json::object record_schema(boost::json::object& defs);

template <class T>
boost::json::object value_schema(boost::json::object& defs) {
    if constexpr (std::is_same_v<T, std::string>) {
        return {{"type", "string"}};
    } else if constexpr (std::is_same_v<T, bool>) {
        return {{"type", "boolean"}};
    } else if constexpr (std::is_integral_v<T>) {
        return {{"type", "integer"}};
    } else if constexpr (std::is_floating_point_v<T>) {
        return {{"type", "number"}};
    } else if constexpr (is_optional<T>::value) {
        return value_schema<typename T::value_type>(defs);
    } else if constexpr (is_vector<T>::value) {
        return {{"type", "array"}, {"items", value_schema<typename T::value_type>(defs)}};
    } else {
        static_assert(boost::describe::has_describe_members<T>::value, "schema of an undescribed type");
        std::string name(corvo_json_name(static_cast<const T*>(nullptr)));
        if (!defs.contains(name)) {
            defs[name] = nullptr;  // placed first, so the order of "$defs" is the order of first use
            defs[name] = record_schema<T>(defs);
        }
        return {{"$ref", "#/$defs/" + name}};
    }
}

template <class T>
boost::json::object record_schema(boost::json::object& defs) {
    boost::json::object properties;
    boost::json::array required;
    using members = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<members>([&](auto d) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
        boost::json::object property = value_schema<M>(defs);
        using schema_detail::corvo_schema_description;
        std::string_view text = corvo_schema_description(static_cast<const T*>(nullptr), d.name);
        if (!text.empty()) property["description"] = text;
        properties[d.name] = std::move(property);
        if constexpr (!is_optional<M>::value) required.push_back(boost::json::string(d.name));
    });
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

}  // namespace schema_detail

// The schema document of the record T: its own schema with "title" and "$schema", then "$defs".
template <class T>
boost::json::object json_schema_of() {
    boost::json::object defs;
    boost::json::object root = schema_detail::record_schema<T>(defs);
    root["title"] = corvo_json_name(static_cast<const T*>(nullptr));
    root["$schema"] = json_schema_2020_12;
    if (!defs.empty()) root["$defs"] = std::move(defs);
    return root;
}

}  // namespace corvo::apply

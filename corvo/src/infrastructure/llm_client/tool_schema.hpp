#pragma once
// The tool parameter schemas declared to a model keep only the JSON-schema keywords every provider
// accepts.

#include <boost/json/value.hpp>

#include <array>
#include <string_view>

namespace corvo::llm_client {

inline constexpr std::array<std::string_view, 21> allowed_schema_keywords = {
    "type",      "format",    "title",   "description",      "enum",    "maxItems", "minItems",
    "properties", "required", "minProperties", "maxProperties", "minLength", "maxLength", "pattern",
    "example",   "anyOf",     "propertyOrdering", "default",  "items",   "minimum",  "maximum"};

// Removes, in place, every member of an object schema whose key is not an allowed keyword, and
// cleans the schemas below "properties" (each property), "anyOf" (its objects) and an object
// "items". Removing a member moves the object's last member into its place. A value that is not
// an object is left alone.
void clean_tool_schema(boost::json::value& schema);

}  // namespace corvo::llm_client

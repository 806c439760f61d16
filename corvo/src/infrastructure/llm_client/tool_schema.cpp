#include "infrastructure/llm_client/tool_schema.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace corvo::llm_client {

namespace {

bool allowed(std::string_view key) {
    return std::find(allowed_schema_keywords.begin(), allowed_schema_keywords.end(), key) !=
           allowed_schema_keywords.end();
}

}  // namespace

void clean_tool_schema(boost::json::value& schema) {
    auto* object = schema.if_object();
    if (!object) return;
    std::vector<std::string> removed;
    for (auto& member : *object) {
        const std::string_view key = member.key();
        if (!allowed(key)) {
            removed.emplace_back(key);
            continue;
        }
        boost::json::value& value = member.value();
        if (key == "properties") {
            if (auto* properties = value.if_object())
                for (auto& property : *properties) clean_tool_schema(property.value());
        } else if (key == "anyOf") {
            if (auto* options = value.if_array())
                for (auto& option : *options)
                    if (option.is_object()) clean_tool_schema(option);
        } else if (key == "items") {
            if (value.is_object()) clean_tool_schema(value);
        }
    }
    // Boost.JSON's erase moves the last member into the erased one's place.
    for (const auto& key : removed) object->erase(key);
}

}  // namespace corvo::llm_client

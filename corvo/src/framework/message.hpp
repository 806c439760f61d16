#pragma once
// A model's tool call in the chat-completion form: {"id","index","type","function":{"name","arguments"}}.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <string>

namespace corvo::framework {

enum class ToolCallType { function, custom };
BOOST_DESCRIBE_ENUM(ToolCallType, function, custom)

struct FunctionCall {
    std::string name;
    boost::json::value arguments;
};
CORVO_JSON_RECORD(FunctionCall, (), (name, arguments))

struct ToolCall {
    std::string id;
    std::uint64_t index = 0;
    ToolCallType type = ToolCallType::function;
    FunctionCall function;
};
CORVO_JSON_RECORD(ToolCall, (), (id, index, type, function))

}  // namespace corvo::framework

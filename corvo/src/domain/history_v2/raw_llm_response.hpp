#pragma once
// A tool call written as JSON text inside a model's answer: {"toolcall":{"thought","name","params"}}.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <string>

namespace corvo::history_v2 {

struct RawLLMResponseToolCall {
    std::string thought;
    std::string name;
    boost::json::value params;
};
CORVO_JSON_RECORD(RawLLMResponseToolCall, (), (thought, name, params))

struct RawLLMResponse {
    RawLLMResponseToolCall toolcall;
};
CORVO_JSON_RECORD(RawLLMResponse, (), (toolcall))

}  // namespace corvo::history_v2

CORVO_JSON_RECORD_EXTERN(corvo::history_v2::RawLLMResponseToolCall);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::RawLLMResponse);

#pragma once
// The step that reads a tool call the model writes as text (no native function calling): given the
// reply text so far, it repairs the JSON and extracts the call. Implemented by the client loop.

#include "domain/agent_v3/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvo::agent_v3::llm_provider {

struct TextModeCall {
    std::optional<std::string> reasoning;
    std::optional<std::string> answer;
    std::optional<std::string> name;
    std::optional<boost::json::value> arguments;
};

class TextModeStep {
public:
    virtual ~TextModeStep() = default;
    // With `report_invalid_json` off (while streaming) the step never asks a model for repair; with
    // it on (the whole reply) invalid JSON is LLMInvalidJSONError or LLMInvalidJSONShouldFixError.
    virtual boost::asio::awaitable<std::expected<TextModeCall, TaskError>> run(std::string text,
                                                                             bool report_invalid_json) = 0;
};

}  // namespace corvo::agent_v3::llm_provider

#pragma once
// The language model of every v3 agent: the conversation in the model service's raw form (parts
// kept per model, prompt-cache marks, tools natively or not at all, the placeholder tool, custom
// tool-call arguments, one message per tool call where the model wants it), one raw chat call of
// the model service, and its reply as an AggregateStream. Reached by the framework as an
// LLMBackend of LLMRunConfig ("llm_raw_chat").

#include "domain/agent_v3/llm_provider/aggregate_stream.hpp"
#include "domain/agent_v3/llm_provider/request_conversion.hpp"
#include "domain/agent_v3/llm_provider/run_config.hpp"
#include "domain/agent_v3/llm_provider/text_mode_step.hpp"
#include "domain/model/service/model_service.hpp"
#include "framework/llm/llm.hpp"
#include "infrastructure/http/timeout_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>

namespace corvo::agent_v3::llm_provider {

inline constexpr std::string_view raw_chat_model_name = "llm_raw_chat";

struct RawChatModelPorts {
    // The HTTP time-outs of the request's client; default: the built-in defaults.
    std::function<boost::asio::awaitable<http::HTTPTimeoutConfig>(const chat::AgentContext&)> timeouts;
    // Whether the model feature table blocks image input for the model; default: never.
    std::function<boost::asio::awaitable<bool>(const chat::AgentContext&, const model::CustomModel&)>
        image_input_blocked;
    // The text-mode step of one call; default: none (text-mode replies give no tool call).
    std::function<std::shared_ptr<TextModeStep>(const LLMRunConfig&)> text_mode;
};

// What one call sends and how its reply is read.
struct PreparedCall {
    model::LlmRawChatArgs args;
    ProcessorFlags flags;
    std::uint8_t request_agent_code = 2;
    std::uint8_t family_code = 3;
    std::uint8_t provider_code = 4;
};

// The request of a call (steps before the model service call). `image_input_blocked` comes from
// the model feature table.
std::expected<PreparedCall, framework::core::LLMError> prepare_raw_chat_call(
    framework::llm::Messages messages, const LLMRunConfig& config, bool image_input_blocked);

class LLMRawChatLanguageModel final : public framework::llm::LLMBackend<LLMRunConfig> {
public:
    LLMRawChatLanguageModel(std::shared_ptr<model::ModelService> models, RawChatModelPorts ports = {});

    std::string_view name() const override { return raw_chat_model_name; }
    boost::asio::awaitable<framework::llm::LLMResult<framework::llm::GenerateResult>> generate(
        framework::llm::Messages messages) override;
    boost::asio::awaitable<framework::llm::LLMResult<framework::llm::GenerateResult>>
    generate_with_config(framework::llm::Messages messages, LLMRunConfig config) override;
    boost::asio::awaitable<framework::llm::LLMResult<std::unique_ptr<framework::llm::ReplyStream>>> stream(
        framework::llm::Messages messages) override;
    boost::asio::awaitable<framework::llm::LLMResult<std::unique_ptr<framework::llm::ReplyStream>>>
    stream_with_config(framework::llm::Messages messages, LLMRunConfig config) override;

private:
    std::shared_ptr<model::ModelService> models_;
    RawChatModelPorts ports_;
};

// A whole reply collected: the latest text, the tool calls by index; the first error ends it.
boost::asio::awaitable<framework::llm::LLMResult<framework::llm::GenerateResult>> collect_reply(
    framework::llm::ReplyStream& stream);

}  // namespace corvo::agent_v3::llm_provider

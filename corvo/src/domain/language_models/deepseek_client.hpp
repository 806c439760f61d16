#pragma once
// The agent framework's chat model for the DeepSeek chat API: the request body, the non-streaming
// call with DeepSeek's status kinds, the streamed call, and the observed chat.

#include "domain/language_models/chat_exchange.hpp"
#include "domain/language_models/wire_records.hpp"
#include "framework/llm/llm.hpp"
#include "infrastructure/http/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::language_models {

enum class DeepseekModelName { Chat, Reasoner };
// "deepseek-chat", "deepseek-reasoner"
std::string_view deepseek_model_text(DeepseekModelName name);

struct DeepseekSettings {
    std::string model = std::string(deepseek_model_text(DeepseekModelName::Chat));
    std::optional<std::string> api_key;  // nothing: DEEPSEEK_API_KEY, the empty key when unset
    std::string base_url = "https://api.deepseek.com";
    // With the reasoning model, the reasoning text goes in front of the answer.
    bool show_reasoning = false;
    ChatLimits limits;
};

class DeepseekClient final : public llm::LLMBackend<llm::LLMRunConfig> {
public:
    // A null transport is the process-wide plain one (system proxy).
    explicit DeepseekClient(DeepseekSettings settings = {}, llm::ChatModelOptions options = {},
                            std::shared_ptr<http::StreamTransport> transport = nullptr);

    std::string_view name() const override { return "deepseek"; }
    boost::asio::awaitable<llm::LLMResult<llm::GenerateResult>> generate(llm::Messages messages) override;
    boost::asio::awaitable<llm::LLMResult<llm::GenerateResult>> generate_with_config(
        llm::Messages messages, llm::LLMRunConfig config) override;
    boost::asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> stream(llm::Messages messages) override;
    boost::asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> stream_with_config(
        llm::Messages messages, llm::LLMRunConfig config) override;

    const DeepseekSettings& settings() const { return settings_; }
    const llm::ChatModelOptions& options() const { return options_; }
    bool uses_reasoning_model() const { return settings_.model == deepseek_model_text(DeepseekModelName::Reasoner); }

private:
    boost::asio::awaitable<llm::LLMResult<llm::GenerateResult>> chat(
        llm::Messages messages, std::optional<std::vector<framework::tool::ToolDefinition>> tools,
        std::optional<base::CancellationToken> cancellation);
    boost::asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> start_stream(
        llm::Messages messages, std::optional<std::vector<framework::tool::ToolDefinition>> tools,
        std::optional<base::CancellationToken> cancellation);
    boost::asio::awaitable<llm::LLMResult<ChatResponse>> send(DeepseekPayload payload,
                                                              std::optional<base::CancellationToken> cancellation);

    DeepseekSettings settings_;
    llm::ChatModelOptions options_;  // fixed at creation
    std::shared_ptr<http::StreamTransport> transport_;
};

// The request body of a call: `tools` when the call brings a list (even an empty one), else the
// options' tools. Fails with OpenAIError only when a part cannot be built.
llm::LLMResult<DeepseekPayload> build_deepseek_payload(const DeepseekClient& client, llm::Messages messages, bool stream,
                                                       const std::optional<std::vector<framework::tool::ToolDefinition>>& tools);

}  // namespace corvo::language_models

#pragma once
// The agent framework's chat model for the DeepSeek chat API: the request body, the non-streaming
// call with DeepSeek's status kinds, the streamed call, and the observed chat. Its requests take
// the model client's road; a streamed reply is read by the model client's "deepseek" parser.

#include "domain/language_models/chat_exchange.hpp"
#include "domain/language_models/wire_records.hpp"
#include "framework/llm/llm.hpp"
#include "infrastructure/http/curl_client.hpp"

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
    llm_client::ProviderCallTimeouts timeouts = llm_client::ProviderCallTimeouts::from_settings();
};

class DeepseekClient final : public llm::LLMBackend<llm::LLMRunConfig> {
public:
    // A null HTTP client is the process-wide proxied one.
    explicit DeepseekClient(DeepseekSettings settings = {}, llm::ChatModelOptions options = {},
                            std::shared_ptr<http::CurlClient> http = nullptr);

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
    llm_client::PreparedRequest request_of(const DeepseekPayload& payload) const;
    llm_client::LLMClient model_client() const;

    DeepseekSettings settings_;
    llm::ChatModelOptions options_;  // fixed at creation
    std::shared_ptr<http::CurlClient> http_;
};

// The request body of a call: `tools` when the call brings a list (even an empty one), else the
// options' tools. Fails with OpenAIError only when a part cannot be built.
llm::LLMResult<DeepseekPayload> build_deepseek_payload(const DeepseekClient& client, llm::Messages messages, bool stream,
                                                       const std::optional<std::vector<framework::tool::ToolDefinition>>& tools);

}  // namespace corvo::language_models

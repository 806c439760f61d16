#pragma once
// The agent framework's chat model for the OpenRouter model router (OpenAI chat completions):
// a non-streaming call, a streamed call, and a non-streaming call that runs as a stream when the
// options hold a stream observer. Its requests take the model client's road; a streamed reply is
// read by the model client's "openrouter" parser.

#include "domain/language_models/chat_exchange.hpp"
#include "domain/language_models/wire_records.hpp"
#include "framework/llm/llm.hpp"
#include "infrastructure/http/curl_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::language_models {

struct OpenRouterSettings {
    std::string model = "anthropic/claude-sonnet-4";
    std::optional<std::string> api_key;  // nothing: OPENROUTER_API_KEY, the empty key when unset
    std::string base_url = "https://openrouter.ai/api";
    std::string app_title = "kesto-framework";  // "X-Title"
    std::string referer = "https://github.com/kesto-ai/kesto-framework";  // "HTTP-Referer"
    bool json_mode = false;  // every request asks for a JSON object
    llm_client::ProviderCallTimeouts timeouts = llm_client::ProviderCallTimeouts::from_settings();
};

class OpenRouterClient final : public llm::LLMBackend<llm::LLMRunConfig> {
public:
    // A null HTTP client is the process-wide proxied one.
    explicit OpenRouterClient(OpenRouterSettings settings = {}, std::shared_ptr<http::CurlClient> http = nullptr);

    std::string_view name() const override { return "open-router"; }
    boost::asio::awaitable<llm::LLMResult<llm::GenerateResult>> generate(llm::Messages messages) override;
    boost::asio::awaitable<llm::LLMResult<llm::GenerateResult>> generate_with_config(
        llm::Messages messages, llm::LLMRunConfig config) override;
    boost::asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> stream(llm::Messages messages) override;
    boost::asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> stream_with_config(
        llm::Messages messages, llm::LLMRunConfig config) override;

    // Both replace the option block as a whole.
    void set_options(llm::ChatModelOptions options);
    void replace_options(llm::ChatModelOptions options);
    std::shared_ptr<const llm::ChatModelOptions> options() const;
    const OpenRouterSettings& settings() const { return settings_; }

    // The request body: the call's tools when it brings a list (even an empty one), else the
    // options' tools.
    Payload build_payload(llm::Messages messages, const std::optional<std::vector<framework::tool::ToolDefinition>>& tools,
                          bool stream) const;

private:
    llm_client::PreparedRequest request_of(const Payload& payload) const;
    boost::asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> start_stream(
        llm::Messages messages, std::optional<std::vector<framework::tool::ToolDefinition>> tools,
        std::optional<base::CancellationToken> cancellation) const;

    OpenRouterSettings settings_;
    std::shared_ptr<http::CurlClient> http_;
    mutable std::mutex options_m_;
    std::shared_ptr<const llm::ChatModelOptions> options_;
};

}  // namespace corvo::language_models

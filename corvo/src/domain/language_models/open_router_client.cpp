/*
 * Sends chats to the OpenRouter chat-completions endpoint, whole or streamed. generate goes
 * through generate_with_config, so it honours a stream observer as well; stream and
 * stream_with_config go to start_stream. Both roads take the body from build_payload and the URL
 * and headers from request_of. The options are a constant block behind a shared pointer guarded by
 * `options_m_`: set_options swaps the pointer, and a call already holding the old block goes on
 * reading it. The settings do not change after construction.
 */
#include "domain/language_models/open_router_client.hpp"

#include "domain/language_models/chat_stream.hpp"
#include "domain/language_models/conversation.hpp"

#include "corvo/base/env.hpp"

#include <fmt/format.h>

namespace corvo::language_models {

namespace asio = boost::asio;
using framework::core::llm_error::OtherError;
using framework::core::llm_error::ParsingError;

// The options start as a default block, not a null pointer, because callers of options()
// dereference the result unchecked.
OpenRouterClient::OpenRouterClient(OpenRouterSettings settings, std::shared_ptr<http::CurlClient> http)
    : settings_(std::move(settings)),
      http_(std::move(http)),
      options_(std::make_shared<const llm::ChatModelOptions>()) {
    if (!settings_.api_key) settings_.api_key = base::read_env(base::env::openrouter_api_key).unwrap_or("");
}

void OpenRouterClient::set_options(llm::ChatModelOptions options) {
    // The new block is built before the lock is taken, so readers do not wait for the allocation,
    // only for the pointer swap.
    auto fresh = std::make_shared<const llm::ChatModelOptions>(std::move(options));
    std::lock_guard lock(options_m_);
    options_ = std::move(fresh);
}

void OpenRouterClient::replace_options(llm::ChatModelOptions options) { set_options(std::move(options)); }

// The caller gets shared ownership of the current block, which stays valid and unchanged after a
// later set_options.
std::shared_ptr<const llm::ChatModelOptions> OpenRouterClient::options() const {
    std::lock_guard lock(options_m_);
    return options_;
}

Payload OpenRouterClient::build_payload(llm::Messages messages,
                                        const std::optional<std::vector<framework::tool::ToolDefinition>>& tools,
                                        bool stream) const {
    // One snapshot serves the whole body, so a set_options running at the same time cannot mix old
    // and new values in one request.
    auto options = this->options();
    Payload payload;
    payload.model = settings_.model;
    // With false, an assistant message whose tool-call list is empty is sent without the list.
    payload.messages = wire_messages(messages, false);
    payload.max_tokens = options->max_tokens;
    payload.temperature = options->temperature;
    payload.top_p = options->top_p;
    payload.frequency_penalty = options->frequency_penalty;
    payload.presence_penalty = options->presence_penalty;
    payload.stop = options->stop;
    // The response format depends on the `json_mode` setting, not on the option block.
    if (settings_.json_mode) payload.response_format = llm::response_format_json(llm::response_format::JsonObject{});
    if (tools) {
        payload.tools.emplace();
        for (const auto& tool : *tools)
            payload.tools->push_back(Tool{"function", ToolFunction{tool.name, tool.description, tool.parameters}});
    } else if (options->tools) {
        payload.tools.emplace();
        // Gaps in an options tool are filled here: a missing description becomes an empty string,
        // and missing parameters become JSON null.
        for (const auto& tool : *options->tools)
            payload.tools->push_back(Tool{"function", ToolFunction{tool.name, tool.description.value_or(""),
                                                                   tool.parameters.value_or(nullptr)}});
    }
    if (stream) payload.stream = true;
    return payload;
}

llm_client::PreparedRequest OpenRouterClient::request_of(const Payload& payload) const {
    llm_client::PreparedRequest request;
    request.provider = "openrouter";
    request.url = settings_.base_url + "/v1/chat/completions";
    // The dereference relies on the constructor having given the key a value.
    request.headers.insert("Authorization", "Bearer " + *settings_.api_key);
    request.headers.insert("Content-Type", "application/json");
    request.headers.insert("HTTP-Referer", settings_.referer);
    request.headers.insert("X-Title", settings_.app_title);
    request.body = json::to_json_text(payload);
    return request;
}

asio::awaitable<llm::LLMResult<llm::GenerateResult>> OpenRouterClient::generate(llm::Messages messages) {
    const llm::LLMRunConfig defaults;
    co_return co_await generate_with_config(messages, defaults);
}

asio::awaitable<llm::LLMResult<llm::GenerateResult>> OpenRouterClient::generate_with_config(
    llm::Messages messages, llm::LLMRunConfig config) {
    // Holding this pointer across the awaits below keeps the observer alive until the stream ends,
    // even if set_options replaces the block meanwhile.
    auto options = this->options();
    if (options->stream_observer) {
        // The observed call streams with the options' tools, never the call's.
        auto stream = co_await start_stream(messages, std::nullopt, config.cancellation);
        if (!stream) co_return std::unexpected(std::move(stream.error()));
        // Both flags are the reverse of those the DeepSeek client passes, so the two observed
        // chats do not share one style.
        const ObservedChatStyle style{.deliver_tool_names = false, .stop_at_finish = true};
        co_return co_await observe_chat_stream(**stream, *options->stream_observer, style);
    }
    auto response = co_await send_whole_chat(model_client_of(*settings_.api_key, http_, settings_.timeouts),
                                             request_of(build_payload(messages, config.tools, false)),
                                             config.cancellation);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Other statuses all share one error kind, told apart by the text: 429 gives "OpenRouter API
    // returned status code 429, detail: <body>".
    if (response->status != 200)
        co_return std::unexpected(OtherError{
            fmt::format("OpenRouter API returned status code {}, detail: {}", response->status, response->body)});
    auto decoded = json::from_text<ApiResponse>(response->body);
    if (!decoded) co_return std::unexpected(ParsingError{decoded.error().message});
    // An answer without choices is an error here and its usage is dropped, whereas the DeepSeek
    // client returns a reply holding only the usage.
    if (decoded->choices.empty()) co_return std::unexpected(OtherError{"No choices in OpenRouter response"});
    auto& message = decoded->choices.front().message;
    llm::GenerateResult reply;
    reply.generation = std::move(message.content);
    if (message.tool_calls) reply.tool_calls = framework_tool_calls(*message.tool_calls);
    reply.usage = usage_of(decoded->usage);
    co_return reply;
}

asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> OpenRouterClient::start_stream(
    llm::Messages messages, std::optional<std::vector<framework::tool::ToolDefinition>> tools,
    std::optional<base::CancellationToken> cancellation) const {
    // The default flavour has both reasoning flags off, so no "Reasoning: " text events are asked
    // for.
    const ChatStreamFlavour flavour;
    co_return co_await open_chat_stream(model_client_of(*settings_.api_key, http_, settings_.timeouts),
                                        request_of(build_payload(messages, tools, true)), flavour,
                                        std::move(cancellation));
}

asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> OpenRouterClient::stream(llm::Messages messages) {
    // Passing no list makes build_payload use the options' tools, and passing no token leaves the
    // stream without cancellation.
    co_return co_await start_stream(messages, std::nullopt, std::nullopt);
}

asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> OpenRouterClient::stream_with_config(
    llm::Messages messages, llm::LLMRunConfig config) {
    co_return co_await start_stream(messages, config.tools, config.cancellation);
}

}  // namespace corvo::language_models

/*
 * Runs chats against the DeepSeek chat-completions endpoint, as one whole reply or as a stream.
 * The public calls end in chat or start_stream; both build the body with build_deepseek_payload,
 * wrap it with request_of and send it through a model client made for that call. chat then maps
 * the status and decodes the body itself, while start_stream returns the opened stream to its
 * caller. An observer in the options makes generate_with_config run as a stream, but plain
 * generate goes straight to chat. Settings and options are settled in the constructor and only
 * read afterwards.
 */
#include "domain/language_models/deepseek_client.hpp"

#include "domain/language_models/chat_stream.hpp"
#include "domain/language_models/conversation.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <fmt/format.h>

namespace corvo::language_models {

namespace asio = boost::asio;
namespace api = framework::core::deepseek_api_error;
using framework::core::DeepseekApiError;
using framework::core::llm_error::DeepseekError;
using framework::core::llm_error::RequestError;

// uses_reasoning_model compares the configured model with this text, so changing a string here
// also changes when reasoning is shown. A value other than Reasoner gives the chat model.
std::string_view deepseek_model_text(DeepseekModelName name) {
    return name == DeepseekModelName::Reasoner ? "deepseek-reasoner" : "deepseek-chat";
}

DeepseekClient::DeepseekClient(DeepseekSettings settings, llm::ChatModelOptions options,
                               std::shared_ptr<http::CurlClient> http)
    : settings_(std::move(settings)), options_(std::move(options)), http_(std::move(http)) {
    // request_of and model_client dereference the key without a check, so it must hold a value
    // once the constructor is done. A key given in the settings keeps the environment from being
    // read.
    if (!settings_.api_key) settings_.api_key = base::read_env(base::env::deepseek_api_key).unwrap_or("");
}

namespace {

DeepseekTool wire_tool(std::string name, std::optional<std::string> description,
                       std::optional<boost::json::value> parameters) {
    return DeepseekTool{"function", DeepseekToolFunction{std::move(name), std::move(description), std::move(parameters)}};
}

// None and Auto become bare strings, while a named function becomes an object: the name "search"
// gives {"type":"function","function":{"name":"search"}}. A further kind of choice would need its
// own branch, because std::get throws when the variant holds something else.
boost::json::value tool_choice_json(const llm::ToolChoice& choice) {
    if (std::holds_alternative<llm::tool_choice::None>(choice)) return "none";
    if (std::holds_alternative<llm::tool_choice::Auto>(choice)) return "auto";
    boost::json::object function{{"name", std::get<llm::tool_choice::Function>(choice).name}};
    return boost::json::object{{"type", "function"}, {"function", std::move(function)}};
}

// A status DeepSeek gives its own kind to; nothing for the others.
std::optional<DeepseekApiError> status_error(int status) {
    // The listed statuses get a fixed text without the answer's body. Others return nothing, and
    // chat then reports the status and body itself: 502 becomes a ServerError reading "HTTP 502:
    // <body>".
    switch (status) {
        case 400: return api::InvalidFormatError{"Invalid request format"};
        case 401: return api::AuthenticationError{"Invalid API Key"};
        case 402: return api::InsufficientBalanceError{"Insufficient balance"};
        case 422: return api::InvalidParametersError{"Invalid parameters"};
        case 429: return api::RateLimitError{"Rate limit reached"};
        case 500: return api::ServerError{"Server error"};
        case 503: return api::ServerOverloadedError{"Server overloaded"};
        default: return std::nullopt;
    }
}

}  // namespace

llm::LLMResult<DeepseekPayload> build_deepseek_payload(const DeepseekClient& client, llm::Messages messages,
                                                       bool stream,
                                                       const std::optional<std::vector<framework::tool::ToolDefinition>>& tools) {
    const auto& options = client.options();
    DeepseekPayload payload;
    payload.model = client.settings().model;
    // With true, an assistant message keeps its tool-call list even when that list is empty.
    payload.messages = wire_messages(messages, true);
    payload.temperature = options.temperature;
    payload.max_tokens = options.max_tokens;
    // Both stream fields stay untouched for a whole reply. For a streamed one, `stream_options` is
    // set whenever include_usage has a value, so an explicit false is passed on as well.
    if (stream) {
        payload.stream = true;
        if (options.include_usage) payload.stream_options = StreamOptions{*options.include_usage};
    }
    payload.stop = options.stop;
    // The call's list replaces the options' tools and is not merged with them: one tool in the
    // call and three in the options gives a body with one.
    if (tools) {
        payload.tools.emplace();
        for (const auto& tool : *tools) payload.tools->push_back(wire_tool(tool.name, tool.description, tool.parameters));
    } else if (options.tools) {
        payload.tools.emplace();
        for (const auto& tool : *options.tools)
            payload.tools->push_back(wire_tool(tool.name, tool.description, tool.parameters));
    }
    // The tool choice and the response format come from the options, even when the tool list came
    // from the call.
    if (options.tool_choice) payload.tool_choice = tool_choice_json(*options.tool_choice);
    if (options.response_format) payload.response_format = llm::response_format_json(*options.response_format);
    return payload;
}

llm_client::PreparedRequest DeepseekClient::request_of(const DeepseekPayload& payload) const {
    llm_client::PreparedRequest request;
    request.provider = "deepseek";
    // The path begins with a slash, so `base_url` must end without one, or the URL gets two in a
    // row.
    request.url = settings_.base_url + "/v1/chat/completions";
    request.headers.insert("Authorization", "Bearer " + *settings_.api_key);
    request.headers.insert("Content-Type", "application/json");
    request.body = json::to_json_text(payload);
    // Only the body goes to the log, not the headers, since Authorization carries the key.
    if (payload.stream) CORVO_LOG_DEBUG("[DeepseekClient] stream request body: {}", base::cut_for_log(request.body));
    return request;
}

llm_client::LLMClient DeepseekClient::model_client() const {
    return model_client_of(*settings_.api_key, http_, settings_.timeouts);
}

asio::awaitable<llm::LLMResult<llm::GenerateResult>> DeepseekClient::generate(llm::Messages messages) {
    // Without a list from the call the payload falls back to the options' tools; the call cannot
    // be cancelled, and an observer in the options is not consulted.
    co_return co_await chat(messages, std::nullopt, std::nullopt);
}

asio::awaitable<llm::LLMResult<llm::GenerateResult>> DeepseekClient::generate_with_config(
    llm::Messages messages, llm::LLMRunConfig config) {
    if (options_.stream_observer) {
        auto stream = co_await start_stream(messages, config.tools, config.cancellation);
        if (!stream) co_return std::unexpected(std::move(stream.error()));
        const ObservedChatStyle style{.deliver_tool_names = true, .stop_at_finish = false};
        // The stream stays owned by this coroutine and is only lent to observe_chat_stream, so the
        // result has to be awaited here, while `stream` is still alive.
        co_return co_await observe_chat_stream(**stream, *options_.stream_observer, style);
    }
    co_return co_await chat(messages, config.tools, config.cancellation);
}

asio::awaitable<llm::LLMResult<llm::GenerateResult>> DeepseekClient::chat(
    llm::Messages messages, std::optional<std::vector<framework::tool::ToolDefinition>> tools,
    std::optional<base::CancellationToken> cancellation) {
    auto payload = build_deepseek_payload(*this, messages, false, tools);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    // A failure to get any answer returns its own error here, before there is a status to judge.
    auto response = co_await send_whole_chat(model_client(), request_of(*payload), std::move(cancellation));
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Only 200 goes on to decoding; another success code such as 204 is reported as an error too.
    if (response->status != 200) {
        if (auto known = status_error(response->status)) {
            if (response->status == 400)
                CORVO_LOG_DEBUG("[DeepseekClient] invalid request format, answer: {}", base::cut_for_log(response->body));
            co_return std::unexpected(DeepseekError{std::move(*known)});
        }
        co_return std::unexpected(
            DeepseekError{api::ServerError{fmt::format("HTTP {}: {}", response->status, response->body)}});
    }
    auto decoded = json::from_text<DeepseekApiResponse>(response->body);
    if (!decoded) co_return std::unexpected(RequestError{"error decoding response body: " + decoded.error().message});
    llm::GenerateResult reply;
    // Usage is stored before the check for choices, so an answer with an empty choice list still
    // succeeds and reports its tokens, with no text set.
    reply.usage = usage_of(decoded->usage);
    if (decoded->choices.empty()) co_return reply;
    auto& message = decoded->choices.front().message;
    // All three conditions must hold for the reasoning to appear. Reasoning "r" and content "a"
    // then give "Reasoning:\nr\n\nAnswer:\na"; otherwise the content is moved out unchanged.
    if (settings_.show_reasoning && uses_reasoning_model() && message.reasoning_content)
        reply.generation = "Reasoning:\n" + *message.reasoning_content + "\n\nAnswer:\n" + message.content;
    else reply.generation = std::move(message.content);
    if (message.tool_calls) reply.tool_calls = framework_tool_calls(*message.tool_calls);
    co_return reply;
}

asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> DeepseekClient::start_stream(
    llm::Messages messages, std::optional<std::vector<framework::tool::ToolDefinition>> tools,
    std::optional<base::CancellationToken> cancellation) {
    auto payload = build_deepseek_payload(*this, messages, true, tools);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    // The flavour holds copies of both flags, so the folding of chunks does not need to look back
    // at this client's settings.
    const ChatStreamFlavour flavour{.show_reasoning = settings_.show_reasoning, .reasoning_model = uses_reasoning_model()};
    co_return co_await open_chat_stream(model_client(), request_of(*payload), flavour, std::move(cancellation));
}

asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> DeepseekClient::stream(llm::Messages messages) {
    co_return co_await start_stream(messages, std::nullopt, std::nullopt);
}

asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> DeepseekClient::stream_with_config(
    llm::Messages messages, llm::LLMRunConfig config) {
    co_return co_await start_stream(messages, config.tools, config.cancellation);
}

}  // namespace corvo::language_models

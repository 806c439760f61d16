#include "domain/language_models/chat_exchange.hpp"

namespace corvo::language_models {

namespace asio = boost::asio;

llm_client::LLMClient model_client_of(std::string api_key, std::shared_ptr<http::CurlClient> http,
                                      llm_client::ProviderCallTimeouts timeouts) {
    llm_client::LLMClient client;
    client.ak = std::move(api_key);
    client.http = std::move(http);
    client.timeouts = timeouts;
    // The key comes from the settings in the clear.
    client.decrypt = [](std::string_view key) -> std::expected<std::string, std::string> { return std::string(key); };
    return client;
}

LLMError framework_error_of(const llm_client::LLMClientError& error,
                            const std::optional<base::CancellationToken>& cancellation) {
    using framework::core::llm_error::OtherError;
    using framework::core::llm_error::RequestCancelled;
    using framework::core::llm_error::RequestError;
    if (cancellation && cancellation->is_cancelled()) return LLMError(RequestCancelled{});
    if (error.status_code() == 997) return LLMError(RequestError{error.text.empty() ? error.display() : error.text});
    return LLMError(OtherError{error.display()});
}

asio::awaitable<llm::LLMResult<llm_client::WholeReply>> send_whole_chat(
    llm_client::LLMClient client, llm_client::PreparedRequest request,
    std::optional<base::CancellationToken> cancellation) {
    if (cancellation && cancellation->is_cancelled())
        co_return std::unexpected(LLMError(framework::core::llm_error::RequestCancelled{}));
    auto reply = co_await llm_client::send_prepared(std::move(client), std::move(request), cancellation);
    if (!reply) co_return std::unexpected(framework_error_of(reply.error(), cancellation));
    co_return std::move(*reply);
}

asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> open_chat_stream(
    llm_client::LLMClient client, llm_client::PreparedRequest request, ChatStreamFlavour flavour,
    std::optional<base::CancellationToken> cancellation) {
    if (cancellation && cancellation->is_cancelled())
        co_return std::unexpected(LLMError(framework::core::llm_error::RequestCancelled{}));
    llm_client::MetricsCallback no_metrics;
    auto chunks = co_await llm_client::chat_prepared(std::move(client), std::move(request), std::move(no_metrics),
                                                     cancellation);
    if (!chunks) co_return std::unexpected(framework_error_of(chunks.error(), cancellation));
    co_return std::make_unique<ChunkReplyStream>(std::move(*chunks), flavour, std::move(cancellation));
}

asio::awaitable<llm::LLMResult<llm::GenerateResult>> observe_chat_stream(llm::ReplyStream& stream,
                                                                         llm::SharedStreamObserver& observer,
                                                                         ObservedChatStyle style) {
    llm::GenerateResult reply;
    llm::ReplyText text_so_far;
    for (;;) {
        auto item = co_await stream.next();
        if (!item) break;
        if (!*item) co_return std::unexpected(std::move(item->error()));
        auto& event = **item;
        if (auto* text = std::get_if<llm::llm_stream_event::Text>(&event)) {
            // A reasoning piece is shown to the observer but is not the reply's text.
            if (!text->reasoning) text_so_far = text->content;
            if (text->usage) reply.usage = text->usage;
            co_await observer.deliver(text->content);
        } else if (auto* call = std::get_if<llm::llm_stream_event::ToolCall>(&event)) {
            if (call->usage) reply.usage = call->usage;
            std::string name = call->tool_call.function.name;
            if (!reply.tool_calls) reply.tool_calls.emplace();
            llm::place_tool_call(*reply.tool_calls, std::move(call->tool_call));
            if (style.deliver_tool_names) co_await observer.deliver(std::move(name));
        } else if (auto* finish = std::get_if<llm::llm_stream_event::Finish>(&event)) {
            if (finish->usage) reply.usage = finish->usage;
            if (style.stop_at_finish) break;
        }
    }
    reply.generation = text_so_far.str();
    co_return reply;
}

}  // namespace corvo::language_models

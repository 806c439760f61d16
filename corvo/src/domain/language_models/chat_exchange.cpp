#include "domain/language_models/chat_exchange.hpp"

#include "infrastructure/http/header_map.hpp"

#include "corvo/base/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace corvo::language_models {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The work's result; nothing when the idle time ran out (`timed_out`) or the token was cancelled.
template <class T>
struct Bounded {
    std::optional<T> value;
    bool cancelled = false;
};

template <class T>
asio::awaitable<Bounded<T>> bounded(asio::awaitable<T> work, std::chrono::milliseconds limit,
                                    std::optional<base::CancellationToken> cancellation) {
    Bounded<T> out;
    if (cancellation && cancellation->is_cancelled()) {
        out.cancelled = true;
        co_return out;
    }
    auto outcome = co_await base::within(limit, std::move(work), cancellation);
    if (outcome) out.value.emplace(std::move(*outcome));
    else if (outcome.error() == base::WaitEnd::cancelled) out.cancelled = true;
    co_return out;
}

}  // namespace

LimitedBody::LimitedBody(std::unique_ptr<http::ResponseBody> body, std::chrono::milliseconds idle_timeout,
                         std::optional<base::CancellationToken> cancellation)
    : body_(std::move(body)), idle_timeout_(idle_timeout), cancellation_(std::move(cancellation)) {}

asio::awaitable<std::expected<std::string, BodyFault>> LimitedBody::read() {
    auto outcome = co_await bounded(body_->read(), idle_timeout_, cancellation_);
    if (outcome.cancelled) co_return std::unexpected(BodyFault{true, "request cancelled"});
    if (!outcome.value)
        co_return std::unexpected(
            BodyFault{false, fmt::format("operation timed out: no data for {} ms", idle_timeout_.count())});
    auto& bytes = *outcome.value;
    if (!bytes) co_return std::unexpected(BodyFault{false, std::move(bytes.error())});
    co_return std::move(*bytes);
}

asio::awaitable<std::expected<std::string, BodyFault>> LimitedBody::read_all() {
    std::string all;
    for (;;) {
        auto bytes = co_await read();
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        if (bytes->empty()) co_return all;
        all += *bytes;
    }
}

LLMError request_error_of(const BodyFault& fault) {
    if (fault.cancelled) return LLMError(framework::core::llm_error::RequestCancelled{});
    return LLMError(framework::core::llm_error::RequestError{fault.text});
}

asio::awaitable<llm::LLMResult<ChatResponse>> send_chat_request(http::StreamTransport& transport, ChatRequest request,
                                                                 ChatLimits limits,
                                                                 std::optional<base::CancellationToken> cancellation) {
    using framework::core::llm_error::RequestCancelled;
    using framework::core::llm_error::RequestError;
    http::HeaderMap headers;
    for (auto& [name, value] : request.headers) {
        // A value with a line break would end the header early: the request is not built.
        if (!http::is_valid_header_value(value))
            co_return std::unexpected(
                RequestError{fmt::format("builder error: the value of header \"{}\" is not a valid header value", name)});
        headers.insert(std::move(name), std::move(value));
    }
    http::TransportRequest open;
    open.method = "POST";
    open.url = std::move(request.url);
    open.headers = std::move(headers);
    open.body = std::move(request.body);
    open.head_timeout = limits.idle_timeout;
    open.connect_timeout = limits.connect_timeout;
    if (cancellation && cancellation->is_cancelled()) co_return std::unexpected(RequestCancelled{});
    std::expected<http::TransportResponse, http::TransportFailure> opened;
    if (cancellation) {
        auto opening = transport.open(std::move(open));
        auto outcome = co_await base::unless_cancelled(std::move(opening), *cancellation);
        if (!outcome) co_return std::unexpected(RequestCancelled{});
        opened = std::move(*outcome);
    } else {
        opened = co_await transport.open(std::move(open));
    }
    if (!opened) {
        const auto& failure = opened.error();
        if (failure.kind == http::TransportFailure::Kind::head_timeout)
            co_return std::unexpected(RequestError{
                fmt::format("operation timed out: no response within {} ms", limits.idle_timeout.count())});
        co_return std::unexpected(RequestError{failure.text});
    }
    ChatResponse response;
    response.status = opened->status;
    response.headers = std::move(opened->headers);
    response.body = std::make_unique<LimitedBody>(std::move(opened->body), limits.idle_timeout, std::move(cancellation));
    co_return response;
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

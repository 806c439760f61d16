#include "domain/model/service/llm_stream.hpp"

#include "infrastructure/telemetry/http_timing.hpp"

#include "corvo/base/log.hpp"

#include <type_traits>
#include <variant>

namespace corvo::model {

namespace {

telemetry::LLMStreamReporter reporter_for(const LLMStreamCall& call) {
    return telemetry::LLMStreamReporter(telemetry::DrelmEvent(), call.event_context, call.domain, call.from,
                                        call.model_name, call.chat_session_id, call.native_function_call);
}

}  // namespace

LLMStream::LLMStream(adapter::LLMEventStream inner, LLMStreamCall call)
    : inner_(std::move(inner)), call_(std::move(call)), reporter_(reporter_for(call_)) {}

LLMStream::~LLMStream() {
    // The span's timing records were the stream's to read; nobody reads them after it.
    if (call_.span_key) (void)telemetry::take_span_timings(*call_.span_key);
}

boost::asio::awaitable<std::optional<adapter::LLMStreamItem>> LLMStream::next() {
    if (finished_) co_return std::nullopt;
    auto item = co_await inner_->next();
    took(item);
    co_return item;
}

boost::asio::awaitable<adapter::TimedStreamItem> LLMStream::next_before(std::chrono::steady_clock::time_point deadline) {
    if (finished_) co_return adapter::TimedStreamItem{};
    auto reading = inner_->next_before(deadline);
    adapter::TimedStreamItem read = co_await std::move(reading);
    took(read.item);
    co_return read;
}

void LLMStream::took(const std::optional<adapter::LLMStreamItem>& item) {
    if (!item) {
        finished_ = true;
        reporter_.on_end();
        return;
    }
    observe(*item);
}

void LLMStream::observe(const adapter::LLMStreamItem& item) {
    if (!item) {
        reporter_.on_failure();
        return;
    }
    std::visit(
        [&](const auto& event) {
            using E = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<E, adapter::OutputEvent>) {
                reporter_.on_output();
            } else if constexpr (std::is_same_v<E, adapter::TokenUsageEvent>) {
                CORVO_LOG_INFO("token usage: {}", json::debug_form(event));
                reporter_.on_usage(telemetry::LLMTokens{event.prompt_tokens, event.completion_tokens,
                                                        event.total_tokens, event.reasoning_tokens.value_or(0),
                                                        event.cache_creation_input_tokens.value_or(0),
                                                        event.cache_read_input_tokens.value_or(0)});
            } else if constexpr (std::is_same_v<E, adapter::DoneEvent> ||
                                 std::is_same_v<E, adapter::TurnCompletionEvent>) {
                reporter_.on_done();
            } else if constexpr (std::is_same_v<E, adapter::ErrorEvent>) {
                reporter_.on_error_event(event.code);
            }
        },
        *item);
}

}  // namespace corvo::model

#include "domain/adapter/llm_stream_event.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <array>
#include <string_view>

namespace corvo::adapter {

namespace {

namespace bj = boost::json;

// The names of the stream that carry a JSON document, besides the five decoded into records.
constexpr std::array<std::string_view, 28> document_events = {
    "metadata",     "extra_info",       "suggested_questions", "request_wait_in_queue", "queue_begin",
    "queue_end",    "fee_usage",        "notify_usage",        "queue_continue",        "tool_call",
    "task_created", "thought",          "missing_history",     "history",               "required_context",
    "subagent_create", "agent_idle",    "agent_status",        "generate_summary",      "compact",
    "compact_finish",  "obtain_context", "revoke",             "chat_memory_trigger",   "content_security",
    "tool_cache_data", "model_config",  "context_usage"};

bool is_document_event(std::string_view name) {
    for (auto n : document_events)
        if (n == name) return true;
    return false;
}

ErrorEvent stop(std::string message, std::int32_t code) { return ErrorEvent{std::move(message), code, {}, {}}; }

std::string sse_debug(const http::SseEvent& e) {
    std::string out = "Event { event: ";
    out += json::debug_form(e.event);
    out += ", data: ";
    out += json::debug_form(e.data);
    out += ", id: ";
    out += json::debug_form(e.id);
    out += ", retry: ";
    out += e.retry ? "Some(" + std::to_string(e.retry->count()) + "ms)" : std::string("None");
    out += " }";
    return out;
}

template <class T>
std::optional<T> decode_record(std::string_view log_name, const std::string& data) {
    auto decoded = json::from_text<T>(data);
    if (decoded) return std::move(*decoded);
    CORVO_LOG_ERROR("Failed to deserialize {} event: {}", log_name, decoded.error().message);
    return std::nullopt;
}

}  // namespace

LLMStreamEvent decode_llm_stream_event(http::SseEvent event) {
    const std::string& name = event.event;
    if (name == "timing_cost") return TimingCostOriginEvent{std::move(event.data)};
    if (name == "workflow_finish") return TurnCompletionEvent{"", "", std::nullopt, true};
    if (name == "output") {
        auto output = decode_record<OutputEvent>(name, event.data);
        if (!output) return UnknownEvent{std::move(event.data)};
        if (output->response == "sensitive content") return stop("Sensitive content detected in user's request", 983);
        return std::move(*output);
    }
    if (name == "token_usage" || name == "compact_token_usage") {
        auto usage = decode_record<TokenUsageEvent>("token_usage", event.data);
        if (!usage) return UnknownEvent{std::move(event.data)};
        if (name == "token_usage") return std::move(*usage);
        return CompactTokenUsageEvent{std::move(*usage)};
    }
    if (name == "error") {
        auto error = decode_record<ErrorEvent>(name, event.data);
        if (!error) return UnknownEvent{std::move(event.data)};
        return std::move(*error);
    }
    if (name == "done") {
        auto done = decode_record<DoneEvent>(name, event.data);
        if (!done) return UnknownEvent{std::move(event.data)};
        if (done->finish_reason == "length") return stop("Exceeded output window", 987);
        if (done->finish_reason == "sensitive_content") return stop("Sensitive content detected in model response", 983);
        if (done->finish_reason == "input_sensitive_content")
            return stop("Sensitive content detected in user's request", 979);
        return std::move(*done);
    }
    if (name == "turn_completion") {
        auto completion = decode_record<TurnCompletionEvent>(name, event.data);
        if (!completion) return UnknownEvent{std::move(event.data)};
        return std::move(*completion);
    }
    if (is_document_event(name)) {
        auto parsed = json::parse_strict(event.data, 128);
        if (!parsed) {
            CORVO_LOG_ERROR("Failed to deserialize {} event: {}", name, parsed.error().message);
            return UnknownEvent{std::move(event.data)};
        }
        if (name == "thought" && parsed->value.is_object()) {
            const auto* thought = parsed->value.as_object().if_contains("thought");
            if (thought && thought->is_string() && thought->get_string() == "sensitive content")
                return stop("Sensitive content detected in user's request", 983);
        }
        if (name == "notify_usage") CORVO_LOG_INFO("notify_usage: {}", json::to_text(parsed->value));
        return OtherEvent{name, std::move(parsed->value)};
    }
    CORVO_LOG_WARN("Unknown event: {}", sse_debug(event));
    return UnknownEvent{std::move(event.data)};
}

boost::asio::awaitable<std::optional<LLMStreamItem>> ModelEventStream::next() {
    auto item = co_await inner_.next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return LLMStreamItem(std::unexpected(std::move(item->error())));
    co_return LLMStreamItem(decode_llm_stream_event(std::move(**item)));
}

}  // namespace corvo::adapter

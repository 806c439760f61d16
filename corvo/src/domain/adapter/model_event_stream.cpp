#include "domain/adapter/model_event_stream.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include "corvo/base/json_event_reader.hpp"

#include <array>
#include <string_view>

namespace corvo::adapter {

namespace {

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

LLMStreamEvent apply_rule(OutputEvent e) {
    if (e.response == "sensitive content") return stop("Sensitive content detected in user's request", 983);
    return e;
}
LLMStreamEvent apply_rule(ThoughtEvent e) {
    if (e.thought == "sensitive content") return stop("Sensitive content detected in user's request", 983);
    return e;
}
LLMStreamEvent apply_rule(DoneEvent e) {
    if (e.finish_reason == "length") return stop("Exceeded output window", 987);
    if (e.finish_reason == "sensitive_content") return stop("Sensitive content detected in model response", 983);
    if (e.finish_reason == "input_sensitive_content") return stop("Sensitive content detected in user's request", 979);
    return e;
}
LLMStreamEvent apply_rule(NotifyUsageEvent e) {
    CORVO_LOG_INFO("notify_usage: {}", json::debug_form(e));
    return e;
}
template <class T>
LLMStreamEvent apply_rule(T e) {
    return LLMStreamEvent(std::move(e));
}

// Decodes the data into T; a failure is logged under `log_name` and keeps the data as UnknownEvent.
template <class T>
LLMStreamEvent decode_as(std::string_view log_name, std::string& data) {
    auto decoded = json::from_text<T>(data);
    if (!decoded) {
        CORVO_LOG_ERROR("Failed to deserialize {} event: {}", log_name, decoded.error().message);
        return UnknownEvent{std::move(data)};
    }
    return apply_rule(std::move(*decoded));
}

// Reads the usual "output" data, an object of text members, straight from the parser's events
// into the record, without building a JSON value. Whatever it does not read the way the codec
// would (tool calls, a member of another type, a repeated or missing member, an array for the
// record, a fault of the text) makes it give up, and the codec decodes the data instead, with the
// same result or its error text.
class PlainOutputReader : public json::EventReaderBase {
public:
    OutputEvent out;

    bool on_object_begin(boost::system::error_code& ec) {
        if (depth_ == 0 || skipping()) {
            ++depth_;
            return true;
        }
        return give_up(ec);
    }
    bool on_object_end(std::size_t, boost::system::error_code& ec) {
        if (--depth_ == 0) {
            if (!seen_[response]) return give_up(ec);
            complete = true;
        }
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (depth_ == 0 || !skipping()) return give_up(ec);
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth_;
        return true;
    }

    bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
        const std::string_view key = whole_key(s);
        if (depth_ != 1) return true;
        member_ = key == "response" ? response
                  : key == "reasoning_content" ? reasoning_content
                  : key == "tool_calls" ? tool_calls
                                        : other;
        if (member_ == other) return true;
        if (seen_[member_]) return give_up(ec);
        seen_[member_] = true;
        return true;
    }

    bool on_string_part(std::string_view s, std::size_t, boost::system::error_code& ec) { return text(s, ec); }
    bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) { return text(s, ec); }

    bool on_int64(std::int64_t, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_double(double, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return scalar(ec); }
    bool on_null(boost::system::error_code& ec) {
        // An absent optional member; a null text member is the codec's error to report.
        if (depth_ == 1 && member_ == response) return give_up(ec);
        return depth_ > 0 || give_up(ec);
    }

private:
    enum Member { response, reasoning_content, tool_calls, other };

    // Inside the value of a member the record does not have.
    bool skipping() const { return depth_ > 1 || member_ == other; }

    bool scalar(boost::system::error_code& ec) {
        if (depth_ == 0 || (depth_ == 1 && member_ != other)) return give_up(ec);
        return true;
    }
    bool text(std::string_view s, boost::system::error_code& ec) {
        if (depth_ > 1 || (depth_ == 1 && member_ == other)) return true;
        if (depth_ == 0 || member_ == tool_calls) return give_up(ec);
        if (member_ == response) out.response.append(s);
        else if (out.reasoning_content) out.reasoning_content->append(s);
        else out.reasoning_content.emplace(s);
        return true;
    }

    std::size_t depth_ = 0;
    Member member_ = other;
    std::array<bool, 3> seen_{};
};

std::optional<OutputEvent> read_plain_output(std::string_view text) {
    return json::read_events<PlainOutputReader>(text, 128);  // as the codec's text path
}

using Decoder = LLMStreamEvent (*)(std::string& data);

struct NamedDecoder {
    std::string_view name;
    Decoder decode;
};

#define CORVO_EVENT(NAME, RECORD) \
    NamedDecoder { NAME, [](std::string& d) { return decode_as<RECORD>(NAME, d); } }

// Every event name whose data is decoded into a record (all but "timing_cost" and
// "workflow_finish"), most frequent first.
const std::array<NamedDecoder, 34> decoders = {
    NamedDecoder{"output",
                 [](std::string& d) {
                     if (auto plain = read_plain_output(d)) return apply_rule(std::move(*plain));
                     return decode_as<OutputEvent>("output", d);
                 }},
    CORVO_EVENT("thought", ThoughtEvent),
    CORVO_EVENT("tool_call", ToolCallEvent),
    CORVO_EVENT("token_usage", TokenUsageEvent),
    CORVO_EVENT("done", DoneEvent),
    CORVO_EVENT("metadata", MetadataEvent),
    CORVO_EVENT("error", ErrorEvent),
    CORVO_EVENT("extra_info", ExtraInfoEvent),
    CORVO_EVENT("suggested_questions", SuggestedQuestionsEvent),
    NamedDecoder{"compact_token_usage",
                 [](std::string& d) {
                     auto decoded = json::from_text<TokenUsageEvent>(d);
                     if (!decoded) {
                         CORVO_LOG_ERROR("Failed to deserialize token_usage event: {}", decoded.error().message);
                         return LLMStreamEvent(UnknownEvent{std::move(d)});
                     }
                     return LLMStreamEvent(CompactTokenUsageEvent{std::move(*decoded)});
                 }},
    CORVO_EVENT("request_wait_in_queue", RequestWaitInQueueEvent),
    CORVO_EVENT("queue_begin", QueueBeginEvent),
    CORVO_EVENT("queue_end", QueueEndEvent),
    CORVO_EVENT("fee_usage", FeeUsageEvent),
    CORVO_EVENT("notify_usage", NotifyUsageEvent),
    CORVO_EVENT("queue_continue", QueueContinueEvent),
    CORVO_EVENT("content_security", ContentFilterEvent),
    CORVO_EVENT("tool_cache_data", ToolCacheDataEvent),
    CORVO_EVENT("model_config", ModelConfigEvent),
    CORVO_EVENT("context_usage", ContextUsageEvent),
    CORVO_EVENT("turn_completion", TurnCompletionEvent),
    CORVO_EVENT("task_created", TaskCreatedEvent),
    CORVO_EVENT("missing_history", MissingHistoryEvent),
    CORVO_EVENT("history", HistoryEvent),
    CORVO_EVENT("required_context", RequiredContextEvent),
    CORVO_EVENT("subagent_create", SubAgentCreateEvent),
    CORVO_EVENT("agent_idle", AgentIdleEvent),
    CORVO_EVENT("agent_status", AgentStatusEvent),
    CORVO_EVENT("generate_summary", GenerateSummaryEvent),
    CORVO_EVENT("compact", CompactEvent),
    CORVO_EVENT("compact_finish", CompactFinishEvent),
    CORVO_EVENT("obtain_context", ObtainContextEvent),
    CORVO_EVENT("revoke", RevokeEvent),
    CORVO_EVENT("chat_memory_trigger", ChatMemoryTriggerEvent),
};

#undef CORVO_EVENT

}  // namespace

LLMStreamEvent decode_llm_stream_event(http::SseEvent event) {
    const std::string& name = event.event;
    if (name == "timing_cost") return TimingCostOriginEvent{std::move(event.data)};
    if (name == "workflow_finish") return TurnCompletionEvent{"", "", std::nullopt, true};
    for (const auto& d : decoders)
        if (d.name == name) return d.decode(event.data);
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

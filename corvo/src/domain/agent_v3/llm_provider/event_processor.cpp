/*
 * Keeps the running state of one model answer and turns each raw event into a batch of framework
 * events or an error. process() first shows the event to observe_metrics, then branches on its
 * type: answer pieces go to native_output or, outside native mode, to text_mode, which runs the
 * text-mode step over the whole raw reply again. Text, reasoning, usage and tool calls build up in
 * members, so content events carry running totals, not deltas. The done event comes last: done()
 * reports the totals, runs the closing step and appends Finish. Nothing resets the state, so an
 * instance serves one answer.
 */
#include "domain/agent_v3/llm_provider/event_processor.hpp"

#include "domain/model/service/timing_cost.hpp"
#include "domain/run_policy/toolcall_messages.hpp"
#include "infrastructure/json_repair/json_repair.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <utility>

namespace corvo::agent_v3::llm_provider {

namespace bj = boost::json;
namespace ev = framework::llm::llm_stream_event;
namespace le = framework::core::llm_error;
using framework::llm::LLMUsage;

namespace {

// The error_code overload makes malformed text give nullopt where the other would throw. Empty
// text, or extra characters after the first value, count as malformed too.
std::optional<bj::value> parse_json_value(std::string_view text) {
    boost::system::error_code ec;
    bj::value value = bj::parse(text, ec);
    if (ec) return std::nullopt;
    return value;
}

std::uint64_t millis(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A negative span is held at 0, since the cast to unsigned would turn -1 into a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void metrics_event(std::optional<std::string_view> name, tracing::Fields fields) {
    if (name) fields.insert(fields.begin(), tracing::Field{std::string(tracing::metrics_event_field), std::string(*name)});
    else fields.insert(fields.begin(), tracing::Field{"__dummy_event", std::string("drelm_event")});
    tracing::event(tracing::drelm_target, tracing::Level::info, fields);
}

std::string point_text(adapter::ContentSecurityExecutePoint point) {
    return point == adapter::ContentSecurityExecutePoint::Pre ? "Pre" : "Post";
}

}  // namespace

std::string generate_tool_call_id() { return run_policy::new_tool_call_id(); }

framework::ToolCall to_tool_call(const AccumulatedToolCall& entry, std::uint64_t index, bool use_original_id) {
    framework::ToolCall call;
    // Without use_original_id the generated id wins, and the model's own id serves only when none
    // was generated.
    call.id = use_original_id ? entry.id : entry.generated_id.value_or(entry.id);
    call.index = index;
    call.function.name = entry.name;
    // A custom call's text is wrapped as it stands and not parsed, even if it looks like JSON: ls
    // becomes {"input": "ls"}.
    if (entry.type == "custom") {
        call.type = framework::ToolCallType::custom;
        bj::object input;
        input["input"] = entry.arguments;
        call.function.arguments = std::move(input);
        return call;
    }
    // This runs for each delta, so the arguments are often cut short, as in {"a": 1 with no
    // closing brace. The strict parse fails on those and the repair below takes over.
    if (auto parsed = parse_json_value(entry.arguments)) {
        call.function.arguments = std::move(*parsed);
        return call;
    }
    // The repaired text's value, without writing it out and reading it back.
    auto repaired = json_repair::repair_json_value(entry.arguments);
    call.function.arguments = repaired ? std::move(*repaired) : bj::value(bj::object());
    return call;
}

// An empty now is replaced by the steady clock, because calling an empty std::function in
// observe_metrics would throw.
EventProcessor::EventProcessor(ProcessorFlags flags, std::shared_ptr<TextModeStep> text_mode,
                               std::function<Clock::time_point()> now)
    : flags_(flags), text_mode_(std::move(text_mode)), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

// The flag keeps two cases apart: nullopt when no reasoning was sent, and an empty string when it
// was sent but held nothing.
std::optional<std::string> EventProcessor::reasoning() const {
    if (!reasoning_seen_) return std::nullopt;
    return reasoning_;
}

// Each event holds the whole answer so far: the pieces "Hel" and "lo" give "Hel", then "Hello".
LLMStreamEvent EventProcessor::content() const { return ev::Text{text_, reasoning(), usage_}; }

LLMStreamEvent EventProcessor::tool_call_event(std::uint64_t index) {
    // operator[] would add an empty entry for an unknown index, so callers create and fill the
    // entry first.
    AccumulatedToolCall& entry = calls_[index];
    return ev::ToolCall{to_tool_call(entry, index, flags_.use_original_tool_call_id), reasoning(), usage_};
}

// Must see each event exactly once and before it is processed, since done() reports the durations
// set here. The clock is read once, so marks taken from the same event agree.
void EventProcessor::observe_metrics(const adapter::LLMStreamEvent& event) {
    const auto now = now_();
    if (const auto* output = std::get_if<adapter::OutputEvent>(&event)) {
        if (!first_output_seen_) {
            first_output_seen_ = true;
            CORVO_LOG_DEBUG("rs_18_llm_response_first_token");
        }
        // After the first content, each output event moves the end mark, even an empty one. With
        // first content at 100 ms and outputs at 150 and 400 ms, the duration goes from 50 to 300;
        // with no later output it stays 0.
        if (first_content_seen_) {
            final_output_ms_ = millis(now - *first_content_at_);
            return;
        }
        // Text and reasoning must be non-empty to count, but a tool-call list counts by being
        // present.
        const bool has_content = !output->response.empty() ||
                                 (output->reasoning_content && !output->reasoning_content->empty()) ||
                                 output->tool_calls.has_value();
        if (!has_content) {
            empty_before_first_token_ = true;
            // Only the first empty output sets the mark. Empty outputs at 200 and 300 ms followed
            // by content at 500 ms give an empty wait of 300 ms.
            if (!first_empty_at_) first_empty_at_ = now;
            return;
        }
        first_content_seen_ = true;
        first_content_at_ = now;
        // Needs both marks: a queue whose end was not reported gives 0 here, while
        // has_wait_in_queue still says 1.
        const std::uint64_t queue_wait =
            queue_begin_at_ && queue_end_at_ ? millis(*queue_end_at_ - *queue_begin_at_) : 0;
        const std::uint64_t empty_wait = first_empty_at_ ? millis(now - *first_empty_at_) : 0;
        metrics_event("kesto_corvo_task_plan_first_token",
                      {{"has_wait_in_queue", std::string(waited_in_queue_ ? "1" : "0")},
                       {"has_empty_response_before_first_token", std::string(empty_before_first_token_ ? "1" : "0")},
                       {"metrics.queue_wait_duration", queue_wait},
                       {"metrics.empty_response_duration", empty_wait},
                       {"metrics.has_wait_in_queue", std::uint64_t(waited_in_queue_ ? 1 : 0)},
                       {"metrics.has_empty_response_before_first_token", std::uint64_t(empty_before_first_token_ ? 1 : 0)},
                       {"metrics.messages_text_length", std::uint64_t(0)},
                       {"metrics.images_count", std::uint64_t(0)}});
        return;
    }
    if (std::holds_alternative<adapter::QueueBeginEvent>(event)) {
        queue_begin_at_ = now;
        waited_in_queue_ = true;
    } else if (std::holds_alternative<adapter::QueueEndEvent>(event)) {
        queue_end_at_ = now;
        waited_in_queue_ = true;
    } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
        // Time from the first content to the done event, or 0 when no content came.
        done_ms_ = first_content_at_ ? millis(now - *first_content_at_) : 0;
    }
}

boost::asio::awaitable<std::expected<EventBatch, LLMError>> EventProcessor::process(adapter::LLMStreamEvent event) {
    observe_metrics(event);
    if (const auto* timing = std::get_if<adapter::TimingCostOriginEvent>(&event)) {
        model::parse_timing_cost_event(false, timing->data);
        co_return EventBatch();
    }
    if (const auto* output = std::get_if<adapter::OutputEvent>(&event)) {
        if (flags_.native) co_return native_output(*output);
        auto stepping = text_mode(output->response);
        co_return co_await std::move(stepping);
    }
    if (const auto* usage = std::get_if<adapter::TokenUsageEvent>(&event)) {
        LLMUsage record;
        record.prompt_tokens = usage->prompt_tokens;
        record.completion_tokens = usage->completion_tokens;
        record.total_tokens = usage->total_tokens;
        record.reasoning_tokens = usage->reasoning_tokens;
        record.cache_creation_input_tokens = usage->cache_creation_input_tokens;
        record.cache_read_input_tokens = usage->cache_read_input_tokens;
        // A later usage event replaces the record and does not add to it.
        usage_ = record;
        metrics_event(std::nullopt, {{"metrics.real_input_token", std::uint64_t(record.prompt_tokens)},
                                     {"metrics.real_output_token", std::uint64_t(record.completion_tokens)},
                                     {"metrics.real_reason_token", std::uint64_t(record.reasoning_tokens.value_or(0))},
                                     {"metrics.real_cache_read_token",
                                      std::uint64_t(record.cache_read_input_tokens.value_or(0))},
                                     {"metrics.real_cache_write_token",
                                      std::uint64_t(record.cache_creation_input_tokens.value_or(0))}});
        // Sends the unchanged text again so that the new usage goes out now, without waiting for
        // the next piece.
        co_return EventBatch{content()};
    }
    if (const auto* queued = std::get_if<adapter::RequestWaitInQueueEvent>(&event)) {
        if (flags_.ignore_queue_events) co_return EventBatch();
        framework::llm::LLMRequestWaitInQueueEvent q;
        q.queue_id = queued->queue_id;
        q.message = queued->message;
        q.position = queued->position;
        q.contact_type = queued->contact_type;
        q.notify_event = queued->notify_event;
        q.queue_type = queued->queue_type;
        if (queued->queue_status)
            q.queue_status = *queued->queue_status == adapter::QueueStatus::begin
                                 ? framework::llm::LLMRequestWaitInQueueEvent::QueueStatus::Begin
                                 : framework::llm::LLMRequestWaitInQueueEvent::QueueStatus::End;
        q.is_async = queued->is_async;
        co_return EventBatch{ev::QueueStatus{std::move(q)}};
    }
    if (const auto* begin = std::get_if<adapter::QueueBeginEvent>(&event)) {
        // The flag only holds back the framework event: observe_metrics has already noted the
        // queue's begin time.
        if (flags_.ignore_queue_events) co_return EventBatch();
        framework::llm::LLMRequestWaitInQueueEvent q;
        q.queue_id = begin->queue_id;
        q.contact_type = begin->contact_type;
        q.queue_type = begin->queue_type;
        q.queue_status = framework::llm::LLMRequestWaitInQueueEvent::QueueStatus::Begin;
        co_return EventBatch{ev::QueueStatus{std::move(q)}};
    }
    if (const auto* end = std::get_if<adapter::QueueEndEvent>(&event)) {
        if (flags_.ignore_queue_events) co_return EventBatch();
        framework::llm::LLMRequestWaitInQueueEvent q;
        q.queue_id = end->queue_id;
        q.contact_type = end->contact_type;
        q.queue_status = framework::llm::LLMRequestWaitInQueueEvent::QueueStatus::End;
        co_return EventBatch{ev::QueueStatus{std::move(q)}};
    }
    if (const auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
        CORVO_LOG_ERROR("Processing error event: {}", json::debug_form(*error));
        // Checked before the general conversion so that a content security stop keeps its own
        // error type. Only the message is carried over, not the extra data.
        if (error->code == framework::core::content_security_code)
            co_return std::unexpected(LLMError(le::ContentSecurityBlocked{"content_security", error->message}));
        CORVO_LOG_ERROR("[LLMError] From<&ErrorEvent> value: {}", json::debug_form(*error));
        std::optional<bj::value> data;
        // Extra data that is not valid JSON is left out, and the error still goes out with its
        // code and message.
        if (error->extra) data = parse_json_value(*error->extra);
        co_return std::unexpected(LLMError(le::LLMRawChatError{error->code, error->message, std::move(data)}));
    }
    if (std::holds_alternative<adapter::DoneEvent>(event)) co_return co_await done();
    if (const auto* filter = std::get_if<adapter::ContentFilterEvent>(&event)) {
        const std::string point = point_text(filter->execute_point);
        // Desensitize gives a warning event and the answer goes on; every other action ends the
        // answer with an error.
        if (filter->action_type == adapter::ContentSecurityAction::Desensitize) {
            CORVO_LOG_WARN("Content security desensitized: rule_id={}, rule_name={}, execute_point={}",
                           filter->hit_rule_id, filter->hit_rule_name, point);
            framework::llm::LLMContentFilterWarningEvent warning{
                filter->hit_rule_id, filter->hit_rule_name, static_cast<std::int32_t>(filter->action_type), point};
            co_return EventBatch{ev::ContentFilterWarning{std::move(warning)}};
        }
        CORVO_LOG_WARN("Content security blocked: rule_id={}, rule_name={}, execute_point={}", filter->hit_rule_id,
                       filter->hit_rule_name, point);
        co_return std::unexpected(LLMError(
            le::ContentSecurityBlocked{filter->hit_rule_name, "Content blocked by rule: " + filter->hit_rule_name}));
    }
    if (const auto* fee = std::get_if<adapter::FeeUsageEvent>(&event)) {
        framework::llm::LLMFeeUsageEvent out;
        out.contact_type = static_cast<std::int32_t>(fee->contact_type);
        out.remaining_usage = static_cast<std::int64_t>(fee->remaining_usage.value_or(0));
        out.remaining_usage_str = fee->remaining_usage_str.value_or("");
        out.upgrade_fee = fee->upgrade_fee.value_or(0) != 0;
        out.usage_type = fee->usage_type ? std::to_string(*fee->usage_type) : std::string();
        out._type = fee->type.value_or("");
        if (fee->already_usage) {
            char* end = nullptr;
            // strtoll does not throw: it reads the leading number, so "12abc" gives 12, and text
            // with no number gives 0.
            out.already_usage = std::strtoll(fee->already_usage->c_str(), &end, 10);
        }
        co_return EventBatch{ev::FeeUsage{std::move(out)}};
    }
    if (const auto* notice = std::get_if<adapter::NotifyUsageEvent>(&event)) {
        framework::llm::LLMNotifyUsageEvent out;
        out.notify_type = json::debug_form(notice->notify_type);
        out.usage_type = notice->usage_type;
        out.remain_usage = notice->remain_usage;
        out.msg = notice->msg;
        if (notice->button) out.button = json::encode(*notice->button);
        co_return EventBatch{ev::NotifyUsage{std::move(out)}};
    }
    co_return EventBatch();
}

// Does all of process()'s work for the event, metrics included, so an event taken here must not go
// to process() as well. The checks come before observe_metrics so that a nullopt return has
// changed nothing, and process() can then take the event without counting it twice.
std::optional<EventBatch> EventProcessor::output_at_once(const adapter::LLMStreamEvent& event) {
    const auto* output = std::get_if<adapter::OutputEvent>(&event);
    if (!output || !flags_.native) return std::nullopt;
    observe_metrics(event);
    return native_output(*output);
}

bool EventProcessor::may_wait(const adapter::LLMStreamEvent& event) const {
    // Without a step object, text_mode() and done() finish before reaching any co_await, so even
    // their events do not wait.
    if (flags_.native || !text_mode_) return false;
    return std::holds_alternative<adapter::OutputEvent>(event) || std::holds_alternative<adapter::DoneEvent>(event);
}

// One raw event can give several framework events, in this order: reasoning, text, then one for
// each tool-call delta. When both reasoning and text are present, the first event carries the new
// reasoning with the old text, the second carries both.
EventBatch EventProcessor::native_output(const adapter::OutputEvent& event) {
    EventBatch batch;
    if (event.reasoning_content) {
        reasoning_seen_ = true;
        reasoning_ += *event.reasoning_content;
        batch.push_back(content());
    }
    if (!event.response.empty()) {
        text_.append(event.response);
        batch.push_back(content());
    }
    // With the flag set, tool-call deltas are neither sent nor kept, so calls_ stays empty in
    // native mode.
    if (flags_.placeholder_tool_sent || !event.tool_calls) return batch;
    for (const auto& delta : *event.tool_calls) {
        // Deltas belong together by index: the first makes the entry, later ones extend it. For
        // one index, the argument pieces {"a": and 1} join to {"a":1}.
        auto [it, inserted] = calls_.try_emplace(delta.index);
        AccumulatedToolCall& entry = it->second;
        if (inserted) {
            entry.id = delta.id;
            entry.type = delta.type;
            entry.name = delta.function_call.name;
            entry.arguments = delta.function_call.arguments;
        } else {
            // Later deltas fill an id, name or type only while it is still empty; arguments are
            // the one field that grows.
            if (entry.id.empty() && !delta.id.empty()) entry.id = delta.id;
            if (entry.name.empty() && !delta.function_call.name.empty()) entry.name = delta.function_call.name;
            if (entry.type.empty() && !delta.type.empty()) entry.type = delta.type;
            if (!delta.function_call.arguments.empty()) {
                // If no id has come when a later delta brings arguments, one is made. The id is
                // then no longer empty, so an id in a following delta does not replace it.
                if (entry.id.empty()) entry.id = generate_tool_call_id();
                entry.arguments += delta.function_call.arguments;
            }
        }
        // Made once for each entry, so every event of a call carries the same id. A new id for
        // each delta would make one call look like many.
        if (!entry.generated_id) entry.generated_id = generate_tool_call_id();
        batch.push_back(tool_call_event(delta.index));
    }
    return batch;
}

boost::asio::awaitable<std::expected<EventBatch, LLMError>> EventProcessor::text_mode(std::string piece) {
    // Entry 0 holds the raw reply from the first piece on, whether or not the reply contains a
    // call. References to it survive later inserts, because std::map does not move its nodes.
    AccumulatedToolCall& entry = calls_[0];
    entry.raw_text += piece;
    if (!entry.generated_id) entry.generated_id = generate_tool_call_id();
    EventBatch batch;
    if (!text_mode_) co_return batch;
    // The step is given the whole reply so far, not just the new piece; false tells it that more
    // may follow.
    auto stepping = text_mode_->run(entry.raw_text, false);
    auto stepped = co_await std::move(stepping);
    // done() runs the step once more over the full text, and there the two invalid-JSON kinds do
    // end the answer.
    if (stepped) apply_text_mode(*stepped, batch);  // while streaming a task error is dropped
    co_return batch;
}

// The step's fields are merged differently: reasoning is appended, so it must hold only the new
// part, while answer and arguments are taken as the whole value so far and replace what is held.
void EventProcessor::apply_text_mode(const TextModeCall& step, EventBatch& batch) {
    if (step.reasoning) {
        reasoning_seen_ = true;
        reasoning_ += *step.reasoning;
        batch.push_back(content());
    }
    // Only a longer answer replaces the text, so it never shrinks and an unchanged answer sends no
    // event. With size 5 held, an answer of size 5 is skipped and one of size 8 is taken.
    if (step.answer && step.answer->size() > text_.size()) {
        text_ = framework::llm::ReplyText(*step.answer);
        batch.push_back(content());
    }
    if (!step.arguments) return;
    AccumulatedToolCall& entry = calls_[0];
    // The first name given stays, while the arguments are written anew at each step.
    if (entry.name.empty() && step.name) entry.name = *step.name;
    // Stored as text because to_tool_call reads the entry's arguments as text and parses them
    // again.
    entry.arguments = bj::serialize(*step.arguments);
    batch.push_back(tool_call_event(0));
}

boost::asio::awaitable<std::expected<EventBatch, LLMError>> EventProcessor::done() {
    const std::uint64_t output_tokens = usage_ ? usage_->completion_tokens : 0;
    const std::uint64_t reason_tokens = usage_ ? usage_->reasoning_tokens.value_or(0) : 0;
    // Milliseconds for each token, with reasoning tokens counted: 3000 ms over 100 output and 50
    // reasoning tokens give 20. No usage, or zero tokens, gives 0.0 and avoids the division by
    // zero.
    const double rate = output_tokens + reason_tokens == 0
                            ? 0.0
                            : static_cast<double>(final_output_ms_) / static_cast<double>(output_tokens + reason_tokens);
    // Reported before the closing step and the checks below, so answers that end there in an error
    // are measured too.
    metrics_event("kesto_corvo_task_plan_final_token",
                  {{"metrics.tool_calls_count", std::uint64_t(calls_.size())},
                   {"metrics.final_output_duration", final_output_ms_},
                   {"metrics.done_duration", done_ms_},
                   {"metrics.real_output_token", output_tokens},
                   {"metrics.real_reason_token", reason_tokens},
                   {"metrics.token_output_rate", rate}});
    EventBatch batch;
    if (!flags_.native) {
        if (text_mode_) {
            // Creates the entry when no piece came, so the step still runs, over empty text.
            AccumulatedToolCall& entry = calls_[0];
            if (!entry.generated_id) entry.generated_id = generate_tool_call_id();
            auto stepping = text_mode_->run(entry.raw_text, true);
            auto stepped = co_await std::move(stepping);
            if (!stepped) {
                // Only these two kinds end the answer, and the first flag of RepairJSONError tells
                // them apart. After any other task error the answer still finishes, with what
                // earlier steps gathered.
                const auto kind = stepped.error().kind;
                if (kind == TaskError::Kind::LLMInvalidJSONError)
                    co_return std::unexpected(LLMError(le::RepairJSONError{stepped.error().message, false, false}));
                if (kind == TaskError::Kind::LLMInvalidJSONShouldFixError)
                    co_return std::unexpected(LLMError(le::RepairJSONError{stepped.error().message, true, false}));
            } else {
                apply_text_mode(*stepped, batch);
            }
        }
    } else if (flags_.tool_choice_check && calls_.empty()) {
        // Can be judged only at the end, since a call may still arrive in any piece before the
        // done event.
        co_return std::unexpected(LLMError(le::ToolChoiceRequired{}));
    }
    // Goes after whatever the closing step added, so that the last text and call come before
    // Finish.
    batch.push_back(ev::Finish{reasoning(), usage_});
    co_return batch;
}

}  // namespace corvo::agent_v3::llm_provider

/*
 * Holds the building blocks of a general chat turn. Stored messages are paired into question and
 * answer exchanges, and a model stream is read event by event, with the growing answer and the
 * queue and usage notices passed to the turn's entity. Separate helpers fill the analytics
 * parameters and cut inline-chat content to a character budget around the selection. The helpers
 * share no state; the stream loop keeps its answer in a local value that it returns only on the
 * expected end event.
 */
#include "domain/chat/general_chat_parts.hpp"
#include "domain/agent/agent_provider.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "domain/model/model_call_reports.hpp"
#include "domain/model/service/timing_cost.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include <algorithm>
#include <optional>
#include <variant>

namespace corvo::chat {

namespace {

using chat_message::ChatMessage;

std::vector<StandardChatMessagePart> converted(const ChatMessage& message) {
    auto parts = chat_message::to_standard_chat_message(message).message;
    // Empty texts are replaced before any merging, so an empty question still contributes the
    // default text to a merged one.
    for (auto& part : parts)
        if (auto* text = std::get_if<TextPart>(&part); text && text->text_content->empty())
            text->text_content = std::string(chat_message::default_message_text);
    return parts;
}

bool has_text(const std::vector<StandardChatMessagePart>& parts) {
    return std::any_of(parts.begin(), parts.end(), [](const auto& p) { return std::holds_alternative<TextPart>(p); });
}

std::string texts_of(const std::vector<StandardChatMessagePart>& parts) {
    std::string out;
    for (const auto& p : parts)
        if (const auto* t = std::get_if<TextPart>(&p)) out += t->text_content;
    return out;
}

void append_images(std::vector<StandardChatMessagePart>& to, const std::vector<StandardChatMessagePart>& from) {
    for (const auto& p : from)
        if (std::holds_alternative<ImagePart>(p)) to.push_back(p);
}

// When both sides have text, the result is one text part followed by the images, older ones first:
// "a" with image 1 and "b" with image 2 give "a\nb", image 1, image 2. Only text and image parts
// are carried over in that case. If either side lacks text, the parts are simply joined in order.
std::vector<StandardChatMessagePart> merged(const std::vector<StandardChatMessagePart>& open,
                                            const std::vector<StandardChatMessagePart>& next) {
    std::vector<StandardChatMessagePart> out;
    if (has_text(open) && has_text(next)) {
        out.emplace_back(TextPart{texts_of(open) + "\n" + texts_of(next)});
        append_images(out, open);
        append_images(out, next);
        return out;
    }
    out = open;
    out.insert(out.end(), next.begin(), next.end());
    return out;
}

void record_first_output_timing() {
    // Outside a trace span there is no key to record under, so the event is skipped.
    auto trace = base::current_span_trace_id();
    if (trace) telemetry::record_timing_event(*trace, telemetry::TimingKind::chat, telemetry::timing_event_names[41]);
}

// The IDE's form of a stream notice: the same record read through its JSON form.
template <class To, class From>
To ide_form(const From& event) {
    auto read = json::from_value<To>(json::encode(event));
    // A record that cannot be read in the target form becomes a default-constructed one, so a
    // mismatch does not end the stream.
    return read ? std::move(*read) : To{};
}

std::uint64_t flag(bool b) { return b ? 1 : 0; }

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t chars(std::string_view text) {
    // The top two bits of a continuation byte are 10. For "é", bytes C3 A9, only C3 is counted,
    // giving one character.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// For user A, user B, assistant C, assistant D, user E the result is one exchange, A merged with B
// and answered by C. D has no open question and E has no answer, so both are dropped.
std::vector<GeneralChatExchange> build_exchanges(const std::vector<ChatMessage>& messages) {
    std::vector<GeneralChatExchange> out;
    std::optional<std::vector<StandardChatMessagePart>> open;
    for (const auto& message : messages) {
        if (message.role == ChatMessageRole::system) continue;
        if (message.role == ChatMessageRole::user) {
            auto parts = converted(message);
            open = open ? merged(*open, parts) : std::move(parts);
            continue;
        }
        // Any role other than system and user is handled as an answer from here on.
        if (!open) continue;
        out.push_back(GeneralChatExchange{std::move(*open), converted(message)});
        // Moving out of the optional leaves it engaged, so without the reset the next answer would
        // be paired with a moved-from question.
        open.reset();
    }
    return out;
}

std::string_view missing_end_text(StreamEnd end) {
    return end == StreamEnd::model_done ? "model not respond with done event"
                                        : "cloud model not respond with done event";
}

boost::asio::awaitable<std::expected<GeneralChatStreamingData, GeneralChatError>> run_general_chat_stream(
    adapter::LLMEventSource& stream, ChatContextEntity& entity, std::chrono::milliseconds item_timeout,
    StreamEnd end) {
    GeneralChatStreamingData data;
    bool first_output = true;
    for (;;) {
        // The limit applies to each wait, not to the whole stream; any event, a queue notice
        // included, starts a new wait with the full time.
        auto waited = co_await base::within(item_timeout, stream.next());
        if (!waited) co_return std::unexpected(GeneralChatError::with_code(993, "stream timeout"));
        auto& item = *waited;
        // Three layers are unwrapped in turn: no value from the wait is a timeout, an empty item
        // is a closed stream, and an item holding an error is a failed read that keeps its own
        // code.
        if (!item) co_return std::unexpected(GeneralChatError::with_code(992, std::string(missing_end_text(end))));
        if (!*item) {
            const auto& failure = item->error();
            co_return std::unexpected(GeneralChatError::with_code(failure.code, http::display_text(failure)));
        }
        auto& event = **item;
        if (auto* e = std::get_if<adapter::OutputEvent>(&event)) {
            // Timed on the first output event, before it is sent to the entity; queue and usage
            // notices do not count as output.
            if (first_output) {
                record_first_output_timing();
                first_output = false;
            }
            data.content += e->response;
            if (e->reasoning_content) {
                // Stays unset until a first piece of reasoning arrives, so an answer without
                // reasoning differs from one with empty reasoning.
                if (!data.reasoning_content) data.reasoning_content.emplace();
                *data.reasoning_content += *e->reasoning_content;
            }
            co_await entity.send_text_message(data);
        } else if (auto* e = std::get_if<adapter::TimingCostOriginEvent>(&event)) {
            CORVO_LOG_INFO("TimingCost: {}", e->data);
            model::parse_timing_cost_event(false, e->data);
        } else if (auto* e = std::get_if<adapter::RequestWaitInQueueEvent>(&event)) {
            CORVO_LOG_INFO("RequestWaitInQueue: {}", json::debug_form(*e));
            co_await entity.queuing(ide_form<chat::RequestWaitInQueueEvent>(*e));
        } else if (auto* e = std::get_if<adapter::QueueBeginEvent>(&event)) {
            CORVO_LOG_INFO("QueueBegin: {}", json::debug_form(*e));
            // Begin and end events are mapped by hand onto the one queue notice the entity takes,
            // with the status telling them apart. The end notice leaves the queue type and the
            // async flag at their defaults.
            chat::RequestWaitInQueueEvent notice;
            notice.queue_id = e->queue_id;
            notice.contact_type = e->contact_type;
            notice.queue_type = e->queue_type;
            notice.is_async = e->is_async;
            notice.queue_status = chat::QueueStatus::begin;
            co_await entity.queuing(std::move(notice));
        } else if (auto* e = std::get_if<adapter::QueueEndEvent>(&event)) {
            CORVO_LOG_INFO("QueueEnd: {}", json::debug_form(*e));
            chat::RequestWaitInQueueEvent notice;
            notice.queue_id = e->queue_id;
            notice.contact_type = e->contact_type;
            notice.queue_status = chat::QueueStatus::end;
            co_await entity.queuing(std::move(notice));
        } else if (auto* e = std::get_if<adapter::FeeUsageEvent>(&event)) {
            CORVO_LOG_INFO("FeeUsage: {}", json::debug_form(*e));
            co_await entity.fee_usage(ide_form<chat::FeeUsageEvent>(*e));
        } else if (auto* e = std::get_if<adapter::NotifyUsageEvent>(&event)) {
            CORVO_LOG_INFO("NotifyUsage: {}", json::debug_form(*e));
            co_await entity.notify_usage(*e);
        } else if (auto* e = std::get_if<adapter::ErrorEvent>(&event)) {
            CORVO_LOG_ERROR("LLMError: {}", json::debug_form(*e));
            // Ends the call at once. The answer gathered so far is not returned, though the parts
            // already sent to the entity stay sent.
            co_return std::unexpected(GeneralChatError::with_code(e->code, e->message));
        } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
            // An end event of the other kind is ignored and reading goes on, so a wrong `end`
            // leads to a closed-stream or timeout error instead of a result.
            if (end == StreamEnd::model_done) co_return data;
        } else if (std::holds_alternative<adapter::TurnCompletionEvent>(event)) {
            if (end == StreamEnd::turn_completion) co_return data;
        }
    }
}

telemetry::AgentCodeCompRequestQuenbyParams general_chat_request_params(const model::CustomModel& model,
                                                                        std::string session_id,
                                                                        std::string message_id,
                                                                        const agent::AgentProvider* agent) {
    telemetry::AgentCodeCompRequestQuenbyParams p;
    p.chat_model = model.model_name;
    p.session_id = std::move(session_id);
    p.message_id = std::move(message_id);
    // Without an agent the request is reported as inline chat with an empty agent name; `agent`
    // may therefore be null.
    const auto type = agent ? agent->agent_type() : agent_v3::AgentType::inline_chat;
    p.agent_type = std::string(agent_v3::agent_type_as_str(type));
    p.chat_type = p.agent_type;
    p.agent_name = agent ? agent->name() : std::string();
    const bool custom = type == agent_v3::AgentType::custom || type == agent_v3::AgentType::custom_v3;
    p.agent_source = custom ? "personal" : "builtin";
    p.is_custom_model = flag(!model.is_preset);
    p.model_source = model.config_source.value;
    p.model_usage = "inline_chat";
    return p;
}

telemetry::AgentCodeCompRequestSuccessQuenbyParams general_chat_success_params(
    const model::CustomModel& model, std::string session_id, std::string message_id, const agent::AgentProvider* agent,
    std::chrono::nanoseconds elapsed) {
    // The cast drops the fraction: 1,999,999 ns is reported as 1 ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return model::code_comp_success_of(
        general_chat_request_params(model, std::move(session_id), std::move(message_id), agent),
        static_cast<double>(ms));
}

// Works on a zero-based, half-open window [s, e). The selection is taken first; if it alone
// exceeds the budget it is shortened from its end, otherwise the window grows outward while whole
// lines still fit.
InlineChatCut truncate_inline_chat(std::string_view content, std::size_t start_line, std::size_t end_line,
                                   std::size_t budget) {
    // The views point into `content`, so no text is copied until the result is built. A trailing
    // newline yields a last empty line: "a\n" splits into "a" and "".
    std::vector<std::string_view> lines;
    for (std::size_t from = 0;;) {
        auto at = content.find('\n', from);
        if (at == std::string_view::npos) {
            lines.push_back(content.substr(from));
            break;
        }
        lines.push_back(content.substr(from, at - from));
        from = at + 1;
    }
    // The split yields one empty line for empty text; clearing it gives the empty cut below and
    // guarantees n >= 1 for the clamping.
    if (content.empty()) lines.clear();
    const std::size_t n = lines.size();
    InlineChatCut cut;
    if (n == 0) return cut;
    auto cost = [&](std::size_t i) { return chars(lines[i]) + 1; };
    // Turns the 1-based selection into the window and clamps it. With 10 lines, selection 4 to 6
    // gives s = 3 and e = 6. A start of 0 means the first line, a start past the end the last
    // line, and an end before the start still leaves one line.
    std::size_t s = std::min(start_line == 0 ? 0 : start_line - 1, n - 1);
    std::size_t e = std::max(std::min(n, end_line), s + 1);
    std::size_t total = 0;
    for (std::size_t i = s; i < e; ++i) total += cost(i);
    if (total > budget) {
        total = 0;
        std::size_t i = s;
        while (i < e && total + cost(i) <= budget) total += cost(i++);
        // Keeps at least the first selected line, even when that line alone is over the budget.
        e = std::max(i, s + 1);
    } else {
        // Each round tries one line above and then one below, so the window grows evenly until a
        // side is blocked. With every line costing 10, a budget of 35 and the window [4, 5) of 10
        // lines, the first round reaches [3, 6) at 30 and the second takes nothing. A line that
        // does not fit blocks its side for good, because the total never shrinks.
        for (;;) {
            bool took = false;
            if (s > 0 && total + cost(s - 1) <= budget) {
                --s;
                total += cost(s);
                took = true;
            }
            if (e < n && total + cost(e) <= budget) {
                total += cost(e);
                ++e;
                took = true;
            }
            if (!took) break;
        }
    }
    cut.first = s;
    cut.last = e;
    cut.content.assign(s, '\n');
    for (std::size_t i = s; i < e; ++i) {
        if (i > s) cut.content += '\n';
        cut.content += lines[i];
    }
    std::size_t kept = 0;
    for (std::size_t i = s; i < e; ++i) kept += chars(lines[i]);
    CORVO_LOG_INFO("[truncate_inline_chat] original {} runes, {} lines -> padded {} empty + kept lines [{}, {}), {} runes",
                   chars(content), n, s, s, e, kept);
    return cut;
}

}  // namespace corvo::chat

// The server-driven stream's step: its clock and sends, and the publishing of the reply as it grows
// (the plan item's texts shared with the reader, the first token's snapshot, a dropped error).
#include "domain/plan/simple_service_v2/stream_step.hpp"

#include "domain/plan/simple_service_v2/toolcall_commit.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "infrastructure/telemetry/timing_events.hpp"
#include "infrastructure/util/truncate.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/json.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace corvo::plan {

namespace asio = boost::asio;
namespace bj = boost::json;
using task::TaskExecError;

namespace stream_step {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t since(std::int64_t start) {
    const auto now = now_ms();
    return now > start ? static_cast<std::uint64_t>(now - start) : 0;
}

asio::awaitable<std::expected<void, TaskExecError>> emit(TurnMessageSender sender, TurnMessage message) {
    TurnOutput out{std::move(message)};
    // Only a full channel needs a waiting send; with room the message goes in without one.
    const base::SendStatus status = sender.offer(out);
    bool sent = status == base::SendStatus::sent;
    if (status == base::SendStatus::full) sent = co_await sender.send(std::move(out));
    if (!sent) co_return std::unexpected(TaskExecError::system("the turn's message channel is closed"));
    co_return std::expected<void, TaskExecError>{};
}

std::string cut_text(std::string_view text) { return util::truncate_chars_with_ellipsis(text); }

std::string cut_optional(const std::optional<std::string>& text) {
    if (!text) return "None";
    return "Some(\"" + cut_text(*text) + "\")";
}

std::optional<std::string> last_parent(const std::optional<std::vector<std::string>>& parents) {
    if (!parents || parents->empty()) return std::nullopt;
    return parents->back();
}

void record_timing(std::string_view event) {
    auto trace = base::current_span_trace_id();
    if (trace) telemetry::record_timing_event(*trace, telemetry::TimingKind::chat, event);
}

}  // namespace stream_step

using namespace stream_step;

namespace {

chat::MessagePlanItem agent_plan_item(const StreamLoopInfo& loop_info) {
    chat::MessagePlanItem item;
    item.id = chat::new_message_id();
    item.agent_id = loop_info.agent_id;
    item.agent_display_name = loop_info.display_name;
    item.agent_run_id = loop_info.agent_run_id;
    return item;
}

// The plan item the model is producing now, made when missing or when it belongs to another agent.
chat::MessageInfo& current_item(StreamLoopInfo& loop_info) {
    auto& items = loop_info.current_plan_items;
    const bool stale = loop_info.current_plan_item_index < items.size() &&
                       items[loop_info.current_plan_item_index].plan_item &&
                       items[loop_info.current_plan_item_index].plan_item->agent_run_id != loop_info.agent_run_id;
    if (stale) {
        items.clear();
        loop_info.current_plan_item_index = 0;
    }
    while (items.size() <= loop_info.current_plan_item_index)
        items.push_back(chat::make_message_info(agent_plan_item(loop_info)));
    auto& info = items[loop_info.current_plan_item_index];
    if (!info.plan_item) info.plan_item = agent_plan_item(loop_info);
    return info;
}

// Makes `held` equal to `wanted`, of which its first `known` bytes are already the same; answers
// whether it changed.
bool sync_text(std::string& held, std::string_view wanted, std::size_t known) {
    const std::string_view tail = wanted.substr(known);
    if (held.size() == wanted.size() && std::string_view(held).substr(known) == tail) return false;
    held.replace(known, std::string::npos, tail);
    return true;
}

// Keeps `shared` equal to `text`, whose first `known` bytes are unchanged since the last call: an
// append goes on in the same buffer, any other change starts a new one. Bytes that a message
// already holds are never written again.
void share_text(framework::llm::ReplyText& shared, std::string_view text, std::size_t known) {
    if (known < shared.size() || text.size() < shared.size())
        shared = framework::llm::ReplyText(text);
    else
        shared.append(text.substr(shared.size()));
}

// A copy of a plan item's message without its thought and reasoning: the two are set aside while
// the rest is copied, and put back however the copy ends.
std::unique_ptr<chat::MessageInfo> without_texts(chat::MessageInfo& info) {
    struct SetAside {
        std::string& slot;
        std::string kept;
        explicit SetAside(std::string& text) : slot(text), kept(std::exchange(text, {})) {}
        ~SetAside() { slot = std::move(kept); }
    } thought(info.plan_item->thought), reasoning(info.plan_item->reasoning_content);
    return std::make_unique<chat::MessageInfo>(info);
}

}  // namespace

namespace stream_step {

bj::value parse_or_empty_object(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
        return bj::object();
    boost::system::error_code ec;
    bj::value parsed = bj::parse(text, ec);
    if (ec) return bj::object();
    return parsed;
}

// Publishes the step's response: the thought as the current plan item. At the end of the response
// its tool calls are dispatched and become the task's plan items; their results are committed by
// the next step. Answers the forced-stop flag.
asio::awaitable<std::expected<bool, TaskExecError>> publish_response(Step& step, bool is_finish) {
    auto& loop_info = step.in.loop_info;
    auto& info = current_item(loop_info);
    auto& item = *info.plan_item;
    step.note_clears();
    const bool same_item = !item.id.empty() && item.id == step.synced_item;
    const std::size_t thought_known = same_item && item.thought.size() == step.synced_thought ? step.thought_kept : 0;
    const std::size_t reasoning_known =
        same_item && item.reasoning_content.size() == step.synced_reasoning ? step.reasoning_kept : 0;
    const std::string_view reasoning =
        step.buffer.reasoning_content ? std::string_view(*step.buffer.reasoning_content) : std::string_view();
    // The IDE replaces the item in place: an unchanged item is not sent again.
    const bool thought_changed = sync_text(item.thought, step.buffer.thought, thought_known);
    const bool reasoning_changed = sync_text(item.reasoning_content, reasoning, reasoning_known);
    share_text(step.shared_thought, item.thought, thought_known);
    share_text(step.shared_reasoning, item.reasoning_content, reasoning_known);
    if (!same_item) step.synced_item = item.id;
    step.synced_thought = step.thought_kept = item.thought.size();
    step.synced_reasoning = step.reasoning_kept = item.reasoning_content.size();
    if (thought_changed || reasoning_changed) {
        TurnMessage message(without_texts(info), step.shared_thought.shared(), step.shared_reasoning.shared());
        auto sent = co_await emit(step.in.sender, std::move(message));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    if (!is_finish || step.buffer.tool_calls.empty()) co_return false;
    std::vector<adapter::ToolCallEvent> events;
    for (const auto& buffered : step.buffer.tool_calls) events.push_back(buffered.call);
    auto& state = *loop_info.tool_state;
    const auto agent_type = step.in.chat_context->agent_type();
    auto model = step.in.plan_context.model_info();
    auto calls = prepare_tool_call_params(step.buffer.thought, events, is_finish,
                                          parallel_agents_enabled(agent_type, model.get()), state.mcp_index,
                                          state.deferred);
    if (!calls) co_return std::unexpected(std::move(calls.error()));
    const std::size_t start = loop_info.plan_items->size();
    const std::size_t count = calls->size();
    auto service = step.in.task ? step.in.task->plan_service() : nullptr;
    ToolDispatchInputs dispatch{step.in.plan_context,
                                step.in.chat_context,
                                step.in.sender,
                                step.in.task,
                                service ? service->tool_services() : ToolDispatchServices(),
                                state,
                                loop_info.current_plan_items,
                                loop_info.current_plan_item_index,
                                [&loop_info] { return agent_plan_item(loop_info); },
                                *loop_info.plan_items,
                                agent_type};
    auto dispatched = co_await dispatch_tool_calls(std::move(dispatch), std::move(*calls));
    if (!dispatched) co_return std::unexpected(std::move(dispatched.error()));
    state.commit_pending = true;
    state.commit_start = start;
    // The next step's text starts a record of its own.
    loop_info.current_plan_item_index += count;
    co_return *dispatched;
}

asio::awaitable<void> first_token_snapshot(Step& step, std::string log_line, const char* finished_line) {
    CORVO_LOG_INFO("{}", log_line);
    step.counters.first_token_flushed = true;
    record_timing("rs_18_llm_response_first_token");
    co_await step.in.chat_context->wait_snapshot_handle();
    CORVO_LOG_INFO("{}", finished_line);
    record_timing("rs_05_create_snapshot");
}

asio::awaitable<void> publish_dropping_error(Step& step) {
    auto published = co_await publish_response(step, false);
    if (!published) CORVO_LOG_DEBUG("[handle_stream] publishing dropped: {}", task::debug_text(published.error()));
}

}  // namespace stream_step

}  // namespace corvo::plan

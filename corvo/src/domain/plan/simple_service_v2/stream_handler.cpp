#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/plan/simple_service_v2/stream_step.hpp"

#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/model/service/timing_cost.hpp"
#include "domain/plan/simple_service_v2/chat_memory_trigger.hpp"
#include "domain/plan/simple_service_v2/dsl_agent_logs.hpp"
#include "domain/plan/simple_service_v2/model_config_event.hpp"
#include "domain/plan/simple_service_v2/stream_bookkeeping.hpp"
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"
#include "domain/plan/tool_call_events.hpp"
#include "domain/plan/simple_service_v2/toolcall_commit.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/toolcall_entity.hpp"
#include "framework/llm/llm.hpp"
#include "infrastructure/telemetry/timing_events.hpp"
#include "infrastructure/util/truncate.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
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

}  // namespace stream_step

using namespace stream_step;

namespace {

void record_timing(std::string_view event) {
    auto trace = base::current_span_trace_id();
    if (trace) telemetry::record_timing_event(*trace, telemetry::TimingKind::chat, event);
}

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

namespace {

void on_revoke(Step& step, const adapter::RevokeEvent& event) {
    const std::string key = event.toolcall_id;
    if (key.empty()) return;
    auto& calls = step.buffer.tool_calls;
    if (calls.empty() || calls.back().toolcall_id != key) return;
    std::erase_if(calls, [&](const BufferedToolCall& call) { return call.toolcall_id == key; });
}

// The IDE's form of a stream notice: the same record read through its JSON form.
template <class To, class From>
To ide_form(const From& event) {
    auto converted = json::from_value<To>(json::encode(event));
    return converted ? std::move(*converted) : To{};
}

asio::awaitable<Handled> emit_then_read_on(Step& step, chat::MessageInfo info) {
    auto sent = co_await emit(step.in.sender, std::move(info));
    if (!sent) co_return fail_with(std::move(sent.error()));
    co_return read_on();
}

asio::awaitable<Handled> on_queue(Step& step, adapter::RequestWaitInQueueEvent notice, bool begin) {
    auto sent = co_await emit(step.in.sender, chat::make_message_info(ide_form<chat::RequestWaitInQueueEvent>(notice)));
    if (!sent) co_return fail_with(std::move(sent.error()));
    (begin ? step.counters.queue_begin_time : step.counters.queue_end_time) = now_ms();
    step.counters.waited_in_queue = true;
    co_return read_on();
}

asio::awaitable<Handled> dispatch(Step& step, adapter::LLMStreamEvent& event) {
    using namespace adapter;
    auto& loop_info = step.in.loop_info;
    if (auto* e = std::get_if<ThoughtEvent>(&event)) co_return co_await on_thought(step, std::move(*e));
    if (auto* e = std::get_if<ToolCallEvent>(&event)) co_return co_await on_tool_call(step, std::move(*e));
    if (auto* e = std::get_if<TurnCompletionEvent>(&event)) co_return co_await on_turn_completion(step, std::move(*e));
    if (auto* e = std::get_if<ErrorEvent>(&event)) co_return co_await on_error(step, std::move(*e));
    if (auto* e = std::get_if<TokenUsageEvent>(&event)) co_return co_await on_token_usage(step, std::move(*e));
    if (auto* e = std::get_if<CompactTokenUsageEvent>(&event)) {
        TokenUsageEvent usage = e->usage;
        usage.prompt_tokens = 0;
        usage.total_tokens = usage.completion_tokens;
        co_return co_await on_token_usage(step, std::move(usage));
    }
    if (auto* e = std::get_if<ContentFilterEvent>(&event)) co_return co_await on_content_security(step, std::move(*e));
    if (auto* e = std::get_if<ChatMemoryTriggerEvent>(&event)) {
        co_await handle_chat_memory_trigger_event(step.in.plan_context, step.in.task, std::move(*e));
        co_return read_on();
    }
    if (auto* e = std::get_if<CompactEvent>(&event)) co_return co_await on_compact(step, std::move(*e));
    if (auto* e = std::get_if<RevokeEvent>(&event)) {
        on_revoke(step, *e);
        co_return read_on();
    }
    if (auto* e = std::get_if<TimingCostOriginEvent>(&event)) {
        CORVO_LOG_INFO("TimingCost: {}", e->data);
        model::parse_timing_cost_event(false, e->data);
        co_return read_on();
    }
    if (auto* e = std::get_if<RequestWaitInQueueEvent>(&event)) {
        CORVO_LOG_INFO("RequestWaitInQueue: {}", e->queue_id);
        co_return co_await emit_then_read_on(step, chat::make_message_info(ide_form<chat::RequestWaitInQueueEvent>(*e)));
    }
    if (auto* e = std::get_if<QueueBeginEvent>(&event)) {
        CORVO_LOG_INFO("QueueBegin: {}", e->queue_id);
        RequestWaitInQueueEvent notice;
        notice.queue_id = e->queue_id;
        notice.contact_type = e->contact_type;
        notice.queue_type = e->queue_type;
        notice.queue_status = QueueStatus::begin;
        co_return co_await on_queue(step, std::move(notice), true);
    }
    if (auto* e = std::get_if<QueueEndEvent>(&event)) {
        CORVO_LOG_INFO("QueueEnd: {}", e->queue_id);
        RequestWaitInQueueEvent notice;
        notice.queue_id = e->queue_id;
        notice.contact_type = e->contact_type;
        notice.queue_status = QueueStatus::end;
        co_return co_await on_queue(step, std::move(notice), false);
    }
    if (auto* e = std::get_if<FeeUsageEvent>(&event)) {
        CORVO_LOG_INFO("FeeUsage: {}", e->type.value_or(""));
        co_return co_await emit_then_read_on(step, chat::make_message_info(ide_form<chat::FeeUsageEvent>(*e)));
    }
    if (auto* e = std::get_if<NotifyUsageEvent>(&event)) {
        CORVO_LOG_INFO("NotifyUsage received");
        co_return co_await emit_then_read_on(step, chat::make_message_info(ide_form<chat::NotifyUsageEvent>(*e)));
    }
    if (auto* e = std::get_if<MissingHistoryEvent>(&event)) {
        CORVO_LOG_INFO("[SyncHistory] MissingHistory: {} ids", e->history_ids.size());
        loop_info.missing_history_ids = e->history_ids;
        PlanItemGeneratedResult result;
        result.need_continue = true;
        co_return end_with(result);
    }
    if (auto* e = std::get_if<TaskCreatedEvent>(&event)) {
        CORVO_LOG_INFO("TaskCreated: agent_run_id={}, task_id={}", e->agent_run_id, e->task_id);
        auto provider = step.in.chat_context ? step.in.chat_context->agent_provider() : nullptr;
        std::string agent_id;
        if (provider) agent_id = provider->agent_id();
        std::optional<std::string> no_parent;
        co_await register_agent_run(step.in.services.agent_runs, std::move(agent_id), std::move(no_parent),
                                    e->agent_run_id);
        if (step.in.task) step.in.task->set_server_task_id(e->task_id);
        if (step.in.services.background)
            spawn_dsl_agent_log_listener(*step.in.services.background, e->task_id, step.in.chat_context,
                                         step.in.services.client, step.in.services.dsl_agent_logs);
        loop_info.agent_run_id = e->agent_run_id;
        if (step.in.task) step.in.task->set_main_agent_run_id(e->agent_run_id);
        if (step.in.services.store_server_task_id) {
            auto stored = co_await step.in.services.store_server_task_id(step.in.plan_context.task_id, e->task_id);
            if (!stored) co_return fail_with(std::move(stored.error()));
        }
        if (step.in.on_task_created) co_await step.in.on_task_created(*e);
        co_return read_on();
    }
    if (auto* e = std::get_if<SubAgentCreateEvent>(&event)) {
        on_sub_agent_create(step, std::move(*e));
        co_return read_on();
    }
    if (auto* e = std::get_if<AgentIdleEvent>(&event)) {
        CORVO_LOG_INFO("AgentIdle received: agent_run_id={}, check_interval_ms={}", e->agent_run_id,
                       e->check_interval_ms);
        spawn_agent_inbox_polling(step.in.plan_context, e->check_interval_ms, step.in.chat_context, e->agent_run_id,
                                  step.in.task, step.in.sender);
        co_return read_on();
    }
    if (auto* e = std::get_if<AgentStatusEvent>(&event)) {
        co_await on_agent_status(step, std::move(*e));
        co_return read_on();
    }
    if (auto* e = std::get_if<ModelConfigEvent>(&event)) {
        CORVO_LOG_INFO("[ModelConfig] config_name={}, model_name={}", e->config_name, e->model_name);
        auto& plan_context = step.in.plan_context;
        auto current = plan_context.model_info();
        auto next = parse_model_config_event(*e, current ? *current : model::CustomModel{});
        plan_context.own_model_info = next;
        plan_context.set_model_info(std::make_shared<const model::CustomModel>(std::move(next)));
        co_return read_on();
    }
    if (auto* e = std::get_if<ObtainContextEvent>(&event)) co_return co_await on_obtain_context(step, std::move(*e));
    if (auto* e = std::get_if<RequiredContextEvent>(&event)) {
        if (step.in.task) step.in.task->append_required_contexts(e->contexts);
        co_return read_on();
    }
    if (auto* e = std::get_if<ToolCacheDataEvent>(&event)) co_return co_await on_tool_cache_data(step, std::move(*e));
    if (auto* e = std::get_if<ContextUsageEvent>(&event)) {
        if (e->rendered_file_rule_paths) loop_info.rendered_rule_paths = *e->rendered_file_rule_paths;
        co_return read_on();
    }
    if (auto* e = std::get_if<HistoryEvent>(&event)) co_return co_await on_history(step, std::move(*e));
    if (auto* e = std::get_if<GenerateSummaryEvent>(&event)) {
        on_generate_summary(step, std::move(*e));
        co_return read_on();
    }
    if (auto* e = std::get_if<CompactFinishEvent>(&event)) {
        CompactItemUpdate update{e->compact_id, e->agent_id, e->agent_name, e->agent_run_id, std::nullopt,
                                 std::nullopt, true};
        auto sent = co_await upsert_agent_plan_item(step, std::move(update));
        if (!sent) co_return fail_with(std::move(sent.error()));
        co_return read_on();
    }
    // metadata, output, suggested questions, done, undecodable events, queue continue, extra info;
    // and the events whose handling needs services this build does not have yet (chat memory).
    co_return read_on();
}

}  // namespace

bool is_server_tool(std::string_view tool_name) {
    static constexpr std::array<std::string_view, 7> names{"TeamList", "TeamCreate", "TaskCreate", "TaskUpdate",
                                                           "TaskList", "TaskGet",    "SendMessage"};
    return std::find(names.begin(), names.end(), tool_name) != names.end();
}

void merge_json_value(bj::value& target, const bj::value& patch) {
    if (patch.is_null()) return;
    if (patch.is_string() && target.is_string()) {
        target.get_string().append(patch.get_string());
        return;
    }
    if (patch.is_array() && target.is_array()) {
        auto& into = target.get_array();
        const auto& from = patch.get_array();
        while (into.size() < from.size()) into.emplace_back(nullptr);
        for (std::size_t i = 0; i < from.size(); ++i) merge_json_value(into[i], from[i]);
        return;
    }
    if (patch.is_object() && target.is_object()) {
        auto& into = target.get_object();
        for (const auto& [key, value] : patch.get_object()) {
            auto found = into.find(key);
            if (found == into.end())
                into.emplace(key, value);
            else
                merge_json_value(found->value(), value);
        }
        return;
    }
    target = patch;
}

std::string merge_json_text(std::string_view current, std::string_view piece) {
    bj::value merged = parse_or_empty_object(current);
    merge_json_value(merged, parse_or_empty_object(piece));
    try {
        return bj::serialize(merged);
    } catch (...) {
        return std::string(current);
    }
}

bool is_run_in_background(const std::optional<std::string>& text) {
    if (!text) return false;
    boost::system::error_code ec;
    bj::value parsed = bj::parse(*text, ec);
    if (ec || !parsed.is_object()) return false;
    const auto* flag = parsed.get_object().if_contains("run_in_background");
    return flag && flag->is_bool() && flag->get_bool();
}

namespace {
constexpr std::string_view marker_open = "<invoked_by>", marker_close = "</invoked_by>";

// Where a text of `size` bytes may hold the start of `word` that its next bytes complete.
std::size_t partial_start(std::size_t size, std::size_t from, std::string_view word) {
    return std::max(from, size >= word.size() ? size - word.size() + 1 : 0);
}
}  // namespace

void remove_first_invocation_marker(std::string& text) {
    InvocationMarkerScan scan;
    (void)remove_first_invocation_marker(text, scan);
}

std::size_t remove_first_invocation_marker(std::string& text, InvocationMarkerScan& scan) {
    if (text.size() < scan.seen) scan = InvocationMarkerScan();
    const auto start = scan.open_at != std::string::npos ? scan.open_at : text.find(marker_open, scan.open_from);
    if (start == std::string::npos) {
        scan.open_from = partial_start(text.size(), scan.open_from, marker_open);
        scan.seen = text.size();
        return std::string::npos;
    }
    const std::size_t body = start + marker_open.size();
    if (scan.open_at != start) {
        scan.open_at = start;
        scan.close_from = body;
    }
    const auto end = text.find(marker_close, scan.close_from);
    if (end == std::string::npos) {
        scan.close_from = partial_start(text.size(), body, marker_close);
        scan.seen = text.size();
        return std::string::npos;
    }
    text.erase(start, end + marker_close.size() - start);
    // What follows the span may complete an opening begun just before it.
    scan.open_from = start >= marker_open.size() - 1 ? start - (marker_open.size() - 1) : 0;
    scan.open_at = std::string::npos;
    scan.seen = text.size();
    return start;
}

void switch_agent_context(StreamLoopInfo& loop_info, std::string_view agent_run_id, std::string_view agent_type,
                          std::optional<std::string> display_name, std::optional<std::string> agent_id,
                          std::optional<std::string> parent_agent_run_id, const bj::value* extra,
                          TurnResponseBuffer& buffer) {
    const bool changed = !loop_info.agent_run_id || *loop_info.agent_run_id != agent_run_id;
    loop_info.agent_run_id = std::string(agent_run_id);
    if (display_name) loop_info.display_name = std::move(display_name);
    if (agent_id) loop_info.agent_id = std::move(agent_id);
    loop_info.agent_type = agent_v3::agent_type_from_str(agent_type).value_or(agent_v3::AgentType::builder);
    loop_info.parent_agent_run_id = std::move(parent_agent_run_id);
    if (changed) {
        loop_info.current_plan_item_index = 0;
        buffer.thought.clear();
        buffer.reasoning_content.reset();
        buffer.published_tool_calls.reset();
        buffer.tool_calls.clear();
    }
    if (extra && extra->is_object()) {
        const auto* flag = extra->get_object().if_contains("enable_edit_tool_fuzzy_match");
        if (flag && flag->is_bool()) loop_info.edit_tool_fuzzy_match = flag->get_bool();
    }
}

std::optional<TaskExecError> classify_server_error(const adapter::ErrorEvent& error) {
    using Kind = TaskExecError::Kind;
    switch (error.code) {
    case 4000002: return TaskExecError::of(Kind::ExceedTurnsLimit);
    case 4000003:
    case 4000004: return TaskExecError::of(Kind::LLMInvalidJSONError, error.message);
    case 4000009: return TaskExecError::of(Kind::StopDupToolCall, error.message);
    case 4000010: return TaskExecError::of(Kind::PromptTokenExceedLimit, error.message);
    case 4000012: return TaskExecError::of(Kind::StopContentLoop, error.message);
    case 987: return std::nullopt;
    case 4026: return TaskExecError::of(Kind::PromptTooLong, error.message);
    case 1000000: return TaskExecError::system(error.message);
    case 8000001: {
        model::ModelCallError inner =
            model::ModelCallError::of(model::ModelCallError::Kind::llm_client_error, error.message, error.code);
        return TaskExecError::model(std::move(inner));
    }
    default: return TaskExecError::remote(error.code, error.message, error.extra, error.model_call_chain);
    }
}

asio::awaitable<StepResult> handle_stream_within(StreamStepInputs inputs, adapter::LLMEventSource& stream,
                                                 std::optional<std::chrono::milliseconds> item_wait) {
    Step step{std::move(inputs), TurnResponseBuffer(), StreamStepCounters()};
    step.counters.plan_item_start_index = step.in.loop_info.plan_items->size();
    record_timing("rs_16_llm_generate_plain_item");
    for (;;) {
        std::optional<adapter::LLMStreamItem> item;
        if (item_wait) {
            auto waited = co_await base::within(*item_wait, stream.next());
            if (!waited) co_return std::unexpected(TaskExecError::remote(993, "stream timeout"));
            item = std::move(*waited);
        } else {
            item = co_await stream.next();
        }
        if (!item) co_return std::unexpected(TaskExecError::remote(992, "model not respond with done event"));
        if (!*item) {
            const auto& failure = item->error();
            co_return std::unexpected(TaskExecError::remote(failure.code, http::display_text(failure)));
        }
        auto handled = co_await dispatch(step, **item);
        if (!handled) co_return std::unexpected(std::move(handled.error()));
        if (auto* result = std::get_if<PlanItemGeneratedResult>(&*handled)) co_return *result;
    }
}

asio::awaitable<StepResult> handle_stream(StreamStepInputs inputs, adapter::LLMEventSource& stream) {
    std::optional<std::chrono::milliseconds> item_wait;
    auto model = inputs.plan_context.model_info();
    auto service = inputs.task ? inputs.task->plan_service() : nullptr;
    if (model && model->is_preset && service) {
        http::HTTPTimeoutConfig timeouts = co_await http::get_timeout_config(service->agent_client(inputs.plan_context.agent()));
        item_wait = std::chrono::seconds(timeouts.http_upstream_call_timeout);
    }
    auto result = co_await handle_stream_within(std::move(inputs), stream, item_wait);
    co_return result;
}

}  // namespace corvo::plan

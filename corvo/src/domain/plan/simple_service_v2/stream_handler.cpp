#include "domain/plan/simple_service_v2/stream_handler.hpp"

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
#include "framework/core/llm/llm.hpp"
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

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::uint64_t since(std::int64_t start) {
    const auto now = now_ms();
    return now > start ? static_cast<std::uint64_t>(now - start) : 0;
}

bj::value parse_or_empty_object(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; }))
        return bj::object();
    boost::system::error_code ec;
    bj::value parsed = bj::parse(text, ec);
    if (ec) return bj::object();
    return parsed;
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

// The step as it runs: its inputs, buffer and counters.
struct Step {
    StreamStepInputs in;
    TurnResponseBuffer buffer;
    StreamStepCounters counters;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool desensitize_warned = false;
    // What the current plan item holds of the buffer since the last publish: the item, the lengths of
    // its texts then, and how much of each buffer text is unchanged since (appends keep it; a clear
    // or a removed marker cuts it). Each event then compares and copies only the changed bytes.
    std::string synced_item = {};
    std::size_t synced_thought = 0, synced_reasoning = 0;
    std::size_t thought_kept = 0, reasoning_kept = 0;
    InvocationMarkerScan marker_scan = {};
    // The synced item's texts as its messages share them, equal to the item's texts since the last
    // publish.
    framework::core::llm::ReplyText shared_thought = {}, shared_reasoning = {};

    std::size_t reasoning_size() const {
        return buffer.reasoning_content ? buffer.reasoning_content->size() : 0;
    }
    // The buffer is only ever appended to or cleared between publishes: a shorter text was cleared.
    void note_clears() {
        if (buffer.thought.size() < thought_kept) thought_kept = 0;
        if (reasoning_size() < reasoning_kept) reasoning_kept = 0;
    }

    std::optional<std::string> display_name_of(const std::string& agent_run_id, const std::string& fallback) const {
        auto found = in.loop_info.display_names.find(agent_run_id);
        if (found != in.loop_info.display_names.end()) return found->second;
        return fallback;
    }

    std::uint64_t elapsed_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    }

    telemetry::DrelmEventContext drelm_context() const { return telemetry::drelm_context_of(in.plan_context.agent()); }
};

asio::awaitable<std::expected<void, TaskExecError>> emit(TurnMessageSender sender, TurnMessage message) {
    TurnOutput out{std::move(message)};
    if (!sender || !co_await sender.send(std::move(out)))
        co_return std::unexpected(TaskExecError::system("the turn's message channel is closed"));
    co_return std::expected<void, TaskExecError>{};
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
void share_text(framework::core::llm::ReplyText& shared, std::string_view text, std::size_t known) {
    if (known < shared.size() || text.size() < shared.size())
        shared = framework::core::llm::ReplyText(text);
    else
        shared.append(text.substr(shared.size()));
}

// A copy of a plan item's message without its thought and reasoning: the two are set aside while
// the rest is copied, and put back however the copy ends.
chat::MessageInfo without_texts(chat::MessageInfo& info) {
    struct SetAside {
        std::string& slot;
        std::string kept;
        explicit SetAside(std::string& text) : slot(text), kept(std::exchange(text, {})) {}
        ~SetAside() { slot = std::move(kept); }
    } thought(info.plan_item->thought), reasoning(info.plan_item->reasoning_content);
    return info;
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

asio::awaitable<void> publish_dropping_error(Step& step) {
    auto published = co_await publish_response(step, false);
    if (!published) CORVO_LOG_DEBUG("[handle_stream] publishing dropped: {}", task::debug_text(published.error()));
}

asio::awaitable<void> first_token_snapshot(Step& step, std::string log_line, const char* finished_line) {
    CORVO_LOG_INFO("{}", log_line);
    step.counters.first_token_flushed = true;
    record_timing("rs_18_llm_response_first_token");
    co_await step.in.chat_context->wait_snapshot_handle();
    CORVO_LOG_INFO("{}", finished_line);
    record_timing("rs_05_create_snapshot");
}

// ---- events ----

enum class Next { read_on };
using Handled = std::expected<std::variant<Next, PlanItemGeneratedResult>, TaskExecError>;

Handled read_on() { return Handled(std::in_place, Next::read_on); }
Handled end_with(PlanItemGeneratedResult result) { return Handled(std::in_place, result); }
Handled fail_with(TaskExecError error) { return std::unexpected(std::move(error)); }

void report_first_content(Step& step) {
    const auto& c = step.counters;
    telemetry::PlanFirstTokenDrelmEventParams params;
    params.plan = step.in.loop_info.monitoring;
    params.has_wait_in_queue = c.waited_in_queue ? "1" : "0";
    params.has_empty_response_before_first_token = c.empty_chunk_seen ? "1" : "0";
    telemetry::PlanFirstTokenDrelmMetrics metrics;
    const auto now = now_ms();
    metrics.queue_wait_duration =
        c.queue_end_time > c.queue_begin_time && c.queue_begin_time > 0
            ? static_cast<std::uint64_t>(c.queue_end_time - c.queue_begin_time)
            : 0;
    metrics.empty_response_duration =
        c.empty_chunk_seen && now > c.first_empty_chunk_time ? static_cast<std::uint64_t>(now - c.first_empty_chunk_time) : 0;
    metrics.has_wait_in_queue = c.waited_in_queue ? 1 : 0;
    metrics.has_empty_response_before_first_token = c.empty_chunk_seen ? 1 : 0;
    telemetry::end_drelm_event_with_metrics(step.in.timer, step.drelm_context(),
                                            telemetry::DrelmName::task_plan_first_token, params, metrics);
    CORVO_LOG_INFO("plan thought first token cost: {}ms, waiting in queue took {}ms, empty chunk response took {}ms",
                   step.elapsed_ms(), metrics.queue_wait_duration, metrics.empty_response_duration);
}

asio::awaitable<Handled> on_thought(Step& step, adapter::ThoughtEvent event) {
    if (!step.counters.first_token_flushed)
        co_await first_token_snapshot(step,
                                      "first token flushed thought, thought=" + cut_text(event.thought) +
                                          ", reasoning=" + cut_optional(event.reasoning_content),
                                      "snapshot finished thought");
    switch_agent_context(step.in.loop_info, event.agent_run_id, event.agent_type,
                         step.display_name_of(event.agent_run_id, event.agent_name), event.agent_id,
                         last_parent(event.parent_agent_run_id), nullptr, step.buffer);
    const bool has_content =
        !event.thought.empty() || (event.reasoning_content && !event.reasoning_content->empty());
    auto& c = step.counters;
    if (c.content_seen) {
        c.output_duration_ms = since(c.first_content_time);
    } else if (!has_content) {
        if (c.first_empty_chunk_time == 0) {
            c.first_empty_chunk_time = now_ms();
            c.empty_chunk_seen = true;
        }
    } else {
        report_first_content(step);
        c.content_seen = true;
        c.first_content_time = now_ms();
    }
    if (event.first_data) {
        step.buffer.thought.clear();
        step.buffer.reasoning_content.reset();
    }
    step.note_clears();
    if (step.buffer.thought.size() != step.marker_scan.seen) step.marker_scan = InvocationMarkerScan();
    step.buffer.thought += event.thought;
    const auto removed = remove_first_invocation_marker(step.buffer.thought, step.marker_scan);
    step.thought_kept = std::min(step.thought_kept, removed);
    if (event.reasoning_content) {
        if (!step.buffer.reasoning_content) step.buffer.reasoning_content.emplace();
        *step.buffer.reasoning_content += *event.reasoning_content;
    }
    co_await publish_dropping_error(step);
    co_return read_on();
}

chat::MessageInfo server_tool_message(const adapter::ToolCallEvent& event) {
    chat::MessagePlanItem item;
    item.id = chat::new_message_id();
    item.agent_id = event.agent_id;
    item.agent_display_name = event.agent_name;
    item.agent_run_id = event.agent_run_id;
    item.tool_call_info.id = event.toolcall_id;
    item.tool_call_info.name = event.tool_name;
    item.tool_call_info.params = parse_or_empty_object(event.arguments);
    item.tool_call_info.result = bj::object();
    return chat::make_message_info(std::move(item));
}

// The arguments so far of a call whose tool writes while they stream.
asio::awaitable<void> stream_snapshot(Step& step, std::string tool_name, std::string toolcall_id,
                                      std::string arguments) {
    auto service = step.in.task ? step.in.task->plan_service() : nullptr;
    auto toolcalls = service ? service->tool_services().toolcalls : nullptr;
    if (!toolcalls) co_return;
    StreamLifecycleEvent generating;
    generating.task = step.in.task;
    generating.toolcalls = std::move(toolcalls);
    generating.request = step.in.plan_context.agent_context
                             ? step.in.plan_context.agent_context
                             : std::make_shared<const chat::AgentContext>(step.in.plan_context.agent());
    generating.model = step.in.plan_context.model_info();
    generating.tool_name = std::move(tool_name);
    generating.toolcall_id = std::move(toolcall_id);
    generating.params = parse_or_empty_object(arguments);
    generating.kind = 1;
    co_await send_stream_lifecycle_event(std::move(generating));
}

asio::awaitable<Handled> on_tool_call(Step& step, adapter::ToolCallEvent event) {
    if (!step.counters.first_token_flushed)
        co_await first_token_snapshot(
            step, "first token flushed toolcall, tool_name=" + event.tool_name + ", toolcall_id=" + event.toolcall_id,
            "snapshot finished toolcall");
    auto& loop_info = step.in.loop_info;
    if (is_server_tool(event.tool_name)) {
        CORVO_LOG_INFO("[handle_stream] Server tool {} only sends msg to frontend, skip local processing",
                       event.tool_name);
        auto sent = co_await emit(step.in.sender, server_tool_message(event));
        if (!sent) co_return fail_with(std::move(sent.error()));
        loop_info.current_plan_items.clear();
        step.buffer.thought.clear();
        step.buffer.reasoning_content.reset();
        co_return read_on();
    }
    const bj::value* extra = event.extra ? &*event.extra : nullptr;
    switch_agent_context(loop_info, event.agent_run_id, event.agent_type,
                         step.display_name_of(event.agent_run_id, event.agent_name), event.agent_id,
                         last_parent(event.parent_agent_run_id), extra, step.buffer);
    const std::string key = event.toolcall_id;
    auto& calls = step.buffer.tool_calls;
    if (!key.empty()) {
        if (event.first_data)
            std::erase_if(calls, [&](const BufferedToolCall& call) { return call.toolcall_id == key; });
        auto found = std::find_if(calls.begin(), calls.end(),
                                  [&](const BufferedToolCall& call) { return call.toolcall_id == key; });
        if (found != calls.end()) {
            found->call.arguments = merge_json_text(found->call.arguments, event.arguments);
        } else {
            BufferedToolCall added{key, event};
            added.call.arguments = merge_json_text("", event.arguments);
            calls.push_back(std::move(added));
            found = calls.end() - 1;
        }
        co_await stream_snapshot(step, found->call.tool_name, found->call.toolcall_id, found->call.arguments);
    }
    std::optional<branding::MbConfig> mask;
    if (step.in.mask_config) {
        auto model = step.in.plan_context.model_info();
        std::string model_name = model ? model->model_name : std::string();
        mask = co_await branding::load_mask_brand_config(*step.in.mask_config, std::move(model_name));
    }
    if (calls.empty()) {
        step.buffer.published_tool_calls.reset();
    } else {
        std::vector<adapter::ToolCallEvent> published;
        published.reserve(calls.size());
        for (const auto& call : calls) {
            adapter::ToolCallEvent copy = call.call;
            if (mask) copy.arguments = context_enricher::apply_brand_mask(copy.arguments, mask->mb_rules);
            published.push_back(std::move(copy));
        }
        step.buffer.published_tool_calls = std::move(published);
    }
    co_await publish_dropping_error(step);
    co_return read_on();
}

void on_revoke(Step& step, const adapter::RevokeEvent& event) {
    const std::string key = event.toolcall_id;
    if (key.empty()) return;
    auto& calls = step.buffer.tool_calls;
    if (calls.empty() || calls.back().toolcall_id != key) return;
    std::erase_if(calls, [&](const BufferedToolCall& call) { return call.toolcall_id == key; });
}

// Creates or updates the agent's plan item of the key among the turn's items and sends it.
asio::awaitable<std::expected<void, TaskExecError>> upsert_agent_plan_item(Step& step, CompactItemUpdate update) {
    auto item = upsert_compact_fake_plan_item(step.in.loop_info.compact_plan_items, std::move(update));
    auto sent = co_await emit(step.in.sender, std::move(item));
    co_return sent;
}

asio::awaitable<Handled> on_compact(Step& step, adapter::CompactEvent event) {
    if (step.counters.first_token_flushed) co_return read_on();
    co_await first_token_snapshot(step,
                                  "compact first token flushed, compact_id=" + event.compact_id +
                                      ", thought=" + cut_text(event.thought) +
                                      ", reasoning=" + cut_optional(event.reasoning_content),
                                  "snapshot finished");
    CompactItemUpdate update{event.compact_id, event.agent_id,          event.agent_name, event.agent_run_id,
                             event.thought,    event.reasoning_content, false};
    auto sent = co_await upsert_agent_plan_item(step, std::move(update));
    if (!sent) co_return fail_with(std::move(sent.error()));
    co_return read_on();
}

// A sub-agent run starts speaking: how it is shown is kept for the turn and the task, and its
// plan items so far take its render mode.
void on_sub_agent_create(Step& step, adapter::SubAgentCreateEvent event) {
    auto& loop_info = step.in.loop_info;
    const std::string& run = event.agent_run_id;
    CORVO_LOG_INFO("SubAgentCreate: agent_run_id={}, agent_type={}", run, event.agent_type);
    switch_agent_context(loop_info, run, event.agent_type, event.agent_display_name, std::nullopt,
                         last_parent(event.parent_agent_run_id), nullptr, step.buffer);
    loop_info.descriptions[run] = event.description;
    if (event.agent_display_name && !event.agent_display_name->empty()) {
        CORVO_LOG_INFO("[SubAgentCreate] display_name={}, agent_run_id={}, setting render_mode=tab",
                       *event.agent_display_name, run);
        loop_info.display_names[run] = *event.agent_display_name;
    }
    if (event.render_mode) {
        CORVO_LOG_INFO("[SubAgentCreate] explicit render_mode={}, agent_run_id={}", *event.render_mode, run);
        loop_info.render_modes[run] = *event.render_mode;
    }
    const auto mode = loop_info.render_modes.find(run);
    CORVO_LOG_INFO("[SubAgentCreate] final render_mode_mapping for agent_run_id={}: {}, items_count={}", run,
                   mode == loop_info.render_modes.end() ? std::string("None") : "Some(" + mode->second + ")",
                   loop_info.current_plan_items.size());
    if (mode != loop_info.render_modes.end()) {
        auto& items = loop_info.current_plan_items;
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto& item = items[i].plan_item;
            if (!item || item->agent_run_id != run) continue;
            CORVO_LOG_INFO("[SubAgentCreate] backfill item[{}] render_mode={} for agent_run_id={}", i, mode->second, run);
            item->render_mode = mode->second;
        }
    }
    if (step.in.task) step.in.task->merge_agent_display_info(loop_info.display_names, loop_info.render_modes);
}

// The statuses of agent runs: each plan item of a run whose status changed goes to the IDE again.
asio::awaitable<void> on_agent_status(Step& step, adapter::AgentStatusEvent event) {
    auto& loop_info = step.in.loop_info;
    CORVO_LOG_INFO("[AgentStatus] received: {} agents", event.agents.size());
    for (const auto& agent : event.agents) loop_info.agent_statuses[agent.agent_run_id] = agent.status;
    std::vector<chat::MessageInfo> changed;
    for (auto& info : loop_info.current_plan_items) {
        auto& item = info.plan_item;
        if (!item || !item->agent_run_id) continue;
        const auto status = loop_info.agent_statuses.find(*item->agent_run_id);
        if (status == loop_info.agent_statuses.end() || item->agent_status == status->second) continue;
        item->agent_status = status->second;
        changed.push_back(info);
    }
    for (auto& info : changed) {
        auto sent = co_await emit(step.in.sender, std::move(info));
        if (!sent) CORVO_LOG_DEBUG("[AgentStatus] status update not sent: {}", task::debug_text(sent.error()));
    }
}

asio::awaitable<Handled> on_history(Step& step, adapter::HistoryEvent event) {
    if (step.in.chat_context) co_await step.in.chat_context->wait_for_model_config();
    auto model = step.in.chat_context ? step.in.chat_context->get_model_info() : nullptr;
    HistoryEventInputs inputs{step.in.services.history,
                              step.in.task,
                              step.in.chat_context,
                              step.in.mask_config,
                              model ? model->model_name : std::string(),
                              step.in.loop_info.turn_history_id,
                              step.in.services.append_server_history_id,
                              step.in.services.agent_runs};
    auto handled = co_await handle_history_event(std::move(inputs), std::move(event));
    if (!handled) co_return fail_with(std::move(handled.error()));
    co_return read_on();
}

void on_generate_summary(Step& step, adapter::GenerateSummaryEvent event) {
    const auto& services = step.in.services;
    if (!services.background || !services.client || !step.in.chat_context) {
        CORVO_LOG_WARN("[SimplePlanService] No summary service: summary of {} not asked for", event.history_id);
        return;
    }
    AsyncSummaryInputs inputs{step.in.plan_context.chat_session_id,
                              step.in.task ? step.in.task->server_task_id() : std::string(),
                              std::move(event.agent_run_id),
                              std::move(event.history_id),
                              step.in.task ? step.in.task->tunnel_id() : std::nullopt,
                              services.history,
                              step.in.chat_context,
                              services.client(step.in.chat_context->agent_context())};
    spawn_async_summarize(*services.background, std::move(inputs));
}

// Automatic mode: whether the loop goes on by itself after a step with tool calls.
bool automatic_mode(const Step& step) {
    using agent_v3::AgentType;
    const auto type = step.in.chat_context->agent_type();
    if (type == AgentType::dsl_agent) return false;
    if (type == AgentType::vond_coder) {
        // Its calls run one after another, and the loop goes on by itself, when the model turns
        // parallel agents off.
        auto model = step.in.plan_context.model_info();
        return model && model->extra_config && model->extra_config->v3_parallel_agents_disabled.value_or(false);
    }
    return true;
}

bool continues(const Step& step, const std::vector<PlanItem>& new_items) {
    auto candidates = non_terminal_plan_items(new_items);
    if (automatic_mode(step)) return !candidates.empty();
    // Calls that run side by side: the server's own calls keep the turn going, and so does a
    // result no job committed, which only the next commit brings to the server.
    const auto& committed = step.in.loop_info.tool_state->committed_in_background;
    return std::any_of(candidates.begin(), candidates.end(), [&committed](const PlanItem& item) {
        return item.tool_call.tool_name == "no_need_execute" || !committed.contains(item.tool_call.toolcall_id);
    });
}

// The analytics of the finished model request.
void report_model_success(const Step& step) {
    auto model = step.in.plan_context.model_info();
    if (!model || !step.in.chat_context) return;
    auto provider = step.in.chat_context->agent_provider();
    const auto agent = model_call_agent_of(provider.get(), step.in.chat_context->agent_type());
    const auto& context = step.in.plan_context.agent();
    auto params = model::build_code_comp_success_params(
        *model, context.chat_session_id.value_or(""), step.in.task ? step.in.task->message_id() : std::string(),
        agent, model::ModelUsageKind::chat_completion, std::chrono::milliseconds(step.counters.request_duration_ms));
    const telemetry::QuenbyRequestContext request{context.user_info, context.common_params};
    telemetry::quenby_report_code_comp_success(request, params);
}

// The failed step's current plan item, while its tool call has no result yet, ends failed with the
// step's error as its result: among the task's plan items, and shown to the IDE, whose copy the
// turn keeps. Never fails: a closed channel is only logged.
asio::awaitable<void> record_failed_step(Step& step, TaskExecError error) {
    auto& loop_info = step.in.loop_info;
    const std::size_t index = loop_info.current_plan_item_index;
    if (index >= loop_info.current_plan_items.size()) co_return;
    chat::MessageInfo info = loop_info.current_plan_items[index];
    if (!info.plan_item) co_return;
    auto& call = info.plan_item->tool_call_info;
    if (call.name.empty() || !call.result.is_null()) co_return;
    const std::string message = task::display_text(error);
    call.result =
        toolcall::toolcall_result_json(toolcall::make_toolcall_result(toolcall::ToolcallStatus::failed, message));
    for (auto& item : *loop_info.plan_items) {
        if (call.id.empty() || item.tool_call.toolcall_id != call.id) continue;
        item.tool_call.status = ToolStatus::Failed;
        item.tool_call.tool_result = bj::serialize(call.result);
    }
    loop_info.current_plan_items[index] = info;
    auto sent = co_await emit(step.in.sender, std::move(info));
    if (!sent) CORVO_LOG_WARN("[record_failed_step] failed plan item not sent: {}", task::display_text(sent.error()));
}

// After a failed turn completion or error event, before the step ends.
asio::awaitable<void> settle_failed_step(Step& step, TaskExecError error) {
    co_await record_failed_step(step, std::move(error));
    if (step.in.task) step.in.task->mark_step_failed();
}

asio::awaitable<Handled> on_turn_completion(Step& step, adapter::TurnCompletionEvent event) {
    auto& loop_info = step.in.loop_info;
    auto& c = step.counters;
    loop_info.agent_run_id = event.agent_run_id;
    c.total_duration_ms = c.first_content_time == 0 ? 0 : since(c.first_content_time);
    const std::uint32_t tokens = c.last_completion_tokens + c.last_reasoning_tokens;
    c.ms_per_output_token = tokens == 0 ? 0.0 : static_cast<double>(c.output_duration_ms) / tokens;
    c.tool_call_count = loop_info.native_function_call
                            ? (step.buffer.published_tool_calls ? step.buffer.published_tool_calls->size() : 0)
                            : 1;
    telemetry::PlanFinalTokenDrelmMetrics metrics;
    metrics.tool_calls_count = c.tool_call_count;
    metrics.final_output_duration = c.output_duration_ms;
    metrics.done_duration = c.total_duration_ms;
    metrics.request_duration = c.request_duration_ms;
    metrics.token_output_rate = c.ms_per_output_token;
    metrics.real_output_token = c.last_completion_tokens;
    metrics.real_reason_token = c.last_reasoning_tokens;
    telemetry::end_drelm_event_with_metrics(step.in.timer, step.drelm_context(),
                                            telemetry::DrelmName::task_plan_final_token, loop_info.monitoring,
                                            metrics);
    CORVO_LOG_INFO("plan final token cost: {}ms", step.elapsed_ms());
    report_model_success(step);

    auto published = co_await publish_response(step, true);
    if (!published) {
        CORVO_LOG_ERROR("failed to handle plan response: {}", task::debug_text(published.error()));
        co_await settle_failed_step(step, published.error());
        co_return fail_with(std::move(published.error()));
    }
    std::vector<PlanItem> new_items;
    if (loop_info.plan_items->size() > c.plan_item_start_index)
        new_items.assign(loop_info.plan_items->begin() + static_cast<std::ptrdiff_t>(c.plan_item_start_index),
                         loop_info.plan_items->end());
    std::vector<std::string> names;
    for (const auto& item : new_items) names.push_back(item.tool_call.tool_name);
    telemetry::set_plan_toolcalls(loop_info.monitoring, names);

    PlanItemGeneratedResult result;
    result.need_force_stop = *published;
    if (loop_info.obtained_context) {
        result.need_continue = true;
    } else if (event.task_completion) {
        result.task_completion = true;
    } else {
        result.need_continue = continues(step, new_items);
    }
    co_return end_with(result);
}

asio::awaitable<Handled> on_error(Step& step, adapter::ErrorEvent event) {
    CORVO_LOG_INFO("enter error_handler");
    TaskExecError failure;
    if (auto classified = classify_server_error(event)) {
        failure = std::move(*classified);
    } else {
        CORVO_LOG_INFO("enter handle_exceed_output_limit_response");
        auto& loop_info = step.in.loop_info;
        telemetry::LLMOutputExceedLimitParams params;
        auto model = step.in.plan_context.model_info();
        params.model_name = model ? model->model_name : std::string();
        const auto& items = loop_info.current_plan_items;
        if (loop_info.current_plan_item_index < items.size() && items[loop_info.current_plan_item_index].plan_item)
            params.toolcall_name = items[loop_info.current_plan_item_index].plan_item->tool_call_info.name;
        params.session_id = step.in.plan_context.agent().connect_session_id;
        params.shallow_memento_type = loop_info.shallow_memento_type;
        telemetry::DrelmEvent exceed_timer;
        telemetry::end_drelm_event(std::move(exceed_timer), step.drelm_context(),
                                   telemetry::DrelmName::task_plan_llm_output_exceed_limit, params);
        // No tool of this build may go on after its output hit the limit.
        failure = TaskExecError::remote(987, event.message, event.extra);
    }
    co_await settle_failed_step(step, failure);
    CORVO_LOG_ERROR("plan llm error: {}", task::debug_text(failure));
    co_return fail_with(std::move(failure));
}

asio::awaitable<Handled> on_content_security(Step& step, adapter::ContentFilterEvent event) {
    const char* point = event.execute_point == adapter::ContentSecurityExecutePoint::Pre ? "Pre" : "Post";
    if (event.action_type == adapter::ContentSecurityAction::Block) {
        CORVO_LOG_WARN("Content security blocked: rule_id={}, rule_name={}, execute_point={}", event.hit_rule_id,
                       event.hit_rule_name, point);
        co_return fail_with(
            TaskExecError::content_blocked(event.hit_rule_name, "Content blocked by rule: " + event.hit_rule_name));
    }
    if (step.desensitize_warned) co_return read_on();
    step.desensitize_warned = true;
    CORVO_LOG_WARN("Content security desensitized: rule_id={}, rule_name={}, execute_point={}", event.hit_rule_id,
                   event.hit_rule_name, point);
    chat::LLMContentFilterWarningEvent warning;
    warning.hit_rule_id = event.hit_rule_id;
    warning.hit_rule_name = event.hit_rule_name;
    warning.action_type = chat_turn::ContentFilterActionType::Desensitize;
    warning.execute_point = event.execute_point == adapter::ContentSecurityExecutePoint::Pre
                                ? chat_turn::ContentFilterExecutePoint::Pre
                                : chat_turn::ContentFilterExecutePoint::Post;
    co_await step.in.chat_context->content_filter_warning(std::move(warning));
    co_return read_on();
}

asio::awaitable<Handled> on_token_usage(Step& step, adapter::TokenUsageEvent event) {
    chat_turn::TokenUsageEvent usage;
    usage.name = event.name;
    usage.prompt_tokens = event.prompt_tokens;
    usage.completion_tokens = event.completion_tokens;
    usage.total_tokens = event.total_tokens;
    usage.reasoning_tokens = event.reasoning_tokens;
    usage.cache_creation_input_tokens = event.cache_creation_input_tokens;
    usage.cache_read_input_tokens = event.cache_read_input_tokens;
    usage.prompt_tokens_total = event.prompt_tokens_total;
    usage.completion_tokens_total = event.completion_tokens_total;
    co_await step.in.chat_context->token_usage(std::move(usage));
    step.counters.last_completion_tokens = event.completion_tokens;
    step.counters.last_reasoning_tokens = event.reasoning_tokens.value_or(0);
    co_return read_on();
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

// Rewrites the agent's cache folder from the event, then its MCP groups, which the event's
// handling has just removed with the rest of the folder.
asio::awaitable<Handled> on_tool_cache_data(Step& step, adapter::ToolCacheDataEvent event) {
    std::string groups = "[";
    for (std::size_t i = 0; i < event.groups.size(); ++i) {
        if (i > 0) groups += ", ";
        groups += "\"" + event.groups[i].group_name + "\"";
    }
    groups += "]";
    CORVO_LOG_INFO("[ToolCacheData] Received for agent_id={}, groups={}", event.agent_id, groups);
    const auto& folders = step.in.plan_context.agent().workspace_folders;
    const auto& cache = step.in.services.tool_cache;
    if (!folders || !cache) co_return read_on();
    auto model = step.in.plan_context.model_info();
    std::string key = model ? tool_cache_memory_key(*model) : std::string();
    std::string agent_id = event.agent_id;
    co_await cache->handle_tool_cache_data_event(*folders, agent_id, std::move(key), std::move(event));

    std::optional<std::vector<adapter::McpInfo>> servers;
    if (step.in.task) {
        auto map = step.in.task->agent_mcp_map();
        if (auto found = map.find(agent_id); found != map.end())
            servers = std::move(found->second);
        else
            servers = step.in.task->read_all_mcp_servers();
    }
    if (!servers) co_return read_on();
    auto rewrite = [folders = *folders, agent_id, servers = std::move(*servers)] {
        auto base = get_tool_cache_base_dir(folders);
        if (!base) return false;
        auto agent_folder = agent_cache_dir(*base, agent_id, "handle_tool_cache_data_event");
        if (!agent_folder) return false;
        write_tool_group_files(*agent_folder, servers);
        return true;
    };
    co_await base::run_blocking(std::move(rewrite));
    co_return read_on();
}

// What a context source reads about the turn: its context, agent, memory kind and model.
bj::value context_obtainer_input(const chat::ChatContextEntity& chat_context) {
    memory::CoreMemoryObtainRequest request;
    request.agent_context = chat_context.agent_context();
    request.agent_type = chat_context.agent_type();
    request.core_memory_type = chat_context.cmt();
    request.decouple_enabled = chat_context.is_model_decoupling_enabled();
    if (auto model = chat_context.get_model_info()) request.model_info = *model;
    return json::encode(request);
}

asio::awaitable<Handled> on_obtain_context(Step& step, adapter::ObtainContextEvent event) {
    CORVO_LOG_INFO("[ObtainContext] ObtainContext: {}", fmt::join(event.contexts, ", "));
    if (!step.in.context_obtainer)
        co_return fail_with(TaskExecError::agent(fmt::format("no context sources for {}", fmt::join(event.contexts, ", "))));
    bj::value input = context_obtainer_input(*step.in.chat_context);
    auto obtained = co_await step.in.context_obtainer->obtain_context(std::move(event.contexts), std::move(input));
    CORVO_LOG_DEBUG("[ObtainContext] ObtainContext to loop_info.obtained_context: {} contexts", obtained.size());
    step.in.loop_info.obtained_context = std::move(obtained);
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

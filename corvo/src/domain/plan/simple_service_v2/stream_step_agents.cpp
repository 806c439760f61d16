// The stream events of the agents of a step of the server-driven loop: compaction, sub-agents'
// creation and status, their history, and summaries.
#include "domain/plan/simple_service_v2/stream_step.hpp"

#include "domain/plan/simple_service_v2/stream_bookkeeping.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/log.hpp"

namespace corvo::plan::stream_step {

namespace asio = boost::asio;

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
    inputs.mask_config = step.in.mask_config;
    if (auto model = step.in.chat_context->get_model_info()) inputs.config_name = model->config_name;
    spawn_async_summarize(*services.background, std::move(inputs));
}

}  // namespace corvo::plan::stream_step

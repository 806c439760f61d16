#include "domain/adapter/cloud_agent.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/agent/builtin_agents.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/context_enricher/context_enricher.hpp"
#include "domain/dynamic_config/mb_config_source.hpp"
#include "domain/memory/chat_memory/chat_memory_gates.hpp"
#include "domain/plan/plan_features.hpp"
#include "domain/plan/simple_service_v2/model_config_event.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/dsl_agent_logs.hpp"
#include "domain/plan/simple_service_v2/in_span.hpp"
#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/plan/simple_service_v2/toolcall_commit.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/plan/toolcall_logger/toolcall_logger.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <utility>
#include <variant>

namespace corvo::plan {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using agent_v3::AgentType;
using task::TaskExecError;

namespace {

bool runs_on_v3(AgentType type) {
    auto version = agent::get_cloud_agent_version(type);
    return version && *version == agent::CloudAgentVersion::v3;
}

asio::awaitable<void> stop_signal(base::CancellationToken token) { co_await token.cancelled(); }

}  // namespace

std::string debug_form(const AgentInboxPollingResult& result) {
    return std::string("AgentInboxPollingResult { agent_still_idle: ") + (result.agent_still_idle ? "true" : "false") +
           ", agent_awakened: " + (result.agent_awakened ? "true" : "false") + " }";
}

asio::awaitable<std::expected<PlanItemGeneratedResult, TaskExecError>> handle_plan_response(
    PlanContext& plan_context, chat::SharedChatContextEntity chat_context, StreamLoopInfo& loop_info,
    TurnMessageSender sender, adapter::LLMEventStream stream, SharedTaskEntity task) {
    auto service = task->plan_service();
    // The stream's texts and history records follow the request's own brand masking.
    auto mask_config = std::make_shared<dynamic_config::DynamicMbConfigSource>(plan_context.agent());
    StreamStepInputs inputs{plan_context,           std::move(chat_context), loop_info, std::move(sender),
                            std::move(task),        telemetry::DrelmEvent(), std::move(mask_config), nullptr,
                            service ? service->context_obtainer() : nullptr,
                            service ? service->stream_services() : StreamStepServices{}};
    auto handled = co_await handle_stream(std::move(inputs), *stream);
    co_return handled;
}

bool is_compact_command(std::string_view user_text) { return user_text.starts_with(compact_command); }

namespace {

asio::awaitable<std::expected<PlanItemGeneratedResult, TaskExecError>> resume_and_handle(
    SimplePlanService& service, PlanContext& plan_context, chat::SharedChatContextEntity chat_context,
    StreamLoopInfo& loop_info, TurnMessageSender sender, SharedTaskEntity task, adapter::ResumeAgentTaskRequest request) {
    const bool dsl = chat_context->agent_type() == AgentType::dsl_agent;
    http::HTTPClient client = service.agent_client(chat_context->agent_context());
    auto stream = adapter::resume_agent_task(client, std::move(request), task->tunnel_id(),
                                             chat_context->child_cancellation_token(), dsl);
    auto handled =
        co_await handle_plan_response(plan_context, chat_context, loop_info, std::move(sender), std::move(stream), task);
    co_return handled;
}

std::string optional_bool_debug(const std::optional<bool>& value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

// The chat memory of a resume as one JSON object under "chat_memory_context"; none when the
// memory files hold nothing.
asio::awaitable<std::optional<boost::json::object>> chat_memory_extra(SimplePlanService& service,
                                                                      chat::SharedChatContextEntity chat_context) {
    auto model = chat_context->get_model_info();
    std::string config_name = model ? model->config_name : std::string();
    auto loaded = co_await service.load_chat_memory(chat_context->agent_context(), std::move(config_name));
    if (!loaded) co_return std::nullopt;
    boost::json::object extra;
    extra["chat_memory_context"] = std::move(*loaded);
    co_return extra;
}

}  // namespace

TaskExecError content_filter_error(const context_enricher::ContentFilterError& error) {
    return TaskExecError::remote(4410, context_enricher::content_filter_message(error));
}

asio::awaitable<std::expected<context::CloudAgentRenderContext, TaskExecError>> new_generation_render_context(
    const SimplePlanService* service, PlanContext plan_context, chat::SharedChatContextEntity chat_context,
    std::optional<prompt_render::PlanPromptContext> prompt_variables, bool compact,
    std::optional<bool> enable_chat_memory_user_config,
    bool enable_chat_memory_with_history) {
    // The turn preparation renders the inputs; a step it did not prepare renders from the defaults.
    if (!prompt_variables) prompt_variables.emplace();
    prompt_render::PlanPromptVariables filled = prompt_render::fill_plan_prompt_variables(
        std::move(*prompt_variables), plan_context.agent(), chat_context->agent_type());
    auto converted =
        context_enricher::render_variables_to_json(context_enricher::render_variables_from_map(filled.variables));
    if (!converted) co_return std::unexpected(TaskExecError::remote(1000000, converted.error()));
    const auto* services = service->enricher_services();
    if (!services) {
        context::CloudAgentRenderContext plain;
        plain.variables = std::move(*converted);
        co_return plain;
    }
    context_enricher::PlanContext enricher_plan;
    enricher_plan.chat_context_entity = chat_context;
    enricher_plan.chat_session_id = plan_context.chat_session_id;
    enricher_plan.user_message_id = plan_context.user_message_id;
    enricher_plan.agent_context = plan_context.agent_context;
    enricher_plan.is_in_plan_mode = plan_context.is_in_plan_mode;
    if (plan_context.render_variables) {
        auto variables = std::make_shared<context_enricher::VariablesMap>();
        for (const auto& [key, value] : *plan_context.render_variables)
            if (value.is_string()) (*variables)[std::string(key)] = std::string(value.get_string());
        enricher_plan.render_variables = std::move(variables);
    }
    enricher_plan.current_model_info = plan_context.model_info();
    // The user's own text is checked with the rest of the step's content, as "input".
    if (std::string text = user_message_text(chat_context->original_request()); !text.empty())
        filled.variables.try_emplace("input", std::move(text));
    context_enricher::PlanStepInput input{std::move(filled.render_context), std::move(filled.variables)};
    context_enricher::EnrichOptions options;
    options.not_compact_command = !compact;
    options.enable_chat_memory_user_config = enable_chat_memory_user_config.value_or(false);
    options.enable_chat_memory_with_history = enable_chat_memory_with_history;
    // Brand masking follows the request's own dynamic configuration unless a source is given.
    context_enricher::EnricherServices step_services = *services;
    if (!step_services.mask_config)
        step_services.mask_config = std::make_shared<dynamic_config::DynamicMbConfigSource>(plan_context.agent());
    auto enriched = co_await context_enricher::enrich_render_context(std::move(step_services), std::move(chat_context),
                                                                     std::move(enricher_plan), std::move(input),
                                                                     std::move(options));
    if (!enriched) co_return std::unexpected(content_filter_error(enriched.error()));
    CORVO_LOG_INFO("enrich render context done");
    context::CloudAgentRenderContext out;
    boost::json::object references = context_enricher::cloud_agent_render_context_json(*enriched);
    references.erase("variables");
    out.variables = std::move(enriched->variables);
    out.references = std::move(references);
    co_return out;
}

asio::awaitable<std::expected<PlanItemGeneratedResult, TaskExecError>> run_plan_item(
    SimplePlanService& service, PlanContext& plan_context, chat::SharedChatContextEntity chat_context,
    StreamLoopInfo& loop_info, TurnMessageSender sender, SharedTaskEntity task) {
    // Whether chat memory takes part in this step.
    std::optional<model::ApplicationConfig> application_config;
    if (auto model = plan_context.model_info()) application_config = model->application_config;
    const auto chat_memory = co_await service.chat_memory_switches(
        std::move(application_config), plan_context.agent(), chat_memory_upgrade_allowed(chat_context->chat_kind()));
    CORVO_LOG_INFO("[run_plan_item] caller=simple_service_v2::call_server_generate_plan_item, "
                   "enable_chat_memory_user_config={}, enable_chat_memory_with_history={}",
                   optional_bool_debug(chat_memory.user_config), chat_memory.with_history ? "true" : "false");
    const bool chat_memory_applies = chat_memory.user_config.value_or(false);

    if (auto pending = std::exchange(loop_info.pending_resume, std::nullopt)) {
        task->set_server_task_id(pending->task_id);
        adapter::ResumeAgentTaskRequest request;
        request.task_id = std::move(pending->task_id);
        request.agent_run_id = std::move(pending->agent_run_id);
        request.last_history_id = std::move(pending->last_history_id);
        if (chat_memory_applies) {
            if (auto extra = co_await chat_memory_extra(service, chat_context))
                request.extra_context = boost::json::value(std::move(*extra));
        }
        auto handled = co_await resume_and_handle(service, plan_context, chat_context, loop_info, sender, task,
                                                  std::move(request));
        co_return handled;
    }
    if (loop_info.obtained_context) {
        CORVO_LOG_INFO("[SimplePlanServiceImpl] Context obtained, should resume!");
        boost::json::object extra;
        for (const auto& [name, value] : *loop_info.obtained_context) extra[name] = value;
        if (chat_memory_applies) {
            if (auto memory = co_await chat_memory_extra(service, chat_context))
                for (auto& [key, value] : *memory) extra[key] = std::move(value);
        }
        adapter::ResumeAgentTaskRequest request;
        request.task_id = task->server_task_id();
        request.agent_run_id = loop_info.agent_run_id.value_or("");
        request.extra_context = boost::json::value(std::move(extra));
        // Cleared before the stream is read: the server may ask again in it, for the step after.
        loop_info.obtained_context.reset();
        auto handled = co_await resume_and_handle(service, plan_context, chat_context, loop_info, sender, task,
                                                  std::move(request));
        co_return handled;
    }
    if (loop_info.tool_state->commit_pending && loop_info.missing_history_ids.empty()) {
        // The last response's results go back to the agent server, whose answer continues the turn.
        ExtraContextInputs extra_inputs;
        const auto& items = *loop_info.plan_items;
        extra_inputs.plan_items = items;
        extra_inputs.agent_run_id = loop_info.agent_run_id;
        extra_inputs.task = task;
        extra_inputs.chat_context = chat_context;
        extra_inputs.plan_context = &plan_context;
        if (auto input = chat_context->gen_task_context()) extra_inputs.history_message_ids = input->history_message_ids;
        extra_inputs.file_action_start = loop_info.tool_state->commit_start;
        extra_inputs.is_main_agent = is_main_agent_run(*task, loop_info.agent_run_id);
        auto extra = co_await build_extra_context(std::move(extra_inputs), service.extra_context_sources());
        if (!extra) co_return std::unexpected(std::move(extra.error()));
        CommitInputs commit{plan_context, chat_context, task, service.tool_services(), *loop_info.tool_state,
                            items, nullptr, std::move(*extra)};
        auto stream = co_await submit_toolcall_result(std::move(commit));
        auto handled =
            co_await handle_plan_response(plan_context, chat_context, loop_info, sender, std::move(stream), task);
        co_return handled;
    }
    TurnStepRequest request;
    request.user_input_id = plan_context.user_message_id;
    request.message_id = task->message_id();
    // The ids the agent server reported missing go with this request, once.
    request.missing_history_ids = std::exchange(loop_info.missing_history_ids, {});
    const bool compact = is_compact_command(user_message_text(chat_context->original_request()));
    auto render_context = co_await new_generation_render_context(&service, plan_context, chat_context,
                                                                 loop_info.prompt_variables, compact,
                                                                 chat_memory.user_config, chat_memory.with_history);
    if (!render_context) co_return std::unexpected(std::move(render_context.error()));
    request.render_context = std::move(*render_context);
    OpenedStream opened;
    if (compact)
        opened = co_await in_span("start_micro_compact",
                                  service.start_micro_compact(plan_context, chat_context, std::move(request), task));
    else
        opened = co_await in_span("start_agent_gen_plan",
                                  service.start_agent_gen_plan(plan_context, chat_context, std::move(request), task));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto handled =
        co_await handle_plan_response(plan_context, chat_context, loop_info, sender, std::move(*opened), task);
    co_return handled;
}

asio::awaitable<OpenedStream> SimplePlanService::start_micro_compact(PlanContext, chat::SharedChatContextEntity,
                                                                     TurnStepRequest, SharedTaskEntity) {
    co_return std::unexpected(TaskExecError::remote(1000000, "this plan service compacts no history"));
}

asio::awaitable<std::expected<PlanItemGeneratedResult, TaskExecError>> call_server_generate_plan_item(
    SimplePlanService& service, PlanContext& plan_context, chat::SharedChatContextEntity chat_context,
    StreamLoopInfo& loop_info, TurnMessageSender sender, SharedTaskEntity task) {
    auto step = co_await in_span("call_server_generate_plan_item",
                                 run_plan_item(service, plan_context, std::move(chat_context), loop_info,
                                               std::move(sender), std::move(task)));
    co_return step;
}

asio::awaitable<LoopResult> inner_start_loop(SimplePlanService& service, history_v2::HistoryV2Service* history,
                                             PlanContext plan_context, chat::SharedChatContextEntity chat_context,
                                             TurnMessageSender sender, SharedTaskEntity task) {
    StreamLoopInfo loop_info;
    if (plan_context.agent().is_evaluation.value_or(false))
        loop_info.tool_state->log = ToolcallLogger::open(plan_context.chat_session_id, plan_context.user_message_id);
    auto done = co_await inner_start_loop(service, history, std::move(plan_context), std::move(chat_context),
                                          std::move(sender), std::move(task), std::move(loop_info));
    co_return done;
}

asio::awaitable<LoopResult> inner_start_loop(SimplePlanService& service, history_v2::HistoryV2Service* history,
                                             PlanContext plan_context, chat::SharedChatContextEntity chat_context,
                                             TurnMessageSender sender, SharedTaskEntity task,
                                             StreamLoopInfo loop_info) {
    const AgentType agent_type = chat_context->agent_type();
    for (std::uint32_t step = 0;; ++step) {
        CORVO_LOG_DEBUG("[SimpleStartLoop::inner_start_loop] begin loop {}", step);
        auto outcome =
            co_await call_server_generate_plan_item(service, plan_context, chat_context, loop_info, sender, task);
        if (outcome) {
            if (outcome->need_continue && !outcome->need_force_stop) continue;
            if (outcome->task_completion || outcome->need_force_stop) {
                auto sent = co_await send_task_completion(sender);
                if (!sent) co_return std::unexpected(std::move(sent.error()));
            }
            co_return LoopResult{};
        }
        TaskExecError failure = std::move(outcome.error());
        if (history && !runs_on_v3(agent_type)) {
            chat::AgentContext agent_context = plan_context.agent();
            (void)co_await history->save_exception_message(std::move(agent_context), chat_context, task->message_id(),
                                                           task->user_message_id(),
                                                           history_v2::ExceptionKind::RequestFailed, true,
                                                           std::nullopt);
        }
        auto sent = co_await send_task_completion(sender);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return std::unexpected(std::move(failure));
    }
}

asio::awaitable<LoopResult> stoppable_start_loop(PlanContext plan_context, chat::SharedChatContextEntity chat_context,
                                                 TurnMessageSender sender, SharedTaskEntity task,
                                                 std::shared_ptr<history_v2::HistoryV2Service> history,
                                                 std::optional<base::CancellationToken> stop) {
    auto service = task->plan_service();
    if (!service) co_return std::unexpected(TaskExecError::system("task without plan service"));
    if (stop) {
        auto loop = service->start_loop(plan_context, chat_context, sender, task);
        auto raced = co_await (std::move(loop) || stop_signal(*stop));
        if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    }
    // The user stopped the run (or nothing can tell a stop, which ends it at once).
    if (!task->compare_and_set_state(0, 1)) co_return std::unexpected(TaskExecError::user_stopped());
    if (!runs_on_v3(chat_context->agent_type()) && history) {
        chat::AgentContext agent_context = plan_context.agent();
        (void)co_await history->save_exception_message(std::move(agent_context), chat_context, task->message_id(),
                                                       task->user_message_id(), history_v2::ExceptionKind::UserStopped,
                                                       true, task->agent_run_id());
    }
    co_await service->interrupt_task(chat_context, task);
    co_await service->notify_turn_history_change(chat_context, task);
    co_return std::unexpected(TaskExecError::user_stopped());
}

}  // namespace corvo::plan

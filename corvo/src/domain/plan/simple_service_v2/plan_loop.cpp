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
#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/plan/simple_service_v2/toolcall_commit.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/plan/toolcall_logger/toolcall_logger.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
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

template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}

// Runs `work` inside the span `name`: the spans it opens, on whichever thread it resumes, are its
// children.
template <class T>
asio::awaitable<T> in_span(std::string name, asio::awaitable<T> work) {
    base::Span span(name);
    std::optional<T> out;
    co_await base::in_trace(span, keep_result(std::move(work), out));
    co_return std::move(*out);
}

}  // namespace

std::string debug_form(const AgentInboxPollingResult& result) {
    return std::string("AgentInboxPollingResult { agent_still_idle: ") + (result.agent_still_idle ? "true" : "false") +
           ", agent_awakened: " + (result.agent_awakened ? "true" : "false") + " }";
}

asio::awaitable<std::expected<PlanItemGeneratedResult, TaskExecError>> handle_plan_response(
    PlanContext& plan_context, chat::SharedChatContextEntity chat_context, StreamLoopInfo& loop_info,
    TurnMessageSender sender, adapter::LLMEventStream stream, SharedTaskEntity task) {
    auto service = task->plan_service();
    StreamStepInputs inputs{plan_context,           std::move(chat_context), loop_info, std::move(sender),
                            std::move(task),        telemetry::DrelmEvent(), nullptr,   nullptr,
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

    if (auto pending = task->take_pending_resume()) {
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

// ---- the service ----

SimplePlanServiceImpl::SimplePlanServiceImpl(std::shared_ptr<agent::AgentService> agents,
                                             std::shared_ptr<history_v2::HistoryV2Service> history,
                                             SimplePlanServiceHooks hooks)
    : agents_(std::move(agents)),
      history_(std::move(history)),
      hooks_(std::move(hooks)),
      dsl_agent_logs_(std::make_shared<DslAgentLogSlots>()) {}

asio::awaitable<std::vector<std::string>> SimplePlanService::session_history_ids(chat::AgentContext, std::string) {
    co_return std::vector<std::string>();
}

asio::awaitable<std::vector<std::string>> SimplePlanServiceImpl::session_history_ids(chat::AgentContext context,
                                                                                     std::string session_id) {
    if (!hooks_.history_ids) co_return std::vector<std::string>();
    auto ids = co_await hooks_.history_ids(std::move(context), std::move(session_id));
    co_return ids;
}

http::HTTPClient SimplePlanServiceImpl::agent_client(const chat::AgentContext& context) const {
    if (hooks_.client) return hooks_.client(context);
    return adapter::new_gateway_client(context);
}

namespace {

// One active run of a resumed server task: it goes on from the last server history of its newest
// assistant answer, when it has one.
asio::awaitable<LoopResult> resume_one_run(SimplePlanService& service, history_v2::HistoryV2Service* history,
                                           PlanContext plan_context, chat::SharedChatContextEntity chat_context,
                                           TurnMessageSender sender, SharedTaskEntity task,
                                           std::string server_task_id, std::string run_id) {
    std::optional<std::string> last_history_id;
    bool found = false;
    if (history) {
        std::vector<std::string> message_ids;
        if (auto input = chat_context->gen_task_context()) message_ids = input->history_message_ids;
        // The turn's records are kept under its answer (the user's input) and under its user
        // message (the server's history items).
        message_ids.push_back(task->message_id());
        if (!task->user_message_id().empty() && task->user_message_id() != task->message_id())
            message_ids.push_back(task->user_message_id());
        history_v2::HistoryReadScope scope(history_v2::AgentRunScope{run_id});
        auto entries = co_await history->get_history_messages_by_message_ids(plan_context.agent(), chat_context,
                                                                             std::move(message_ids), std::nullopt,
                                                                             std::move(scope));
        if (!entries) co_return std::unexpected(std::move(entries.error()));
        for (auto it = entries->rbegin(); it != entries->rend() && !found; ++it) {
            const auto& raw = it->messages.raw_messages;
            if (std::none_of(raw.begin(), raw.end(), [](const auto& m) { return m.role == "assistant"; })) continue;
            found = true;
            std::vector<std::string> client_ids{it->history_v2_id};
            auto server_ids = co_await history->client_mapping_to_server_history_ids(std::move(client_ids));
            if (!server_ids) co_return std::unexpected(std::move(server_ids.error()));
            if (!server_ids->empty()) last_history_id = server_ids->back();
        }
    }
    if (found) task->set_pending_resume(PendingResume{std::move(server_task_id), std::move(run_id), std::move(last_history_id)});
    auto done = co_await inner_do_create_cloud_agent_task(std::move(chat_context), service, plan_context,
                                                          std::move(sender), std::move(task));
    co_return done;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> SimplePlanService::ensure_model_relay(chat::AgentContext) {
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> SimplePlanServiceImpl::ensure_model_relay(
    chat::AgentContext context) {
    if (!hooks_.ensure_model_relay) co_return std::expected<void, std::string>{};
    auto ready = co_await hooks_.ensure_model_relay(std::move(context));
    co_return ready;
}

asio::awaitable<LoopResult> SimplePlanServiceImpl::do_create_cloud_agent_task(PlanContext plan_context,
                                                                              chat::SharedChatContextEntity chat_context,
                                                                              TurnMessageSender sender,
                                                                              SharedTaskEntity task) {
    auto done = co_await in_span("do_create_cloud_agent_task",
                                 create_cloud_agent_task(std::move(plan_context), std::move(chat_context),
                                                         std::move(sender), std::move(task)));
    co_return done;
}

asio::awaitable<LoopResult> SimplePlanServiceImpl::create_cloud_agent_task(PlanContext plan_context,
                                                                           chat::SharedChatContextEntity chat_context,
                                                                           TurnMessageSender sender,
                                                                           SharedTaskEntity task) {
    CORVO_LOG_INFO("[SimplePlanServiceV2] execute plan: plan");
    CORVO_LOG_INFO("[SimplePlanServiceV2] do create cloud agent task");
    if (chat_context->agent_type() == AgentType::dsl_agent) {
        CORVO_LOG_INFO("[spawn_inbox_message_listener] Preparing to spawn listener");
        spawn_inbox_message_listener(plan_context.chat_session_id, chat_context, task);
    }
    // An enterprise or personal model reaches the agent server through the relay.
    if (auto own_model = chat_context->get_model_info(); own_model && own_model->config_source.value >= 2) {
        auto ready = co_await ensure_model_relay(plan_context.agent());
        if (!ready) co_return std::unexpected(TaskExecError::infra(std::move(ready.error())));
    }
    // Decisions on the task's tool calls and new queries reach their waits through the task's
    // control in the registry, for as long as the task runs here.
    auto control = framework::core::FrameworkTask::create(task->task_id(), chat_context->child_cancellation_token());
    auto registration = framework::core::task_registry()->register_task_control(control, task->task_id());
    task->set_control(control);
    struct Unset {
        SharedTaskEntity task;
        ~Unset() { task->set_control(std::nullopt); }
    } unset{task};
    auto server_task_id = resume_server_task_id(*chat_context);
    if (!server_task_id) {
        auto done = co_await inner_do_create_cloud_agent_task(chat_context, *this, plan_context, sender, task);
        co_return done;
    }
    GetResumeAgentTaskStatusRequest request;
    request.user_id = plan_context.agent().user_info.user_id;
    request.task_id = *server_task_id;
    const bool dsl = chat_context->agent_type() == AgentType::dsl_agent;
    auto status = co_await get_resume_agent_task_status(agent_client(plan_context.agent()), std::move(request), dsl);
    if (!status) co_return std::unexpected(std::move(status.error()));
    CORVO_LOG_INFO("[SimplePlanServiceV2] resume strategy: {}", status->resume_strategy);
    if (status->resume_strategy != "resume" || !status->active_run_ids) {
        auto done = co_await inner_do_create_cloud_agent_task(chat_context, *this, plan_context, sender, task);
        co_return done;
    }
    std::function<asio::awaitable<LoopResult>(std::string)> resume_run =
        [this, plan_context, chat_context, sender, task, id = *server_task_id](std::string run_id) {
        return resume_one_run(*this, history_.get(), plan_context, chat_context, sender, task, id, std::move(run_id));
    };
    auto done = co_await join_resumed_runs(std::move(*status->active_run_ids), resume_run);
    co_return done;
}

asio::awaitable<LoopResult> SimplePlanServiceImpl::start_loop(PlanContext plan_context,
                                                              chat::SharedChatContextEntity chat_context,
                                                              TurnMessageSender sender, SharedTaskEntity task) {
    auto done = co_await inner_start_loop(*this, history_.get(), std::move(plan_context), std::move(chat_context),
                                          std::move(sender), std::move(task));
    co_return done;
}

asio::awaitable<std::expected<AgentInboxPollingResult, TaskExecError>> SimplePlanServiceImpl::handle_agent_inbox_stream(
    PlanContext plan_context, chat::SharedChatContextEntity chat_context, TurnMessageSender sender,
    SharedTaskEntity task, adapter::LLMEventStream stream, std::string agent_run_id) {
    AgentInboxPollingResult result;
    StreamLoopInfo loop_info;
    loop_info.tool_state->mcp_index = mcp_tool_index(task->mcp_extensions());
    auto first =
        co_await handle_plan_response(plan_context, chat_context, loop_info, sender, std::move(stream), task);
    if (!first) {
        CORVO_LOG_ERROR("[handle_agent_inbox_stream] Handle stream failed for agent_run_id={}: {}", agent_run_id,
                        task::debug_text(first.error()));
        task->mark_failed();
        task->mark_completed();
        co_return std::unexpected(std::move(first.error()));
    }
    if (first->need_continue) {
        result.agent_awakened = true;
        CORVO_LOG_INFO(
            "[handle_agent_inbox_stream] Need continue (has toolcall), will continue loop agent_run_id={}",
            agent_run_id);
        for (;;) {
            auto step =
                co_await call_server_generate_plan_item(*this, plan_context, chat_context, loop_info, sender, task);
            if (!step) {
                CORVO_LOG_WARN("[handle_agent_inbox_stream] inner loop failed for agent_run_id={}: {}", agent_run_id,
                               task::debug_text(step.error()));
                co_return std::unexpected(std::move(step.error()));
            }
            CORVO_LOG_INFO("[handle_agent_inbox_stream] inner loop result: task_completion={}, need_continue={}, "
                           "need_force_stop={}",
                           step->task_completion, step->need_continue, step->need_force_stop);
            if (step->need_continue && !step->need_force_stop) continue;
            if (step->task_completion || step->need_force_stop) {
                auto sent = co_await send_task_completion(sender);
                if (!sent) co_return std::unexpected(std::move(sent.error()));
                task->mark_completed();
            }
            break;
        }
    }
    if (first->task_completion) {
        result.agent_still_idle = false;
        task->mark_completed();
        CORVO_LOG_INFO("[handle_agent_inbox_stream] Task completed, agent_run_id={}", agent_run_id);
    } else if (!result.agent_awakened) {
        result.agent_still_idle = true;
        CORVO_LOG_INFO("[handle_agent_inbox_stream] Agent still idle, agent_run_id={}", agent_run_id);
    }
    co_return result;
}

asio::awaitable<void> SimplePlanServiceImpl::interrupt_task(chat::SharedChatContextEntity chat_context,
                                                            SharedTaskEntity task) {
    http::HTTPClient client = agent_client(chat_context->agent_context());
    co_await adapter::interrupt(std::move(client), task->task_id(), chat_context->agent_type() == AgentType::dsl_agent);
}

asio::awaitable<void> SimplePlanServiceImpl::notify_turn_history_change(chat::SharedChatContextEntity chat_context,
                                                                        SharedTaskEntity task) {
    std::string user_message_id = task->user_message_id();
    if (user_message_id.empty() || !history_) co_return;
    std::vector<std::string> received{std::move(user_message_id)};
    (void)co_await history_->notify_server_history_change(chat_context->agent_context(), std::move(received),
                                                          std::nullopt);
}

}  // namespace corvo::plan

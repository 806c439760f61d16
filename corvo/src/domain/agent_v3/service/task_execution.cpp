#include "domain/agent_v3/service/task_execution.hpp"

#include "domain/toolcall/toolcall_service.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/log.hpp"

#include <re2/re2.h>

#include <any>
#include <array>
#include <set>
#include <utility>
#include <vector>

namespace corvo::agent_v3::service {

namespace fa = framework::agent;
namespace fc = framework::core;

namespace {

AgentV3Error framework_error(fc::AgentError error) { return agent_v3_error::FrameworkError{std::move(error)}; }

AgentV3Error llm_abort(std::string message) {
    return framework_error(fc::AgentError(fc::agent_error::LLMError{fc::LLMError(fc::llm_error::OtherError{std::move(message)})}));
}

AgentV3Error from_conversion(EventConversionError error) {
    switch (error.kind) {
        case EventConversionError::Kind::framework:
            if (error.error) return framework_error(std::move(*error.error));
            return agent_v3_error::EventConversionError{std::move(error.message)};
        case EventConversionError::Kind::workflow_execution:
            return agent_v3_error::WorkflowExecutionError{std::move(error.message)};
        case EventConversionError::Kind::event_conversion: break;
    }
    return agent_v3_error::EventConversionError{std::move(error.message)};
}

// The interrupt queue: newest last, taken from the end.
using InterruptQueue = std::vector<fc::Interrupt>;

boost::asio::awaitable<std::expected<TaskMessageState, AgentV3Error>> run_and_enqueue(
    TaskMessageState state, TaskHandle handle, std::shared_ptr<const MultiAgentTaskRequest> request,
    InterruptQueue& queue, SharedTaskExecutionServices services) {
    auto ran = co_await execute_workflow(std::move(state), std::move(request), std::move(handle), std::move(services));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (ran->next_interrupt) queue.push_back(std::move(*ran->next_interrupt));
    co_return std::move(ran->state);
}

// A new handle resuming the task from its saved state, with the task's pending inputs.
boost::asio::awaitable<std::expected<TaskHandle, AgentV3Error>> resume_handle(SharedWorkflowAgent agent,
                                                                             fc::FrameworkTask control,
                                                                             V2RunTaskConfig run_config) {
    std::vector<fc::InputEvent> pending = control.take_pending();
    std::optional<std::any> config{std::any(std::move(run_config))};
    std::optional<fc::UserAction> no_answer;
    fa::Launch launched =
        co_await agent->resume_with_messages(control.task_id(), std::move(no_answer), std::move(pending), std::move(config));
    if (!launched) co_return std::unexpected(framework_error(std::move(launched.error())));
    co_return std::move(*launched);
}

struct SwitchedTask {
    TaskHandle handle;
    TaskMessageState state;
};

boost::asio::awaitable<std::expected<SwitchedTask, AgentV3Error>> create_resume_task_handle_with_retry(
    V2RunTaskConfig switched, TaskMessageState state, SharedWorkflowAgent fallback_agents, fc::FrameworkTask control,
    fc::PlanRetryDrelmEventParams params, std::shared_ptr<const MultiAgentTaskRequest> request, InterruptQueue& queue,
    SharedTaskExecutionServices services) {
    auto span = tracing::drelm_span("create_resume_task_handle_with_retry", "kesto_corvo_task_plan_retry",
                                    tracing::Fields{tracing::Field{"agent_type", params.agent_type},
                                                    tracing::Field{"retry_reason", params.retry_reason}});
    auto handle = co_await resume_handle(std::move(fallback_agents), std::move(control), std::move(switched));
    if (!handle) {
        CORVO_LOG_ERROR("failed to create resume task handle with fallback model: {}", handle.error().text());
        tracing::drelm_span_error(span, handle.error().text());
        co_return std::unexpected(std::move(handle.error()));
    }
    TaskHandle resumed = std::move(*handle);
    auto ran = co_await run_and_enqueue(std::move(state), resumed, std::move(request), queue, std::move(services));
    if (!ran) {
        tracing::drelm_span_error(span, ran.error().text());
        co_return std::unexpected(std::move(ran.error()));
    }
    SwitchedTask out;
    out.handle = std::move(resumed);
    out.state = std::move(*ran);
    co_return out;
}

// The fallback branch: new agents on the interrupt's model, the task resumed on them.
boost::asio::awaitable<std::expected<SwitchedTask, AgentV3Error>> retry_on_fallback(
    fc::interrupt_reason::RetryWithFallbackModel reason, TaskMessageState state, fc::FrameworkTask control,
    std::shared_ptr<MultiAgentTaskRequest> request, InterruptQueue& queue, SharedTaskExecutionServices services) {
    const V2RunTaskConfig& run_config = request->run_config;
    const model::RawChatFunction scene = scene_for_agent_type(run_config.agent_type);
    std::optional<model::CustomModel> found;
    if (services->fallback_model) {
        chat::AgentContext agent_context = request->chat_context ? request->chat_context->agent_context()
                                                                 : run_config.gen_task_context.agent_context;
        model::ModelPick pick = model_config_selector_for(run_config.gen_task_context.model_info);
        found = co_await services->fallback_model(std::move(agent_context), scene, reason.config_name, std::move(pick));
    }
    if (!found) co_return std::unexpected(llm_abort("fallback model not found, cannot proceed without valid model"));
    found->raw_chat_function = model::CustomModelFunction(scene);

    V2RunTaskConfig switched;
    chat::SharedChatContextEntity entity = request->chat_context;
    if (reason.is_sub_agent) {
        switched = run_config;
        switched.sub_agent_model_infos = std::map<std::string, model::CustomModel>{{reason.agent_id, *found}};
        switched.skip_render_user_prompt = true;
    } else {
        auto shared_model = std::make_shared<const model::CustomModel>(*found);
        if (entity) entity = entity->fork_with_model_info(shared_model);
        chat::SharedCustomModel bound = entity ? entity->get_model_info() : nullptr;
        model::CustomModel model = bound ? *bound : *found;
        if (services->with_model_info) {
            switched = co_await services->with_model_info(run_config, std::move(model));
        } else {
            switched = run_config;
            switched.gen_task_context.model_info = std::move(model);
        }
    }

    auto transient = std::make_shared<TransientCheckpoint>();
    transient->gen_task_context = std::make_shared<const GenTaskContext>(switched.gen_task_context);
    std::shared_ptr<const TransientCheckpoint> shared_transient = transient;
    auto agents = co_await services->factory->create_workflow_agents(request->agent_key, switched, entity,
                                                                      std::move(shared_transient));
    if (!agents) {
        CORVO_LOG_ERROR("failed to create workflow agents with fallback model config '{}': {}", reason.config_name,
                        agents.error().text());
        co_return std::unexpected(std::move(agents.error()));
    }
    stop_with_task(*request, *agents);
    co_return co_await create_resume_task_handle_with_retry(std::move(switched), std::move(state), std::move(*agents),
                                                            std::move(control), std::move(reason.drelm_params),
                                                            std::move(request), queue, std::move(services));
}

const re2::RE2& max_name() {
    static const re2::RE2 pattern("__max$");
    return pattern;
}
const re2::RE2& v2_name() {
    static const re2::RE2 pattern("__v2$");
    return pattern;
}

}  // namespace

void stop_with_task(MultiAgentTaskRequest& request, const SharedWorkflowAgent& agent) {
    if (!agent) return;
    std::weak_ptr<WorkflowAgent> weak = agent;
    request.stop_hooks.push_back(request.stop.on_cancel([weak] {
        if (auto running = weak.lock()) running->stop();
    }));
}

std::optional<McpToolMaps> build_mcp_tool_maps(const std::optional<std::vector<toolcall::AgentExtension>>& servers) {
    if (!servers) return std::nullopt;
    McpToolMaps maps;
    std::map<std::string, std::string> labels;
    for (const auto& server : *servers) {
        if (server.tools.empty()) continue;
        for (const auto& tool : server.tools) {
            const std::string name = toolcall::build_mcp_tool_name(server.label, tool.name).name;
            if (maps.tool_names.contains(name)) {
                CORVO_LOG_WARN("MCP tool name {} already exists, skip. (id: {}, label: {}, tool_name: {})", name,
                               server.id, server.label, tool.name);
                continue;
            }
            maps.tool_names.emplace(name, std::make_pair(server.id, tool.name));
            labels.insert_or_assign(server.id, server.label);
        }
    }
    if (!labels.empty()) maps.server_labels = std::move(labels);
    if (maps.tool_names.empty() && !maps.server_labels) return std::nullopt;
    return maps;
}

boost::asio::awaitable<std::expected<RunOutcome, AgentV3Error>> execute_workflow(
    TaskMessageState state, std::shared_ptr<const MultiAgentTaskRequest> request, TaskHandle handle,
    SharedTaskExecutionServices services) {
    auto span = tracing::drelm_span("execute_workflow", "kesto_corvo_v3_execute_workflow");
    EventConversionContext context;
    if (request->chat_context)
        context.agent_context = std::make_shared<const chat::AgentContext>(request->chat_context->agent_context());
    context.base_agent_type_name = services->base_agent_type_name;
    context.plan_file_path = services->plan_file_path;
    context.backlog = handle->backlog;
    if (services->mcp_tools && request->chat_context) {
        auto servers = co_await services->mcp_tools(request->chat_context);
        context.mcp = build_mcp_tool_maps(servers);
    }
    if (!request->task_message_handle) {
        AgentV3Error missing = AgentV3Error::internal("task message handle missing");
        tracing::drelm_span_error(span, missing.text());
        co_return std::unexpected(std::move(missing));
    }
    auto converted = co_await convert_framework_event(handle->events, *request->task_message_handle,
                                                      std::move(context), std::move(state));
    if (!converted) {
        AgentV3Error error = from_conversion(std::move(converted.error()));
        tracing::drelm_span_error(span, error.text());
        co_return std::unexpected(std::move(error));
    }
    RunOutcome outcome;
    outcome.next_interrupt = std::exchange(converted->pending_interrupt, std::nullopt);
    outcome.state = std::move(*converted);
    co_return outcome;
}

boost::asio::awaitable<std::expected<void, AgentV3Error>> process_queue(
    TaskHandle handle, TaskMessageState state, fc::Interrupt first, SharedWorkflowAgent agent,
    std::shared_ptr<MultiAgentTaskRequest> request, SharedTaskExecutionServices services) {
    tracing::TracingSpan span("process_queue", "corvo::domain::agent_v3::service::task_execution",
                              tracing::Level::info);
    InterruptQueue queue;
    queue.push_back(std::move(first));
    std::uint32_t consecutive_fallbacks = 0;
    while (!queue.empty()) {
        fc::Interrupt interrupt = std::move(queue.back());
        queue.pop_back();
        fc::FrameworkTask control = handle->task;
        if (std::holds_alternative<fc::interrupt_reason::FinishWork>(interrupt.reason)) co_return std::expected<void, AgentV3Error>{};
        if (auto* fallback = std::get_if<fc::interrupt_reason::RetryWithFallbackModel>(&interrupt.reason)) {
            ++consecutive_fallbacks;
            if (consecutive_fallbacks > max_consecutive_fallback_retries) {
                CORVO_LOG_ERROR("exceeded maximum consecutive fallback retries ({}) for config '{}'",
                                max_consecutive_fallback_retries, fallback->config_name);
                co_return std::unexpected(llm_abort("exceeded maximum consecutive fallback retries (" +
                                                    std::to_string(max_consecutive_fallback_retries) +
                                                    "), task execution aborted"));
            }
            auto switched = co_await retry_on_fallback(std::move(*fallback), std::move(state), control, request, queue,
                                                       services);
            if (!switched) co_return std::unexpected(std::move(switched.error()));
            handle = std::move(switched->handle);
            state = std::move(switched->state);
            continue;
        }
        consecutive_fallbacks = 0;
        handle.reset();
        auto resumed = co_await resume_handle(agent, control, request->run_config);
        if (!resumed) co_return std::unexpected(std::move(resumed.error()));
        handle = *resumed;
        auto ran = co_await run_and_enqueue(std::move(state), handle, request, queue, services);
        if (!ran) co_return std::unexpected(std::move(ran.error()));
        state = std::move(*ran);
    }
    co_return std::expected<void, AgentV3Error>{};
}

std::uint8_t scene_code_for_agent_type(std::uint8_t agent_type_code) {
    static constexpr std::array<std::uint8_t, 27> scenes = {1, 4,  2,  5,  5,  5,  5,  5,  6,  6,  10, 10, 8, 10,
                                                            7, 7,  7,  2,  7,  7,  13, 13, 13, 13, 12, 2,  14};
    if (agent_type_code < 3 || agent_type_code > 29) return 2;
    return scenes[agent_type_code - 3];
}

model::RawChatFunction scene_for_agent_type(AgentType type) {
    return static_cast<model::RawChatFunction>(scene_code_for_agent_type(static_cast<std::uint8_t>(type)));
}

model::ModelPick model_config_selector_for(const model::CustomModel& model) {
    std::string name;
    if (model.is_preset) {
        name = model.model_name;
    } else {
        const std::string& config = model.config_name;
        const auto cut = config.rfind("//");
        name = cut == std::string::npos ? config : config.substr(cut + 2);
    }
    if (re2::RE2::PartialMatch(name, max_name())) return model::max_model_pick();
    if (re2::RE2::PartialMatch(name, v2_name())) return model::v2_model_pick();
    return model::ModelPick{};
}

}  // namespace corvo::agent_v3::service

#include "domain/agent_v3/agents/subagent/planning/planning_node.hpp"

#include "domain/agent_v3/agents/subagent/planning/planning_step.hpp"
#include "domain/agent_v3/agents/subagent/planning/planning_steps.hpp"
#include "domain/agent_v3/agents/subagent/planning/planning_turn.hpp"
#include "domain/agent_v3/agents/subagent/planning/run_access.hpp"
#include "domain/agent_v3/agents/subagent/planning/tool_set.hpp"
#include "domain/agent_v3/llm_provider/run_config.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <utility>
#include <variant>

namespace corvo::agent_v3::agents::subagent::planning {

namespace {

namespace asio = boost::asio;
namespace core = framework::core;
namespace fl = framework::llm;
using framework::agent::AgentExecution;
using framework::tool::DefinitionsMap;
using Result = std::expected<PlanningResult, AgentError>;

// A shared value the factory put into the agent's registry; an internal error naming its type when
// there is none.
template <class Shared>
std::expected<Shared, AgentError> registry_value(const framework::agent::RunContext& context) {
    if (context.registry())
        if (const auto* value = context.registry()->try_get_global<Shared>(); value && *value) return *value;
    return std::unexpected(AgentError::internal(framework::missing_global_text(framework::global_type_name<Shared>())));
}

std::string agent_type_text(const std::optional<AgentType>& type) {
    return type ? std::string(agent_type_as_str(*type)) : std::string();
}

const model::ModelExtraConfig* extra_of(const model::CustomModel& model) {
    return model.extra_config ? &*model.extra_config : nullptr;
}

bool extra_switch(const model::CustomModel& model, std::optional<bool> model::ModelExtraConfig::*setting) {
    const auto* extra = extra_of(model);
    return extra && (extra->*setting).value_or(false);
}

asio::awaitable<bool> root_agent(framework::graph::SharedRunContext context, bool fallback) {
    auto root = co_await context->is_root_agent_run();
    co_return root ? *root : fallback;
}

std::optional<llm_provider::ToolChoiceMode> request_mode(const std::optional<ToolChoiceMode>& mode) {
    if (!mode) return std::nullopt;
    switch (*mode) {
    case ToolChoiceMode::automatic: return llm_provider::ToolChoiceMode::Auto;
    case ToolChoiceMode::none: return llm_provider::ToolChoiceMode::None;
    case ToolChoiceMode::required: return llm_provider::ToolChoiceMode::Required;
    }
    return std::nullopt;
}

std::optional<llm_provider::V3ToolChoice> request_tool_choice(const std::optional<ToolChoice>& choice) {
    if (!choice) return std::nullopt;
    llm_provider::V3ToolChoice request;
    if (const auto* mode = std::get_if<ToolChoiceMode>(&*choice)) {
        request.mode = request_mode(*mode);
        return request;
    }
    const auto& full = std::get<ToolChoiceFullMode>(*choice);
    request.mode = request_mode(full.mode);
    if (full.name) request.names.push_back(*full.name);
    if (full.tools)
        for (const auto& tool : *full.tools) request.names.push_back(tool.name);
    return request;
}

std::vector<framework::tool::ToolDefinition> definitions_of(const DefinitionsMap& tools) {
    std::vector<framework::tool::ToolDefinition> definitions;
    definitions.reserve(tools.size());
    for (const auto& [name, definition] : tools) definitions.push_back(definition);
    return definitions;
}

std::string joined_tool_names(const std::vector<framework::ToolCall>& calls) {
    std::string names;
    for (const auto& call : calls) {
        if (!names.empty()) names += '|';
        names += call.function.name;
    }
    return names;
}

void emit_step_metrics(const framework::agent::RunState& run_state, const UserState& state,
                       const V2RunTaskConfig& config) {
    tracing::event(tracing::drelm_target, tracing::Level::info,
                   {{std::string(tracing::metrics_event_field), std::string("kesto_corvo_task_plan_all")},
                    {"metrics.turns", std::uint64_t(run_state.turns)},
                    {"turn_num", std::uint64_t(run_state.turns)},
                    {"metrics.failed_turns", std::uint64_t(state.error_retry_count)},
                    {"failed_turn_num", std::uint64_t(state.error_retry_count)},
                    {"model_name", config.gen_task_context.model_info.model_name},
                    {"native_function_call", config.enable_native_function_call},
                    {"parent_agent_type", agent_type_text(config.parent_agent_type)},
                    {"parent_model_name", config.parent_model_name.value_or("")},
                    {"core_memory_type", std::string(core_memory_type_text(config.core_memory_type))}});
}

void emit_tool_call_event(const framework::agent::RunState& run_state, const std::vector<framework::ToolCall>& calls) {
    const std::uint64_t count = calls.size();
    tracing::event(tracing::drelm_target, tracing::Level::info,
                   {{"__dummy_event", std::string("drelm_event")},
                    {"current_turn", std::uint64_t(run_state.turns)},
                    {"toolcall_count", count},
                    {"toolcall_names", joined_tool_names(calls)}});
}

struct StepParts {
    TurnScope scope;
    std::shared_ptr<const V2RunTaskConfig> config;
    std::shared_ptr<const DefinitionsMap> tools;
    TurnInput input;
};

StreamRequest stream_request(const StepParts& parts, UserState& state, std::unique_ptr<fl::ReplyStream> stream,
                             CompactionKind kind) {
    StreamRequest request;
    request.context = parts.scope.context;
    request.run_config = parts.config;
    request.definition = parts.scope.definition;
    request.stream = std::move(stream);
    request.kind = kind;
    request.toolcall_store = state.toolcall_store;
    return request;
}

std::vector<std::string> instruction_parts(const AgentExecution& execution) {
    std::vector<std::string> parts;
    for (const auto& message : execution.initial_messages)
        if (const auto* human = std::get_if<framework::HumanMessage>(&message))
            for (const auto& part : human->content)
                if (const auto* text = std::get_if<framework::content_part::Text>(&part)) parts.push_back(text->value);
    return parts;
}


asio::awaitable<std::expected<PlanningResponse, AgentError>> finish_now(StepParts& parts,
                                                                        AgentExecution& execution) {
    UserState& state = user_state(execution.run_state);
    auto stream = single_call_stream(finish_now_call(state));
    StreamRequest request = stream_request(parts, state, std::move(stream), CompactionKind::NotCompacted);
    auto processed = co_await parts.scope.steps->process_stream(std::move(request));
    co_return processed;
}

asio::awaitable<std::expected<PlanningResponse, AgentError>> call_model(StepParts& parts, AgentExecution& execution) {
    const auto& agent = *parts.scope.agent;
    const auto& context = *parts.scope.context;
    const V2RunTaskConfig& config = *parts.config;
    const bool compacting = parts.input.kind != CompactionKind::NotCompacted;
    std::optional<ToolChoice> tool_choice = user_state(execution.run_state).tool_choice;

    if (!agent.providers)
        co_return std::unexpected(AgentError(core::LLMProviderError{core::llm_provider_error::NotFound{
            std::string(fl::provider_kind_text(fl::LLMProviderKind::LLMRawChat))}}));
    auto client = agent.providers->get(fl::LLMProviderKind::LLMRawChat);
    if (!client) co_return std::unexpected(AgentError(std::move(client.error())));

    const bool is_root = co_await root_agent(parts.scope.context, true);

    llm_provider::LLMRunConfig request = llm_provider::default_llm_run_config();
    request.model = parts.input.model;
    request.agent_context = config.gen_task_context.agent_context;
    if (compacting || extra_switch(parts.input.model, &model::ModelExtraConfig::v3_vond_coder_only_single_chat))
        request.tools.emplace();
    else
        request.tools = definitions_of(*parts.tools);
    request.tool_choice = request_tool_choice(tool_choice);
    request.agent_name = parts.scope.definition->name;
    if (parts.input.final_input) request.request_options.value = boost::json::value(*parts.input.final_input);
    request.request_options.text = parts.scope.steps->chat_context_text(parts.scope.context);
    if (context.registry())
        if (const auto* token = context.registry()->try_get_global<base::CancellationToken>())
            request.cancellation_token = token->child();
    request.enable_native_function_call = config.enable_native_function_call;
    request.prefill_agent_name = prefill_enabled(agent, parts.input.model);
    request.use_agent_type = is_root;
    request.provider_code = compacting ? 9 : 4;
    request.agent_type = config.agent_type;
    request.secondary_agent_type = config.parent_agent_type.value_or(config.agent_type);

    ModelCallReport report;
    report.task_model = config.gen_task_context.model_info;
    report.model_usage = compacting ? 2 : 0;
    report.parent_agent_type = config.parent_agent_type;
    parts.scope.steps->report_model_request(parts.scope.context, report);
    const auto started = std::chrono::steady_clock::now();
    parts.scope.steps->add_timing_event("rs_16_llm_generate_plain_item");

    std::any erased = std::move(request);
    auto stream = co_await (*client)->stream_with_config(parts.input.messages, std::move(erased));
    if (!stream) co_return std::unexpected(AgentError(std::move(stream.error())));

    UserState& state = user_state(execution.run_state);
    StreamRequest processing = stream_request(parts, state, std::move(*stream), parts.input.kind);
    auto processed = co_await parts.scope.steps->process_stream(std::move(processing));
    if (!processed) co_return std::unexpected(std::move(processed.error()));

    if (!processed->llm_error) {
        report.duration =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        parts.scope.steps->report_model_success(parts.scope.context, report);
    }
    processed->generation = remove_invoked_by(std::move(processed->generation));
    co_return processed;
}

asio::awaitable<Result> planning_step(TurnScope scope, AgentExecution& execution) {
    const PlanningAgent& agent = *scope.agent;
    const definition::SubAgentDefinition& definition = *scope.definition;
    CORVO_LOG_INFO("[handle] agent name: {}", definition.name);
    auto config_found = shared_run_task_config(*scope.context);
    if (!config_found) co_return std::unexpected(std::move(config_found.error()));
    std::shared_ptr<const V2RunTaskConfig> config_copy = std::move(*config_found);
    const V2RunTaskConfig& config = *config_copy;

    const bool is_root = co_await root_agent(scope.context, is_root_agent_type(config.agent_type));
    const TurnCount count = count_turn(execution.run_state, user_state(execution.run_state), config.max_turns);
    if (is_root && count.limit_reached)
        co_return std::unexpected(AgentError(core::agent_error::ExceedTurnsLimit{}));

    ToolSetSwitches switches;
    switches.tool_trimming = definition.settings.tool_trimming;
    switches.optimize_tool_choice = is_v3_optimize_tool_choice_strategy_enabled(extra_of(config.gen_task_context.model_info));
    switches.should_finished = user_state(execution.run_state).should_finished;
    switches.force_explanation = config.enable_force_explanation;
    StepParts parts;
    parts.scope = scope;
    parts.config = config_copy;
    parts.tools = agent.step_tool_sets->get(agent.tools, switches);

    scope.steps->add_timing_event("rs_15_before_generate_plan");

    if (!execution.run_state.message_queue.empty()) {
        auto taken = co_await scope.steps->take_queued_messages(scope.context, execution);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
    }

    scope.view = planning_run_view(scope, execution, config_copy);
    parts.scope.view = scope.view;
    CompactionRequest compaction;
    compaction.view = scope.view;
    compaction.tools = parts.tools;
    compaction.strategy = definition.settings.strategy;
    compaction.switches.compaction_enabled = definition.settings.compaction_enabled;
    compaction.switches.summary_return_after_error = definition.settings.summary_return_after_error;
    compaction.switches.async_compaction_enabled = definition.settings.async_compaction_enabled;
    compaction.is_root_agent = is_root;
    compaction.turn_limit_reached = count.limit_reached;
    auto input = co_await scope.steps->compact_history(scope.context, execution, std::move(compaction));
    if (!input) co_return std::unexpected(std::move(input.error()));
    parts.input = std::move(*input);
    if (parts.input.kind != CompactionKind::NotCompacted)
        uncount_compaction_turn(execution.run_state, user_state(execution.run_state));

    emit_step_metrics(execution.run_state, user_state(execution.run_state), config);

    std::expected<PlanningResponse, AgentError> processed;
    if (user_state(execution.run_state).should_finished) {
        processed = co_await finish_now(parts, execution);
    } else {
        processed = co_await call_model(parts, execution);
    }
    if (!processed) co_return std::unexpected(std::move(processed.error()));

    std::vector<framework::ToolCall> pending = processed->tool_calls.value_or(std::vector<framework::ToolCall>());
    // A call named wrongly is answered by the turn itself: only the others are left to dispatch.
    std::erase_if(pending, [&](const framework::ToolCall& call) {
        return invalid_tool_call_text(definition.settings, *parts.tools, call).has_value();
    });
    std::string generation = processed->generation;
    Result outcome = co_await planning_turn(scope, execution, std::move(*processed), parts.tools, parts.input.kind);

    emit_tool_call_event(execution.run_state, pending);
    UserState& state = user_state(execution.run_state);
    state.pending_tool_call = std::move(pending);
    state.pending_generation = std::move(generation);
    co_return outcome;
}

std::string last_message_text(const framework::agent::RunState& run_state) {
    if (run_state.messages.empty()) return std::string();
    return framework::message_text(run_state.messages.back());
}

// The step was stopped (its model request cancelled, or the task): the run ends, nothing more is asked.
bool is_stop(const AgentError& error) {
    if (std::holds_alternative<core::agent_error::TaskCanceled>(error)) return true;
    const auto* llm = std::get_if<core::agent_error::LLMError>(&error);
    return llm && std::holds_alternative<core::llm_error::RequestCancelled>(
                      static_cast<const core::llm_error::Variant&>(llm->value));
}

asio::awaitable<Result> run_with_summary_return(framework::graph::SharedRunContext context, AgentExecution& execution,
                                                std::shared_ptr<const PlanningSteps> steps) {
    auto definition = registry_value<definition::SharedSubAgentDefinition>(*context);
    if (!definition) co_return std::unexpected(std::move(definition.error()));
    auto agent = planning_agent(*context);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    TurnScope scope{context, *definition, *agent, std::move(steps), nullptr};

    const bool is_root = co_await root_agent(context, true);
    Result outcome = co_await planning_step(scope, execution);
    if (outcome || !scope.definition->settings.summary_return_after_error || is_root) co_return outcome;

    if (is_stop(outcome.error())) co_return outcome;

    const std::string first_error = outcome.error().text();
    user_state(execution.run_state).should_summary_return = true;
    Result second = co_await planning_step(scope, execution);
    if (!second) co_return second;
    std::string summary = execution.run_state.messages.empty() ? first_error : last_message_text(execution.run_state);
    boost::json::object value;
    value["summary"] = std::move(summary);
    co_return PlanningResult{planning_result::WorkComplete{std::move(value)}};
}

}  // namespace

std::shared_ptr<const RunView> planning_run_view(const TurnScope& scope, const AgentExecution& execution,
                                        std::shared_ptr<const V2RunTaskConfig> config) {
    auto view = std::make_shared<RunView>();
    const auto& context = *scope.context;
    view->agent_id = scope.definition->agent_id;
    view->prompt_provider = scope.agent->prompt_provider;
    view->history_provider = scope.agent->history_provider;
    view->history_run.agent_context = config->gen_task_context.agent_context;
    view->history_run.run_config = std::shared_ptr<const model::CustomModel>(config, &config->gen_task_context.model_info);
    view->history_run.run_flag = config->enable_native_function_call;
    view->history_run.agent_type = config->agent_type;
    view->history_run.user_message_id = config->gen_task_context.user_message_id;
    view->prefill_gates = scope.agent->prefill_gates;
    if (scope.agent->tools)
        for (const auto& [name, definition] : *scope.agent->tools) view->agent_tool_names.push_back(name);
    view->run_context = scope.context;
    view->agent_run_id = context.agent_run_id();
    // Only a sub-agent's prompt shows its instruction; a root agent's is its user's message, which
    // the prompt reads from the task.
    if (config->parent_agent_type) view->instruction = instruction_parts(execution);
    view->run_key = context.agent_run_id();
    if (context.registry()) {
        if (const auto* chat = context.registry()->try_get_global<chat::SharedChatContextEntity>()) {
            view->chat_context = *chat;
            view->history_run.chat_context = *chat;
        }
        if (const auto* models = context.registry()->try_get_global<std::shared_ptr<model::SharedModelManager>>())
            view->model_catalogue = models->get();
    }
    view->run_config = std::move(config);
    return view;
}

std::expected<SharedPlanningAgent, AgentError> planning_agent(const framework::agent::RunContext& context) {
    return registry_value<SharedPlanningAgent>(context);
}

boost::asio::awaitable<framework::graph::Outcome<PlanningResult>> PlanningStateHandler::handle(
    framework::graph::NoValue, framework::graph::SharedRunContext context,
    framework::agent::AgentExecution& execution) const {
    co_return co_await run_planning_node(std::move(context), execution, steps_);
}

boost::asio::awaitable<std::expected<PlanningResult, AgentError>> run_planning_node(
    framework::graph::SharedRunContext context, framework::agent::AgentExecution& execution,
    std::shared_ptr<const PlanningSteps> steps) {
    const V2RunTaskConfig* config = nullptr;
    if (context->registry()) config = context->registry()->try_get_global<V2RunTaskConfig>();
    tracing::TracingSpan span(
        "handle", std::string(tracing::drelm_target), tracing::Level::info,
        tracing::Fields{
            tracing::Field{std::string(tracing::metrics_event_field), std::string("kesto_corvo_task_plan_finish")},
            tracing::Field{"model_name", config ? config->gen_task_context.model_info.model_name : std::string()},
            tracing::Field{"native_function_call", config && config->enable_native_function_call},
            tracing::Field{"agent_type",
                           config ? std::string(agent_type_as_str(config->agent_type)) : std::string()},
            tracing::Field{"parent_agent_type", config ? agent_type_text(config->parent_agent_type) : std::string()},
            tracing::Field{"parent_model_name",
                           config ? config->parent_model_name.value_or("") : std::string()},
        });

    Result outcome = co_await run_with_summary_return(context, execution, std::move(steps));
    if (!outcome)
        tracing::event(tracing::drelm_target, tracing::Level::error,
                       {{"error", tracing::Formatted{outcome.error().text()}}}, &span);
    co_return outcome;
}

}  // namespace corvo::agent_v3::agents::subagent::planning

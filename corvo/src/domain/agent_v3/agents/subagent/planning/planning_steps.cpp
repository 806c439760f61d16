#include "domain/agent_v3/agents/subagent/planning/planning_steps.hpp"

#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/subagent/message_queue/queued_messages.hpp"
#include "domain/agent_v3/agents/subagent/planning/run_access.hpp"
#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_processor.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "framework/agent/context.hpp"
#include "framework/agent/session.hpp"
#include "infrastructure/telemetry/quenby_events.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/trace.hpp"

namespace corvo::agent_v3::agents::subagent::planning {

namespace {

namespace asio = boost::asio;

std::uint64_t flag(bool on) { return on ? 1 : 0; }

telemetry::AgentCodeCompRequestQuenbyParams request_params(const ModelCallReport& report,
                                                           const V2RunTaskConfig* config) {
    telemetry::AgentCodeCompRequestQuenbyParams p;
    p.chat_model = report.task_model.model_name;
    if (config) {
        p.session_id = config->gen_task_context.chat_session_id;
        p.message_id = config->gen_task_context.message_id;
        p.agent_type = std::string(agent_type_as_str(config->agent_type));
        p.is_plan_mode = flag(config->gen_task_context.is_in_plan_mode);
        p.is_spec_mode = flag(config->gen_task_context.is_in_spec_mode);
        p.command_type = config->gen_task_context.command_type;
    }
    p.chat_type = p.agent_type;
    p.agent_source = "builtin";
    p.is_custom_model = flag(!report.task_model.is_preset);
    p.model_source = report.task_model.config_source.value;
    p.model_usage = std::to_string(report.model_usage);
    if (report.parent_agent_type) p.parent_agent_type = std::string(agent_type_as_str(*report.parent_agent_type));
    return p;
}

const V2RunTaskConfig* config_of(const SharedRunContext& context) {
    if (!context || !context->registry()) return nullptr;
    return context->registry()->try_get_global<V2RunTaskConfig>();
}

telemetry::QuenbyRequestContext quenby_request(const V2RunTaskConfig* config) {
    if (!config) return {};
    const auto& agent_context = config->gen_task_context.agent_context;
    return telemetry::QuenbyRequestContext{agent_context.user_info, agent_context.common_params};
}

namespace sp = agent_v3::subagent::planning;
namespace sps = agent_v3::subagent::planning::stream_processor;

std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> execution_context(
    const framework::agent::RunContext& context, const ToolCallStore& store) {
    using Provider = call_tool::ExecutionContextProvider;
    const Provider* provider = context.registry() ? context.registry()->try_get_global<Provider>() : nullptr;
    if (!provider || !*provider)
        return std::unexpected(
            AgentError::internal(framework::missing_global_text(framework::global_type_name<Provider>())));
    return (*provider)(context, store);
}

template <class T>
const T* global_of(const framework::agent::RunContext& context) {
    return context.registry() ? context.registry()->try_get_global<T>() : nullptr;
}

// The steps of the queued-message intake, the compaction step and the stream processor.
class LibraryPlanningSteps final : public PlanningSteps {
public:
    asio::awaitable<std::expected<void, AgentError>> take_queued_messages(SharedRunContext context,
                                                                          AgentExecution& execution) const override {
        co_return co_await message_queue::take_queued_messages(std::move(context), execution);
    }

    asio::awaitable<std::expected<TurnInput, AgentError>> compact_history(SharedRunContext, AgentExecution& execution,
                                                                          CompactionRequest request) const override {
        sp::CompactRequest compact;
        compact.view = std::move(request.view);
        compact.tools = *request.tools;
        compact.strategy = sp::parse_compaction_strategy(request.strategy);
        compact.switches = request.switches;
        compact.is_root_agent = request.is_root_agent;
        compact.turn_limit_reached = request.turn_limit_reached;
        co_return co_await sp::compact_history(std::move(compact), user_state(execution.run_state));
    }

    asio::awaitable<std::expected<PlanningResponse, AgentError>> process_stream(StreamRequest request) const override {
        const auto& context = *request.context;
        sps::StreamProcessorSetup setup;
        setup.run_context = request.context;
        setup.run_config = request.run_config;
        setup.agent.agent_id = request.definition->agent_id;
        setup.agent.agent_display_name = request.definition->name;
        setup.agent.agent_run_id = context.agent_run_id();
        if (const auto* session = global_of<framework::agent::SessionRef>(context))
            setup.agent.sub_agent_call_description = session->sub_agent_call_description;
        setup.tool_call_repository =
            make_tool_call_repository(ToolCallCreator{request.definition->agent_id, context.agent_run_id()},
                                      request.toolcall_store);
        if (const auto* memory = global_of<std::shared_ptr<memory::CoreMemoryServiceImpl>>(context); memory && *memory)
            setup.memory_service = sps::core_memory_hits(*memory);
        if (auto execution = execution_context(context, request.toolcall_store))
            setup.tool_executor = streaming_tool_executor(std::move(*execution));
        if (const auto* token = global_of<base::CancellationToken>(context)) setup.cancellation = *token;
        auto processor = sps::make_stream_processor_context(std::move(setup));
        co_return co_await sps::process_llm_stream(std::move(processor), std::move(request.stream), request.kind);
    }

    std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> tool_execution(
        const SharedRunContext& context, const AgentExecution& execution) const override {
        const auto* state = execution.run_state.state.get<UserState>();
        const ToolCallStore store = state ? state->toolcall_store : make_toolcall_store();
        return execution_context(*context, store);
    }
};

}  // namespace

std::optional<std::string> PlanningSteps::chat_context_text(const SharedRunContext&) const { return std::nullopt; }

void PlanningSteps::report_model_request(const SharedRunContext& context, const ModelCallReport& report) const {
    const auto* config = config_of(context);
    telemetry::quenby_report_code_comp_request(quenby_request(config), request_params(report, config));
}

void PlanningSteps::report_model_success(const SharedRunContext& context, const ModelCallReport& report) const {
    const auto* config = config_of(context);
    auto r = request_params(report, config);
    telemetry::AgentCodeCompRequestSuccessQuenbyParams p;
    p.chat_model = std::move(r.chat_model);
    p.chat_type = std::move(r.chat_type);
    p.session_id = std::move(r.session_id);
    p.message_id = std::move(r.message_id);
    p.agent_type = std::move(r.agent_type);
    p.agent_name = std::move(r.agent_name);
    p.agent_source = std::move(r.agent_source);
    p.is_max_mode = r.is_max_mode;
    p.is_auto_mode = r.is_auto_mode;
    p.is_custom_model = r.is_custom_model;
    p.is_plan_mode = r.is_plan_mode;
    p.is_spec_mode = r.is_spec_mode;
    p.command_type = std::move(r.command_type);
    p.model_source = r.model_source;
    p.model_usage = std::move(r.model_usage);
    p.parent_agent_type = std::move(r.parent_agent_type);
    if (report.duration) p.duration = static_cast<double>(report.duration->count());
    telemetry::quenby_report_code_comp_success(quenby_request(config), p);
}

void PlanningSteps::add_timing_event(std::string_view point) const {
    auto trace = base::current_span_trace_id();
    if (trace) telemetry::record_timing_event(*trace, telemetry::TimingKind::chat, point);
}

std::shared_ptr<const PlanningSteps> default_planning_steps() {
    static const auto steps = std::make_shared<const LibraryPlanningSteps>();
    return steps;
}

}  // namespace corvo::agent_v3::agents::subagent::planning

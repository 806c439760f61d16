#include "domain/agent_v3/agents/subagent/planning/planning_steps.hpp"

#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/subagent/message_queue/queued_messages.hpp"
#include "domain/agent_v3/agents/subagent/planning/run_access.hpp"
#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_processor.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "framework/agent/context.hpp"
#include "framework/agent/session.hpp"

namespace corvo::agent_v3::agents::subagent::planning {

namespace {

namespace asio = boost::asio;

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
        compact.tools = std::move(request.tools);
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

    asio::awaitable<std::expected<void, AgentError>> record_turn_usage(std::shared_ptr<const RunView> view,
                                                                       bool is_main_agent,
                                                                       std::uint64_t tokens) const override {
        auto request = sp::history_request(*view, is_main_agent);
        auto recorded = co_await view->history_provider->update_compact_token_usage(std::move(request), tokens,
                                                                                    view->history_run);
        if (!recorded) co_return std::unexpected(AgentError(std::move(recorded.error())));
        co_return std::expected<void, AgentError>{};
    }

    asio::awaitable<std::expected<void, AgentError>> store_compaction_summary(
        std::shared_ptr<const RunView> view, bool is_main_agent, std::string summary,
        std::optional<std::uint64_t> completion_tokens, std::optional<std::uint64_t> prompt_tokens) const override {
        auto request = sp::history_request(*view, is_main_agent);
        auto stored = co_await view->history_provider->add_accumulated_summary(
            std::move(request), std::move(summary), completion_tokens, prompt_tokens, view->history_run);
        if (!stored) co_return std::unexpected(AgentError(std::move(stored.error())));
        co_return std::expected<void, AgentError>{};
    }

    std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> tool_execution(
        const SharedRunContext& context, const AgentExecution& execution) const override {
        const auto* state = execution.run_state.state.get<UserState>();
        const ToolCallStore store = state ? state->toolcall_store : make_toolcall_store();
        return execution_context(*context, store);
    }
};

}  // namespace

std::shared_ptr<const PlanningSteps> default_planning_steps() {
    static const auto steps = std::make_shared<const LibraryPlanningSteps>();
    return steps;
}

PlanningStateHandler::PlanningStateHandler(std::shared_ptr<const PlanningSteps> steps)
    : steps_(steps ? std::move(steps) : default_planning_steps()) {}

}  // namespace corvo::agent_v3::agents::subagent::planning

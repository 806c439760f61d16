#include "domain/agent_v3/agents/subagent/resume/resume_handler.hpp"

#include "domain/agent_v3/agents/definition/subagent_definition.hpp"
#include "domain/agent_v3/agents/subagent/graph/user_state_access.hpp"
#include "framework/graph/compiled_graph.hpp"
#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::agents::subagent::resume {

namespace {

namespace ir = framework::core::interrupt_reason;
using framework::core::Interrupt;
using framework::core::UserActionDecision;

CallAgent call_agent(const Interrupt& interrupt, std::string agent_id, std::string task_id, bool sub_agent_route) {
    CallAgent call;
    call.resume = true;
    call.agent_id = std::move(agent_id);
    call.tool_calls = interrupt.trigger_tool_calls;
    call.task_id = std::move(task_id);
    call.user_action = interrupt.answer;
    call.sub_agent_route = sub_agent_route;
    return call;
}

CallTool call_tool(const Interrupt& interrupt, UserActionDecision decision) {
    CallTool call;
    call.tool_calls = interrupt.trigger_tool_calls;
    call.user_decision = decision;
    return call;
}

// The task that caused the interrupt, when it is not the interrupted task itself.
const std::string* foreign_cause(const Interrupt& interrupt) {
    if (interrupt.caused_task_id && !interrupt.caused_task_id->empty() && *interrupt.caused_task_id != interrupt.task_id)
        return &*interrupt.caused_task_id;
    return nullptr;
}

}  // namespace

ResumeOutcome resume_outcome(const ResumeAgent& agent, UserState& state, const Interrupt& interrupt) {
    const UserActionDecision decision = interrupt.answer ? interrupt.answer->decision : UserActionDecision::Reject;
    const auto& reason = static_cast<const framework::core::InterruptReason::variant_type&>(interrupt.reason);
    if (const auto* confirm = std::get_if<ir::ToolConfirm>(&reason)) {
        if (confirm->agent_id == agent.agent_id) return interrupt_result::CallTool{call_tool(interrupt, decision)};
        return interrupt_result::CallAgent{
            call_agent(interrupt, confirm->agent_id, confirm->task_id, agent.sub_agent_route)};
    }
    if (const auto* fallback = std::get_if<ir::RetryWithFallbackModel>(&reason)) {
        if (fallback->agent_id != agent.agent_id)
            return interrupt_result::CallAgent{call_agent(interrupt, fallback->agent_id, fallback->task_id, false)};
        state.render_cache.reset();
        state.replan_once_state = FallbackModelReplanState{.turns = 0, .limit = 1};
        return interrupt_result::RePlan{};
    }
    if (const auto* resumed = std::get_if<ir::RetryWithResumeModel>(&reason)) {
        if (resumed->agent_id != agent.agent_id)
            return interrupt_result::CallAgent{call_agent(interrupt, resumed->agent_id, resumed->task_id, false)};
        state.render_cache.reset();
        state.replan_once_state.reset();
        return interrupt_result::RePlan{};
    }
    if (const auto* ask = std::get_if<ir::AskUser>(&reason)) {
        if (const std::string* cause = foreign_cause(interrupt))
            return interrupt_result::CallAgent{
                call_agent(interrupt, ask->value.agent_id, *cause, agent.sub_agent_route)};
        return interrupt_result::CallTool{call_tool(interrupt, decision)};
    }
    if (std::holds_alternative<ir::RetryManualConfirm>(reason)) {
        if (const std::string* cause = foreign_cause(interrupt))
            return interrupt_result::CallAgent{call_agent(interrupt, std::string(), *cause, agent.sub_agent_route)};
        return interrupt_result::CallTool{call_tool(interrupt, decision)};
    }
    CORVO_LOG_WARN("[resume] agent {}: a FinishWork interrupt resumes as a new planning step", agent.agent_id);
    return interrupt_result::RePlan{};
}

boost::asio::awaitable<Outcome<ResumeOutcome>> resume_interrupt(SharedRunContext context,
                                                                framework::agent::AgentExecution& execution,
                                                                framework::core::Interrupt interrupt) {
    auto agent = definition::subagent_definition(*context);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    co_return update_user_state(execution.run_state, [&](UserState& state) {
        if (state.last_turn_token_usage) {
            const chat::TokenUsage& usage = *state.last_turn_token_usage;
            context->emit_framework_event(framework::agent::framework_event::TokenUsage{
                usage.prompt_tokens, usage.completion_tokens, usage.total_tokens, usage.prompt_tokens_total,
                usage.completion_tokens_total});
        }
        return resume_outcome(ResumeAgent{(*agent)->agent_id, (*agent)->settings.sub_agent_route}, state, interrupt);
    });
}

std::string_view ResumeHandler::name() const { return framework::graph::interrupt_node_name; }

boost::asio::awaitable<Outcome<ResumeOutcome>> ResumeHandler::handle(framework::core::Interrupt input,
                                                                     SharedRunContext context,
                                                                     framework::agent::AgentExecution& execution) const {
    tracing::TracingSpan span("handle", "corvo::domain::agent_v3::agents::subagent::resume", tracing::Level::info);
    co_return co_await resume_interrupt(std::move(context), execution, std::move(input));
}

}  // namespace corvo::agent_v3::agents::subagent::resume

#pragma once
// The resume node of the sub-agent graph, its interrupt node ("__INTERRUPT__"): turns an answered
// interrupt into the outcome the "resume" router follows. The same logic serves the supervisor's
// resume step.

#include "domain/agent_v3/types/node_records.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "framework/agent/context.hpp"
#include "framework/graph/node_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace corvo::agent_v3::agents::subagent::resume {

using framework::graph::Outcome;
using framework::graph::SharedRunContext;

using ResumeOutcome = InterruptResult;

// The agent the interrupt is resumed for.
struct ResumeAgent {
    std::string_view agent_id;
    bool sub_agent_route = false;  // its definition's switch
};

// The outcome of an answered interrupt, with the run-state changes it implies (render cache and
// fallback re-plan state of `state`). A ToolConfirm or retry of this agent: CallTool with the
// decision (Reject when unanswered) or RePlan; another agent's: CallAgent (resume). AskUser and
// RetryManualConfirm: CallTool with the trigger calls and the decision for this agent's own task,
// CallAgent when the interrupt was caused by another task; FinishWork: RePlan.
ResumeOutcome resume_outcome(const ResumeAgent& agent, UserState& state, const framework::core::Interrupt& interrupt);

// The resume step for a graph node: emits the last turn's token usage again (when the state holds
// one), then resume_outcome with the agent of the run's definition and the run's UserState.
boost::asio::awaitable<Outcome<ResumeOutcome>> resume_interrupt(SharedRunContext context,
                                                                framework::agent::AgentExecution& execution,
                                                                framework::core::Interrupt interrupt);

class ResumeHandler final : public framework::graph::Handler<framework::core::Interrupt, ResumeOutcome> {
public:
    std::string_view name() const override;  // "__INTERRUPT__"
    boost::asio::awaitable<Outcome<ResumeOutcome>> handle(framework::core::Interrupt input, SharedRunContext context,
                                                          framework::agent::AgentExecution& execution) const override;
};

}  // namespace corvo::agent_v3::agents::subagent::resume

/*
 * Gives a wrapped planning step the supervisor's node name and otherwise only forwards: the
 * context is moved into the step, the execution goes by reference, and the outcome is returned as
 * received. The step must not be null.
 */
#include "domain/agent_v3/agents/supervisor/planning/planning_state_handler.hpp"

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;

std::string_view PlanningStateHandler::name() const { return node_name::supervisor_planning; }

boost::asio::awaitable<fg::Outcome<PlanningResult>> PlanningStateHandler::handle(fg::NoValue input,
                                                                                fg::SharedRunContext context,
                                                                                fg::AgentExecution& execution) const {
    fg::Outcome<PlanningResult> result = co_await step_->handle(input, std::move(context), execution);
    co_return result;
}

}  // namespace corvo::agent_v3::supervisor

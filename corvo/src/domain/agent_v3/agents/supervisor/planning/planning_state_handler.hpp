#pragma once
// The supervisor's model turn: exactly the sub-agent planning step, run on the supervisor's
// context and state; its result goes unchanged to the router "should_call_agent".

#include "domain/agent_v3/types/node_records.hpp"
#include "framework/graph/node_handler.hpp"

#include <memory>

namespace corvo::agent_v3::supervisor {

// The planning step the supervisor delegates to (the sub-agent's planning handler by default).
using PlanningStep = framework::graph::Handler<framework::graph::NoValue, PlanningResult>;

class PlanningStateHandler final : public PlanningStep {
public:
    explicit PlanningStateHandler(std::shared_ptr<const PlanningStep> step) : step_(std::move(step)) {}

    std::string_view name() const override;
    boost::asio::awaitable<framework::graph::Outcome<PlanningResult>> handle(
        framework::graph::NoValue input, framework::graph::SharedRunContext context,
        framework::graph::AgentExecution& execution) const override;

private:
    std::shared_ptr<const PlanningStep> step_;
};

}  // namespace corvo::agent_v3::supervisor

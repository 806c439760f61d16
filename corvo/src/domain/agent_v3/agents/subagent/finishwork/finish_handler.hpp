#pragma once
// The finishwork node of the sub-agent graph: lets the agent build its hand-off messages and
// returns the finish payload, the sub-agent's result, unchanged.

#include "framework/graph/node_handler.hpp"

namespace corvo::agent_v3::agents::subagent::finishwork {

class FinishStateHandler final
    : public framework::graph::Handler<framework::graph::GraphValue, framework::graph::GraphValue> {
public:
    std::string_view name() const override;
    boost::asio::awaitable<framework::graph::Outcome<framework::graph::GraphValue>> handle(
        framework::graph::GraphValue input, framework::graph::SharedRunContext context,
        framework::agent::AgentExecution& execution) const override;
};

}  // namespace corvo::agent_v3::agents::subagent::finishwork

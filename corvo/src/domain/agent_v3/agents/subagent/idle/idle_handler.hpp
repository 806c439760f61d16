#pragma once
// The idle node of the sub-agent graph: where a fresh run enters; it hands over to planning.

#include "framework/graph/node_handler.hpp"

namespace corvo::agent_v3::agents::subagent::idle {

class IdleStateHandler final : public framework::graph::Handler<framework::graph::NoValue, framework::graph::NoValue> {
public:
    std::string_view name() const override;
    boost::asio::awaitable<framework::graph::Outcome<framework::graph::NoValue>> handle(
        framework::graph::NoValue input, framework::graph::SharedRunContext context,
        framework::agent::AgentExecution& execution) const override;
};

}  // namespace corvo::agent_v3::agents::subagent::idle

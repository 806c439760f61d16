#pragma once
// The last node of a supervisor run: it releases its input and completes.

#include "framework/graph/node_handler.hpp"

namespace corvo::agent_v3::supervisor {

class ShutdownStateHandler final
    : public framework::graph::Handler<framework::graph::GraphValue, framework::graph::NoValue> {
public:
    std::string_view name() const override;
    boost::asio::awaitable<framework::graph::Outcome<framework::graph::NoValue>> handle(
        framework::graph::GraphValue input, framework::graph::SharedRunContext context,
        framework::graph::AgentExecution& execution) const override;
};

}  // namespace corvo::agent_v3::supervisor

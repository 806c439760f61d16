/*
 * Ends a supervisor run with an empty value whatever came in: the parameters are unnamed because
 * neither the input, the context nor the execution is read.
 */
#include "domain/agent_v3/agents/supervisor/shutdown/shutdown_state_handler.hpp"

#include "domain/agent_v3/types/node_records.hpp"

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;

std::string_view ShutdownStateHandler::name() const { return node_name::supervisor_shutdown; }

boost::asio::awaitable<fg::Outcome<fg::NoValue>> ShutdownStateHandler::handle(fg::GraphValue, fg::SharedRunContext,
                                                                             fg::AgentExecution&) const {
    co_return fg::NoValue();
}

}  // namespace corvo::agent_v3::supervisor

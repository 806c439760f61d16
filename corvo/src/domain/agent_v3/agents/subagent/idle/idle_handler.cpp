#include "domain/agent_v3/agents/subagent/idle/idle_handler.hpp"

#include "domain/agent_v3/types/node_records.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"

namespace corvo::agent_v3::agents::subagent::idle {

using framework::graph::NoValue;

std::string_view IdleStateHandler::name() const { return node_name::subagent_idle; }

boost::asio::awaitable<framework::graph::Outcome<NoValue>> IdleStateHandler::handle(
    NoValue, framework::graph::SharedRunContext context, framework::agent::AgentExecution&) const {
    auto span = tracing::drelm_span("handle", "kesto_corvo_v3_subagent_init_task_handle");
    context.reset();
    co_return NoValue{};
}

}  // namespace corvo::agent_v3::agents::subagent::idle

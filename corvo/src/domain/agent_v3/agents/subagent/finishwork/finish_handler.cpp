/*
 * Closes a sub-agent run by storing hand-off messages in the run state when the agent asks for
 * them, then passing the payload through. It reads the registry directly instead of calling
 * subagent_definition(), so a missing registry or definition means no hand-off, not an error.
 */
#include "domain/agent_v3/agents/subagent/finishwork/finish_handler.hpp"

#include "domain/agent_v3/agents/definition/subagent_definition.hpp"
#include "domain/agent_v3/types/node_records.hpp"
#include "framework/agent/context.hpp"
#include "infrastructure/tracing/tracing.hpp"

namespace corvo::agent_v3::agents::subagent::finishwork {

using framework::graph::GraphValue;
using framework::graph::Outcome;

std::string_view FinishStateHandler::name() const { return node_name::subagent_finishwork; }

boost::asio::awaitable<Outcome<GraphValue>> FinishStateHandler::handle(GraphValue input,
                                                                      framework::graph::SharedRunContext context,
                                                                      framework::agent::AgentExecution& execution) const {
    tracing::TracingSpan span("handle", "corvo::domain::agent_v3::agents::subagent::finishwork", tracing::Level::info);
    const definition::SharedSubAgentDefinition* agent =
        context && context->registry() ? context->registry()->try_get_global<definition::SharedSubAgentDefinition>()
                                       : nullptr;
    // An absent handoff_switch counts as off, so a builder alone is not enough.
    if (agent && *agent && (*agent)->handoff_builder && (*agent)->handoff_switch.value_or(false) &&
        (*agent)->handoff_enabled) {
        std::shared_ptr<definition::HandoffBuilder> builder = (*agent)->handoff_builder;
        // The builder gets a copy, which leaves the run's own message list intact.
        std::vector<framework::Message> messages = execution.run_state.messages;
        auto handoff = co_await builder->build(std::move(messages));
        // A failed build fails the node before handoff_messages is assigned, so the earlier value
        // stays and the payload is not returned.
        if (!handoff) co_return std::unexpected(std::move(handoff.error()));
        execution.run_state.handoff_messages = std::move(*handoff);
    }
    co_return input;
}

}  // namespace corvo::agent_v3::agents::subagent::finishwork

#pragma once
// What the nodes of a v3 agent's runs read from its registry besides its definition: the planning
// step's agent (model providers, prompts, history, tool map), the tool execution of its calls,
// the supervisor's switches and limits; and what a task adds to every agent it runs (the chat
// context, its cancellation token).

#include "domain/agent_v3/error.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_context.hpp"
#include "domain/agent_v3/workflow/default_agent_factory.hpp"
#include "domain/records/chat_turn/chat_context_entity_fwd.hpp"
#include "framework/agent/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace corvo::agent_v3::workflow {

// The execution's neighbours for one run: a call's views go out as the run's framework events, a
// call's result is recorded through the run's history store against the call its execution holds;
// no snippets, core memory off.
std::shared_ptr<ToolcallServices> run_toolcall_services(std::shared_ptr<const framework::agent::RunContext> context);

// The store the framework records a run's messages through: the agent's history store, with the
// agent's request, model and chat context (null when the agent has no history store).
std::shared_ptr<framework::agent::HistoryStore> run_history_store(const CreatedAgent& agent);

// Sets the planning agent, the tool-call execution (context provider and executor) and the
// supervisor run settings in the agent's registry (`parts.extensions`).
void attach_run_parts(AgentBuildInput& parts);

// Sets the task's chat context and its cancellation token in the registry of the agent, and in
// the registry of each of its sub-agents the context forked for that sub-agent.
void attach_task_parts(const CreatedAgent& agent, const chat::SharedChatContextEntity& chat);

// Fills the agent's tool definitions and its definitions map from its tools' own definition
// steps, in a context of the agent's run configuration and of its registry (the task's chat
// context once attached), then its sub-agents'. Two tools declaring one name fail the creation.
boost::asio::awaitable<std::expected<void, AgentV3Error>> fill_tool_definitions(std::shared_ptr<CreatedAgent> agent);

// The chat context a sub-agent runs in: the parent's, forked to name the sub-agent as its agent
// (the parent's as the parent agent) and to hold the sub-agent's model.
chat::SharedChatContextEntity sub_agent_chat_context(const CreatedAgent& sub, const chat::SharedChatContextEntity& parent);

}  // namespace corvo::agent_v3::workflow

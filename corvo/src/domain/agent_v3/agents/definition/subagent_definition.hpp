#pragma once
// What the nodes of a v3 agent graph read of the agent they run for: its name and id, its
// definition settings, the values of its monitoring spans and its optional hand-off builder. The
// factory puts one into the agent's registry; nodes find it through the run context.

#include "domain/agent_v3/agents/definition/agent_definition_settings.hpp"
#include "framework/agent/context.hpp"
#include "framework/core/error.hpp"
#include "framework/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::agents::definition {

// Turns the run's messages into the hand-off messages of a finished agent.
class HandoffBuilder {
public:
    virtual ~HandoffBuilder() = default;
    virtual boost::asio::awaitable<std::expected<std::vector<framework::Message>, framework::core::AgentError>> build(
        std::vector<framework::Message> messages) = 0;
};

struct SubAgentDefinition {
    std::string name;      // shown in logs
    std::string agent_id;  // compared with the agent ids of interrupts
    AgentDefinitionSettings settings;
    // The fields of the nodes' "handle" spans.
    std::string model_name;
    bool native_function_call = false;
    std::string agent_type;
    std::optional<std::string> parent_agent_type;
    std::optional<std::string> parent_model_name;
    // Used only when the builder is set, the first switch is present and on, and the second is on.
    std::shared_ptr<HandoffBuilder> handoff_builder;
    std::optional<bool> handoff_switch;
    bool handoff_enabled = false;
};

using SharedSubAgentDefinition = std::shared_ptr<const SubAgentDefinition>;

// The definition held by the run's registry (set as a SharedSubAgentDefinition); an internal
// error naming the missing type when there is none.
std::expected<SharedSubAgentDefinition, framework::core::AgentError> subagent_definition(
    const framework::agent::RunContext& context);

}  // namespace corvo::agent_v3::agents::definition

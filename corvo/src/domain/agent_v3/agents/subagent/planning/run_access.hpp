#pragma once
// How a planning step reaches the run's user state and run configuration.

#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "framework/agent/context.hpp"
#include "framework/agent/execution.hpp"
#include "framework/core/error.hpp"

#include <expected>
#include <memory>

namespace corvo::agent_v3::agents::subagent::planning {

// The run's user state, written in place; a run without one starts a fresh one.
UserState& user_state(framework::agent::RunState& run_state);

// The run configuration of the context (held by its registry)'s run, or InternalError "Global of type ... has not been set".
std::expected<const V2RunTaskConfig*, framework::core::AgentError> run_task_config(
    const framework::agent::RunContext& context);

// The same, shared: the run's own when its agent registered it, else a copy.
std::expected<std::shared_ptr<const V2RunTaskConfig>, framework::core::AgentError> shared_run_task_config(
    const framework::agent::RunContext& context);

}  // namespace corvo::agent_v3::agents::subagent::planning

/*
 * Gives planning steps typed access to what a run carries: its mutable user state and its
 * configuration, the latter either borrowed or shared.
 */
#include "domain/agent_v3/agents/subagent/planning/run_access.hpp"

#include "framework/agent/react_agent.hpp"

namespace corvo::agent_v3::agents::subagent::planning {

// A state that holds no UserState is replaced by a fresh one, so the reference is always valid on
// return, but only until the run state's value is replaced again.
UserState& user_state(framework::agent::RunState& run_state) {
    if (!run_state.state.get<UserState>()) run_state.state = framework::DynData::of(UserState{});
    // The value lives in the non-const run state; DynData only hands out const access.
    return *const_cast<UserState*>(run_state.state.get<UserState>());
}

// The pointer is borrowed from the registry and must not outlive it. A null registry and an absent
// configuration give the same error.
std::expected<const V2RunTaskConfig*, framework::core::AgentError> run_task_config(
    const framework::agent::RunContext& context) {
    if (context.registry())
        if (const auto* config = context.registry()->try_get_global<V2RunTaskConfig>())
            return config;
    return std::unexpected(framework::core::AgentError::internal(
        framework::missing_global_text(framework::global_type_name<V2RunTaskConfig>())));
}

std::expected<std::shared_ptr<const V2RunTaskConfig>, framework::core::AgentError> shared_run_task_config(
    const framework::agent::RunContext& context) {
    if (context.registry())
        if (auto config = framework::agent::shared_run_config<V2RunTaskConfig>(*context.registry())) return config;
    return std::unexpected(framework::core::AgentError::internal(
        framework::missing_global_text(framework::global_type_name<V2RunTaskConfig>())));
}

}  // namespace corvo::agent_v3::agents::subagent::planning

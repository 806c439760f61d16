#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"

namespace corvo::agent_v3::supervisor {

UserState user_state_of(const framework::agent::RunState& run_state) {
    if (const UserState* state = run_state.state.get<UserState>()) return *state;
    return UserState{};
}

void merge_batch_states(framework::agent::RunState& target, const std::vector<framework::agent::RunState>& copies) {
    const std::size_t artifacts_before = target.artifacts.size();
    const UserState before = user_state_of(target);
    UserState merged = before;
    for (const auto& copy : copies) {
        for (std::size_t i = artifacts_before; i < copy.artifacts.size(); ++i)
            target.artifacts.push_back(copy.artifacts[i]);
        const UserState* state = copy.state.get<UserState>();
        if (!state) continue;
        if (state->should_finished) merged.should_finished = true;
        if (state->last_agent_finish_summary != before.last_agent_finish_summary)
            merged.last_agent_finish_summary = state->last_agent_finish_summary;
    }
    target.state = framework::DynData::of(std::move(merged));
}

}  // namespace corvo::agent_v3::supervisor

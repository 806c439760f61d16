#pragma once
// Reading and changing the supervisor's UserState inside a RunState, and folding what the tasks of
// a batch wrote into their RunState copies back into the node's own RunState.

#include "domain/agent_v3/types/user_state.hpp"
#include "framework/agent/execution.hpp"

#include <utility>
#include <vector>

namespace corvo::agent_v3::supervisor {

// The state's UserState; a default one when the state holds another type (a fresh run).
UserState user_state_of(const framework::agent::RunState& run_state);

// Runs `change` on a copy of the UserState and stores the copy back.
template <class F>
void update_user_state(framework::agent::RunState& run_state, F&& change) {
    UserState state = user_state_of(run_state);
    std::forward<F>(change)(state);
    run_state.state = framework::DynData::of(std::move(state));
}

// Folds the batch tasks' RunState copies into `target`, in the given (batch) order. Each copy
// started as `target` did; what a copy added on top is taken over: artifacts appended past the
// original end, `should_finished` once any copy set it, `last_agent_finish_summary` when a copy
// changed it (a later copy wins). Messages reach the history from the tasks themselves.
void merge_batch_states(framework::agent::RunState& target, const std::vector<framework::agent::RunState>& copies);

}  // namespace corvo::agent_v3::supervisor

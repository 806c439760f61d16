#pragma once
// The sub-agent's UserState inside a run state: the framework keeps it type-erased and read-only,
// so a node changes a copy and puts it back.

#include "domain/agent_v3/types/user_state.hpp"
#include "framework/agent/execution.hpp"

#include <utility>

namespace corvo::agent_v3::agents::subagent {

// The state a sub-agent run starts from: no turn counted yet (the first planning step's increment
// makes the count 0; written as -1) and the first turn ahead.
inline UserState fresh_user_state() {
    UserState state;
    state.turns = -1;
    state.first_turn = true;
    return state;
}

// The run state's UserState, or a default one when it holds none.
inline UserState user_state_of(const framework::agent::RunState& run_state) {
    const UserState* state = run_state.state.get<UserState>();
    return state ? *state : UserState{};
}

template <class F>
decltype(auto) update_user_state(framework::agent::RunState& run_state, F&& change) {
    UserState state = user_state_of(run_state);
    struct PutBack {
        framework::agent::RunState& run_state;
        UserState& state;
        ~PutBack() { run_state.state = framework::DynData::of(std::move(state)); }
    } put_back{run_state, state};
    return std::forward<F>(change)(state);
}

}  // namespace corvo::agent_v3::agents::subagent

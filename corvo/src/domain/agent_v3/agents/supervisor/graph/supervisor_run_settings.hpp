#pragma once
// The running supervisor's switches and batch limits, set by the agent factory in the agent's
// registry of globals and read by the supervisor's nodes through the run context.

#include "framework/agent/context.hpp"

#include <chrono>
#include <cstdint>

namespace corvo::agent_v3::supervisor {

struct SupervisorRunSettings {
    // The idle node copies the request's plan-mode flag into the state.
    bool follow_plan_mode = false;
    // Sub-agent calls read the model's "Task" call for their type.
    bool default_sub_agent_route = false;
    // Sub-agent batches run one call at a time.
    bool serial_sub_agents = false;
    // Tasks of a batch that run at once; 0 runs one.
    std::uint32_t max_concurrent_tasks = 5;
    // Whole seconds a batch task may run once it holds its permit.
    std::uint32_t concurrent_task_timeout_secs = 300;
};

// The settings of the context's registry chain; the defaults above when none were set.
const SupervisorRunSettings& supervisor_run_settings(const framework::agent::RunContext& context);

// The per-task time-out of a batch.
inline std::chrono::milliseconds batch_task_timeout(const SupervisorRunSettings& settings) {
    return std::chrono::seconds(settings.concurrent_task_timeout_secs);
}

}  // namespace corvo::agent_v3::supervisor

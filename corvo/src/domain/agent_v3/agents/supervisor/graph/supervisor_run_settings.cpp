/*
 * Returns a reference either into the context's registry or to one static default object, so
 * callers should not keep it beyond the registry's life.
 */
#include "domain/agent_v3/agents/supervisor/graph/supervisor_run_settings.hpp"

namespace corvo::agent_v3::supervisor {

const SupervisorRunSettings& supervisor_run_settings(const framework::agent::RunContext& context) {
    static const SupervisorRunSettings defaults;
    if (const auto& registry = context.registry())
        if (const auto* settings = registry->try_get_global<SupervisorRunSettings>()) return *settings;
    return defaults;
}

}  // namespace corvo::agent_v3::supervisor

#pragma once
// How core memory is enabled for a run, written as its snake_case text.

#include <boost/describe/enum.hpp>

namespace corvo::agent_v3 {

enum class CoreMemoryType {
    enabled,
    enabled_by_env,
    disabled_by_remote,
    disabled_by_user,
    disabled_by_model,
    disabled_for_cloud_workflow_as_core_memory_not_supported,
};
BOOST_DESCRIBE_ENUM(CoreMemoryType, enabled, enabled_by_env, disabled_by_remote, disabled_by_user, disabled_by_model,
                    disabled_for_cloud_workflow_as_core_memory_not_supported)

}  // namespace corvo::agent_v3

#pragma once
// The version of the agent server's process that runs an agent type, written "v1", "v2" or "v3".

#include <boost/describe/enum.hpp>

namespace corvo::agent {

enum class CloudAgentVersion { v1, v2, v3 };
BOOST_DESCRIBE_ENUM(CloudAgentVersion, v1, v2, v3)

}  // namespace corvo::agent

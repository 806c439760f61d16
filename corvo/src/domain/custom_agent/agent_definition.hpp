#pragma once
// The stored record of an agent.

#include <boost/json.hpp>

namespace corvo::custom_agent {

using AgentDefinition = boost::json::value;

}  // namespace corvo::custom_agent

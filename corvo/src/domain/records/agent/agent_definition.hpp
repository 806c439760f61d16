#pragma once
// The stored record of an agent.

#include <boost/json.hpp>

namespace corvo::agent {

using AgentDefinition = boost::json::value;

}  // namespace corvo::agent

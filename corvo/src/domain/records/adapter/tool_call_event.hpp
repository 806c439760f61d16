#pragma once
// The agent server's stream event of one tool call; later events of a call carry more of its
// arguments.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvo::adapter {

struct ToolCallEvent {
    std::string agent_type;
    std::string agent_id;
    std::string agent_name;
    std::string agent_run_id;
    std::optional<std::vector<std::string>> parent_agent_run_id;
    std::string toolcall_id;
    std::string tool_name;
    std::string arguments;  // JSON text
    bool first_data = false;
    bool require_local_execution = false;
    std::optional<boost::json::value> extra;
    friend bool operator==(const ToolCallEvent&, const ToolCallEvent&) = default;
};
CORVO_JSON_RECORD(ToolCallEvent, (),
                  (agent_type, agent_id, agent_name, agent_run_id, parent_agent_run_id, toolcall_id, tool_name,
                   arguments, first_data, require_local_execution, extra))

}  // namespace corvo::adapter

CORVO_JSON_RECORD_EXTERN(corvo::adapter::ToolCallEvent);

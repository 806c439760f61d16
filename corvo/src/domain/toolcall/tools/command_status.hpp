#pragma once
// The IDE's answer about a terminal command turned into a tool result.

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/toolcall/toolcall_status.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include <boost/json/value.hpp>

namespace corvo::toolcall {

// The command tools' run result moved member by member from the IDE's terminal result.
agent_v3::tools::RunCommandResult run_command_result_of(const ide_command::RunTerminalResult& terminal);

struct CommandStatusConversion {
    boost::json::value result;  // the ToolcallResult's JSON form
    ToolcallStatus status = ToolcallStatus::success;
    bool still_running = false;
};

// Success for code 0, else failed with the code's error text; the data is the run result.
CommandStatusConversion convert_command_status_response(
    const ide_command::ToolCommandResponse<ide_command::RunTerminalResult>& reply);
// A reply whose code was already checked (0).
CommandStatusConversion convert_command_status_response(const ide_command::RunTerminalResult& terminal);

}  // namespace corvo::toolcall

#pragma once
// Tools whose run is one IDE or service call: `unknown` (the corrective text for a name the turn
// does not offer), `stop_command`, `special_get_diagnostics_after_finish`; and the one mapping from
// a failed IDE command to a tool error.

#include "domain/toolcall/base_tool.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"

namespace corvo::toolcall {


// "PathNotFoundError", "Unknown_4011", "IDECommandError_Timeout", ...
std::string ide_error_code_name(const ide_command::IdeCommandError& error);

// CommandError(code name, context + ", the err is: " + display text).
ToolcallError ide_failure_to_tool_error(const ide_command::IdeCommandError& error, std::string context);

inline constexpr std::string_view json_feedback_text =
    "Received content is not a legal json, model must return json and obey the <json_schema/>.  Starting chars of "
    "received content is in above assistant section. Try to do it right in next round, but must give up trying in 5 "
    "times and finish it.";
inline constexpr std::string_view empty_name_feedback_text =
    "Tool's name that model provided is empty string. If model cannot find a suitable tool, model should use tool to "
    "finish this conversation.";
std::string not_found_feedback_text(std::string_view tool_name);

class UnknownTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
};

class StopCommandTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
};

class DiagnosticsAfterFinishTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
};

}  // namespace corvo::toolcall

#pragma once
// The built-in auto-run default, the query of the user's settings, and the run mode a tool call is
// reported under.

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/adapter/ide_command/auto_run_config_records.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::run_policy {

using ide_command::auto_run_flag_as_str;
using ide_command::auto_run_mode_as_str;
using ide_command::AutoRunCommandsConfigV2;
using ide_command::AutoRunConfig;
using ide_command::AutoRunConfigFlagV2;
using ide_command::AutoRunFlag;
using ide_command::AutoRunMode;
using ide_command::file_op_mode_as_str;
using ide_command::FileOpConfig;
using ide_command::FileOpMode;

// The default-constructed configuration.
AutoRunConfig default_auto_run_config();

// The surface in force: `vond` in vond mode, else `ide`.
const AutoRunConfigFlagV2& selected_flags(const AutoRunConfig& config, const chat::AgentContext& ctx);

using AutoRunConfigReply = std::expected<ide_command::ToolCommandResponse<AutoRunConfig>, ide_command::IdeCommandError>;

// Usable: the command succeeded, its code is 0 and it carries no error message.
bool is_usable(const AutoRunConfigReply& reply);
// "Ok(...)" with the reply, or "Err(...)" with the error.
std::string reply_debug(const AutoRunConfigReply& reply);

// The IDE's configuration when its reply is usable, else the built-in default (the failed reply
// logged when `log_failure`).
boost::asio::awaitable<AutoRunConfig> query_auto_run_config(std::shared_ptr<const chat::AgentContext> ctx,
                                                            bool log_failure);

// Whether file operations on `outside` (paths outside every workspace folder, at least one) wait
// for the user under the file-op settings: "alwaysAsk" always, "alwaysRun" never, "whitelist"
// unless every path is covered by an allowed pattern (`match_command_patterns`).
bool file_op_needs_confirm(const FileOpConfig& config, const std::vector<std::string>& outside);

struct RunModeResolution {
    std::optional<std::string> run_mode;
    std::optional<std::string> run_mode_version;
    bool operator==(const RunModeResolution&) const = default;
};

// The run mode and version a tool call is reported under; only run_command, run_mcp and
// RunCommand ask the IDE.
boost::asio::awaitable<RunModeResolution> resolve_auto_run_config(std::shared_ptr<const chat::AgentContext> ctx,
                                                                  std::string tool_name);

}  // namespace corvo::run_policy

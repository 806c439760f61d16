#pragma once
// The user's auto-run settings as the IDE returns them for "getAutoRunConfig", their built-in
// default, and the run mode a tool call is reported under.

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::run_policy {

// The enumerators are the wire names.
enum class AutoRunMode : std::uint8_t { alwaysAsk, whitelist, blacklist, alwaysRun };
BOOST_DESCRIBE_ENUM(AutoRunMode, alwaysAsk, whitelist, blacklist, alwaysRun)
enum class AutoRunFlag : std::uint8_t { alwaysAsk, alwaysRun };
BOOST_DESCRIBE_ENUM(AutoRunFlag, alwaysAsk, alwaysRun)
enum class FileOpMode : std::uint8_t { alwaysAsk, whitelist, alwaysRun };
BOOST_DESCRIBE_ENUM(FileOpMode, alwaysAsk, whitelist, alwaysRun)

std::string_view auto_run_mode_as_str(AutoRunMode mode);
std::string_view auto_run_flag_as_str(AutoRunFlag flag);
std::string_view file_op_mode_as_str(FileOpMode mode);

struct AutoRunConfigFlagV2 {
    AutoRunFlag mcp_auto_run = AutoRunFlag::alwaysAsk;
    AutoRunMode command_mode = AutoRunMode::alwaysAsk;
    bool operator==(const AutoRunConfigFlagV2&) const = default;
};
CORVO_JSON_RECORD(AutoRunConfigFlagV2, (), (mcp_auto_run, command_mode))
constexpr json::RecordOptions corvo_json_options(const AutoRunConfigFlagV2*) { return {.naming = json::Naming::camel_case}; }

struct AutoRunCommandsConfigV2 {
    std::vector<std::string> allow_list;
    std::vector<std::string> deny_list;
    bool operator==(const AutoRunCommandsConfigV2&) const = default;
};
CORVO_JSON_RECORD(AutoRunCommandsConfigV2, (), (allow_list, deny_list))
constexpr json::RecordOptions corvo_json_options(const AutoRunCommandsConfigV2*) {
    return {.naming = json::Naming::camel_case};
}

struct FileOpConfig {
    FileOpMode mode = FileOpMode::whitelist;
    std::vector<std::string> allow_paths;
    bool operator==(const FileOpConfig&) const = default;
};
CORVO_JSON_RECORD(FileOpConfig, (), (mode, allow_paths))
constexpr json::RecordOptions corvo_json_options(const FileOpConfig*) { return {.naming = json::Naming::camel_case}; }

// Default-constructed, it is the built-in default.
struct AutoRunConfig {
    AutoRunConfigFlagV2 ide{AutoRunFlag::alwaysAsk, AutoRunMode::alwaysAsk};
    AutoRunConfigFlagV2 vond{AutoRunFlag::alwaysRun, AutoRunMode::blacklist};
    AutoRunCommandsConfigV2 commands;
    std::string confirm_mode = "default";
    std::optional<std::string> run_mode_version;
    FileOpConfig file_op;
    bool operator==(const AutoRunConfig&) const = default;
};
CORVO_JSON_RECORD(AutoRunConfig, (), (ide, vond, commands, confirm_mode, run_mode_version, file_op))
inline constexpr std::string_view auto_run_config_defaulted[] = {"file_op"};
constexpr json::RecordOptions corvo_json_options(const AutoRunConfig*) {
    return {.naming = json::Naming::camel_case, .defaulted = auto_run_config_defaulted};
}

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

CORVO_JSON_RECORD_EXTERN(corvo::run_policy::AutoRunConfigFlagV2);
CORVO_JSON_RECORD_EXTERN(corvo::run_policy::AutoRunCommandsConfigV2);
CORVO_JSON_RECORD_EXTERN(corvo::run_policy::FileOpConfig);
CORVO_JSON_RECORD_EXTERN(corvo::run_policy::AutoRunConfig);

#pragma once
// The user's auto-run settings as the IDE returns them for "getAutoRunConfig". Default-constructed,
// the configuration is the built-in default the run policy falls back to, and the data of a reply
// without "data".

#include "corvo/base/json_codec.hpp"

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::ide_command {

// The enumerators are the wire names.
enum class AutoRunMode : std::uint8_t { alwaysAsk, whitelist, blacklist, alwaysRun };
BOOST_DESCRIBE_ENUM(AutoRunMode, alwaysAsk, whitelist, blacklist, alwaysRun)
enum class AutoRunFlag : std::uint8_t { alwaysAsk, alwaysRun };
BOOST_DESCRIBE_ENUM(AutoRunFlag, alwaysAsk, alwaysRun)
enum class FileOpMode : std::uint8_t { alwaysAsk, whitelist, alwaysRun };
BOOST_DESCRIBE_ENUM(FileOpMode, alwaysAsk, whitelist, alwaysRun)
// The IDE's reply text holds a run mode as its name only.
constexpr json::EnumOptions corvo_json_enum_options(const AutoRunMode*) { return {.name_only_from_text = true}; }
constexpr json::EnumOptions corvo_json_enum_options(const AutoRunFlag*) { return {.name_only_from_text = true}; }
constexpr json::EnumOptions corvo_json_enum_options(const FileOpMode*) { return {.name_only_from_text = true}; }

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

// "fileOp" may be left out (whitelist, no paths); the other members except "runModeVersion" are required.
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

}  // namespace corvo::ide_command

CORVO_JSON_RECORD_EXTERN(corvo::ide_command::AutoRunConfigFlagV2);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::AutoRunCommandsConfigV2);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::FileOpConfig);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::AutoRunConfig);

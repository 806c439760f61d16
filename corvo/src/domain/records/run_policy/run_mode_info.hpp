#pragma once
// How the run policy lets one tool call run: the mode and its rule version, the commands it saw and
// blocked, the sandbox's state and the lists the command hit. The policy's verdict, the stored
// confirmation of a plan item and the v3 agent's tool call each hold one, written flat among their
// own members (their codecs list it as flattened), so their wire forms keep these keys in place.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::run_policy {

struct RunModeInfo {
    std::optional<std::string> run_mode;
    std::optional<std::vector<std::string>> running_command_list;
    std::optional<std::string> block_level;
    std::optional<std::vector<std::string>> block_command_list;
    std::optional<std::string> run_mode_version;
    std::optional<std::string> sandbox_status;
    std::optional<std::string> sandbox_recovery_type;
    std::optional<std::string> sandbox_config_command;
    std::optional<std::vector<std::string>> hit_red_list;
    std::optional<std::vector<std::string>> hit_black_list;
    std::optional<std::string> now_run_mode;

    bool operator==(const RunModeInfo&) const = default;
};
CORVO_JSON_RECORD(RunModeInfo, (),
                  (run_mode, running_command_list, block_level, block_command_list, run_mode_version, sandbox_status,
                   sandbox_recovery_type, sandbox_config_command, hit_red_list, hit_black_list, now_run_mode))

// The member name under which a record holds its run-mode facts, for its `flattened` option.
inline constexpr std::string_view run_mode_info_flattened[] = {"run_mode_info"};

}  // namespace corvo::run_policy

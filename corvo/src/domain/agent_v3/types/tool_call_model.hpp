#pragma once
// One tool call as the v3 agent keeps it: the tool, its parameters, its state and the run
// policy's decisions about it. Every member is written, absent ones as null.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::agent_v3 {

// The states that carry nothing, written as their bare name.
enum class ToolCallPhase { PendingConfirmation, Confirmed, Skipped, Streaming, Running };
BOOST_DESCRIBE_ENUM(ToolCallPhase, PendingConfirmation, Confirmed, Skipped, Streaming, Running)

// {"Completed": {"Success": result}} or {"Completed": {"PartialSuccess": result}}.
struct ToolCallCompletion {
    enum class Kind { Success, PartialSuccess } kind = Kind::Success;
    boost::json::value result;
};

// {"Failed": {"error_message": ..., "failed_result": ...}}.
struct ToolCallFailure {
    std::string error_message;
    std::optional<boost::json::value> failed_result;
};
CORVO_JSON_RECORD(ToolCallFailure, (), (error_message, failed_result))
constexpr json::RecordOptions corvo_json_options(const ToolCallFailure*) { return {.null_for_absent = true}; }

using ToolCallState = std::variant<ToolCallPhase, ToolCallCompletion, ToolCallFailure>;

struct ToolCallModel {
    std::string id;
    std::string name;
    std::optional<boost::json::value> params;
    ToolCallState state = ToolCallPhase::PendingConfirmation;
    std::optional<std::string> thought;
    std::string created_by;
    std::string model_toolcall_id;
    std::optional<std::string> agent_run_id;
    std::optional<boost::json::value> meta;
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
};
CORVO_JSON_RECORD(ToolCallModel, (),
                  (id, name, params, state, thought, created_by, model_toolcall_id, agent_run_id, meta, run_mode,
                   running_command_list, block_level, block_command_list, run_mode_version, sandbox_status,
                   sandbox_recovery_type, sandbox_config_command, hit_red_list, hit_black_list, now_run_mode))
constexpr json::RecordOptions corvo_json_options(const ToolCallModel*) { return {.null_for_absent = true}; }

}  // namespace corvo::agent_v3

namespace corvo::json {

template <>
struct Codec<agent_v3::ToolCallState> {
    static Result<agent_v3::ToolCallState> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const agent_v3::ToolCallState& state);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::ToolCallFailure);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::ToolCallModel);

#pragma once
// The JSON form of one IDE command call and of the IDE's reply, as they travel over the host IPC
// inside the params of an "execute_command" request.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::ide_command {

// Written with all five keys; absent members as null.
struct ExecuteCommandRequest {
    std::string session_id;
    std::string command_id;
    std::optional<std::vector<std::string>> args;
    std::optional<std::int64_t> timeout_ms;
    std::optional<std::map<std::string, std::string>> extra;
};
CORVO_JSON_RECORD(ExecuteCommandRequest, (), (session_id, command_id, args, timeout_ms, extra))
constexpr json::RecordOptions corvo_json_options(const ExecuteCommandRequest*) { return {.null_for_absent = true}; }

struct BaseResp {
    std::optional<std::string> status_message;
    std::optional<std::int32_t> status_code;
    std::optional<std::map<std::string, std::string>> extra;
};
CORVO_JSON_RECORD(BaseResp, (), (status_message, status_code, extra))

struct CommandResultPayload {
    std::optional<std::string> payload;
    std::optional<std::string> error;
};
CORVO_JSON_RECORD(CommandResultPayload, (), (payload, error))

struct ExecuteCommandResponse {
    BaseResp base_resp;
    std::optional<CommandResultPayload> results;
};
CORVO_JSON_RECORD(ExecuteCommandResponse, (), (base_resp, results))

}  // namespace corvo::ide_command

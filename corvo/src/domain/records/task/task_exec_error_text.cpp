#include "domain/records/task/task_exec_error_text.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"

namespace corvo::task {

namespace {

std::string remote_error_fields(const TaskExecError& e) {
    return std::to_string(e.code) + ", message: " + e.message + ", extra: " + json::debug_form(e.extra);
}

}  // namespace

std::string display_text(const TaskExecError& error) {
    using K = TaskExecError::Kind;
    switch (error.kind) {
        case K::LLMRemoteError: return "[task] LLM remote error, code: " + remote_error_fields(error);
        case K::InfraError: return "[task] infra error: " + error.message;
        case K::SystemError: return "[task] system error: " + error.message;
        case K::StopDupToolCall: return "[task] stop duplicated tool calls: " + error.message;
        case K::Other: return error.message;
        case K::UserStopped: return "[task] user stopped";
    }
    return error.message;
}

std::string debug_text(const TaskExecError& error) {
    using K = TaskExecError::Kind;
    const std::string quoted = json::debug_quoted(error.message);
    switch (error.kind) {
        case K::LLMRemoteError:
            return "LLMRemoteError { code: " + std::to_string(error.code) + ", message: " + quoted +
                   ", extra: " + json::debug_form(error.extra) + ", model_call_chain: None }";
        case K::InfraError: return "InfraError(" + quoted + ")";
        case K::SystemError: return "SystemError(" + quoted + ")";
        case K::StopDupToolCall: return "StopDupToolCall(" + quoted + ")";
        case K::Other: return "Other(" + quoted + ")";
        case K::UserStopped: return "UserStopped";
    }
    return quoted;
}

}  // namespace corvo::task

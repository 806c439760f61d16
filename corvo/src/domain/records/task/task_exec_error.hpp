#pragma once
// The error of a task run as the history service and plan execution produce or pass it on: a
// failed model request, a storage failure, a failure worded by the operation, repeated tool calls.

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::task {

struct TaskExecError {
    enum class Kind {
        LLMRemoteError,
        InfraError,       // a repository error's display text
        SystemError,      // a text the failing operation words itself
        StopDupToolCall,  // "use the same tool calls more than <n> times"
        Other,            // passed through from a neighbour (a history adapter, a model call)
        UserStopped,      // the user stopped the run
    } kind = Kind::SystemError;
    std::string message;
    std::int32_t code = 0;              // LLMRemoteError
    std::optional<std::string> extra;   // LLMRemoteError

    static TaskExecError infra(std::string text) { return {Kind::InfraError, std::move(text), 0, std::nullopt}; }
    static TaskExecError system(std::string text) { return {Kind::SystemError, std::move(text), 0, std::nullopt}; }
    static TaskExecError user_stopped() { return {Kind::UserStopped, {}, 0, std::nullopt}; }
    static TaskExecError stop_dup_tool_call(std::uint64_t threshold) {
        return {Kind::StopDupToolCall, "use the same tool calls more than " + std::to_string(threshold) + " times", 0,
                std::nullopt};
    }
    friend bool operator==(const TaskExecError&, const TaskExecError&) = default;
};

}  // namespace corvo::task

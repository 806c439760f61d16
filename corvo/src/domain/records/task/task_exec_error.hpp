#pragma once
// The one error of task execution: every plan loop, agent run and task service reports its
// failures as one of these kinds. Each kind has a display text, a kind name and an error status.

#include "domain/records/adapter/model_call_chain.hpp"
#include "domain/records/model/model_call_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::task {

struct TaskExecError {
    enum class Kind {
        NotFound,
        ProjectNotFoundError,
        ModelError,  // `model_error`
        LLMRemoteError,  // `code`, `message`, `extra`, `model_call_chain`
        SystemError,
        ExceedTurnsLimit,
        LLMInvalidJSONError,
        LLMInvalidJSONShouldFixError,
        InfraError,  // a repository error's display text
        PromptTokenExceedLimit,
        McpToolNameTooLong,  // `message` is the tool name
        StopDupToolCall,
        StopContentLoop,
        PromptTooLong,
        EmitMessageError,
        TaskCanceled,
        AgentError,
        ToolRetryLimitReached,
        UserStopped,
        ContentSecurityBlocked,  // `rule_name`, `message`
    } kind = Kind::SystemError;
    std::string message;                // the payload text of the kinds that carry one
    std::int32_t code = 0;              // LLMRemoteError
    std::optional<std::string> extra;   // LLMRemoteError
    std::optional<std::vector<adapter::ModelCallChainItem>> model_call_chain;  // LLMRemoteError
    std::string rule_name;              // ContentSecurityBlocked
    std::optional<model::ModelCallError> model_error;  // ModelError

    static TaskExecError of(Kind kind, std::string text = {}) {
        TaskExecError e;
        e.kind = kind;
        e.message = std::move(text);
        return e;
    }
    static TaskExecError not_found() { return of(Kind::NotFound); }
    static TaskExecError infra(std::string text) { return of(Kind::InfraError, std::move(text)); }
    static TaskExecError system(std::string text) { return of(Kind::SystemError, std::move(text)); }
    static TaskExecError agent(std::string text) { return of(Kind::AgentError, std::move(text)); }
    static TaskExecError user_stopped() { return of(Kind::UserStopped); }
    static TaskExecError canceled() { return of(Kind::TaskCanceled); }
    static TaskExecError stop_dup_tool_call(std::uint64_t threshold) {
        return of(Kind::StopDupToolCall, "use the same tool calls more than " + std::to_string(threshold) + " times");
    }
    static TaskExecError remote(std::int32_t code, std::string message, std::optional<std::string> extra = std::nullopt,
                                std::optional<std::vector<adapter::ModelCallChainItem>> chain = std::nullopt) {
        TaskExecError e = of(Kind::LLMRemoteError, std::move(message));
        e.code = code;
        e.extra = std::move(extra);
        e.model_call_chain = std::move(chain);
        return e;
    }
    static TaskExecError model(model::ModelCallError error) {
        TaskExecError e = of(Kind::ModelError);
        e.model_error = std::move(error);
        return e;
    }
    static TaskExecError content_blocked(std::string rule_name, std::string message) {
        TaskExecError e = of(Kind::ContentSecurityBlocked, std::move(message));
        e.rule_name = std::move(rule_name);
        return e;
    }
    friend bool operator==(const TaskExecError& a, const TaskExecError& b);
};

// "TaskNotFoundError", "LLMRemoteError_<code>", else the kind's identifier ("ProjectNotFoundError").
std::string task_error_kind_name(const TaskExecError& error);

}  // namespace corvo::task

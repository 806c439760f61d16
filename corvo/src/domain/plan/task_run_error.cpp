#include "domain/plan/task_run_error.hpp"

#include <boost/json/serialize.hpp>

#include <type_traits>
#include <variant>

namespace corvo::plan {

namespace {

namespace core = framework::core;
using task::TaskExecError;
using Kind = TaskExecError::Kind;

TaskExecError from_llm_error(core::LLMError error) {
    namespace le = core::llm_error;
    const auto& v = static_cast<const le::Variant&>(error);
    if (const auto* raw = std::get_if<le::LLMRawChatError>(&v)) {
        if (raw->code == 4026 || raw->code == 4000010) return TaskExecError::of(Kind::PromptTokenExceedLimit, raw->message);
        std::optional<std::string> data;
        if (raw->data) data = boost::json::serialize(*raw->data);
        return TaskExecError::remote(raw->code, raw->message, std::move(data));
    }
    if (const auto* repair = std::get_if<le::RepairJSONError>(&v))
        return TaskExecError::of(repair->should_fix ? Kind::LLMInvalidJSONShouldFixError : Kind::LLMInvalidJSONError,
                                 repair->message);
    if (const auto* blocked = std::get_if<le::ContentSecurityBlocked>(&v))
        return TaskExecError::content_blocked(blocked->rule_name, blocked->message);
    return TaskExecError::system(error.text());
}

}  // namespace

TaskExecError convert_task_run_error(core::AgentError error) {
    namespace ae = core::agent_error;
    const auto& v = static_cast<const ae::Variant&>(error);
    if (std::holds_alternative<ae::ExceedTurnsLimit>(v)) return TaskExecError::of(Kind::ExceedTurnsLimit);
    if (const auto* llm = std::get_if<ae::LLMError>(&v)) return from_llm_error(llm->value);
    if (const auto* tool = std::get_if<ae::ToolError>(&v)) {
        const auto& inner = static_cast<const core::tool_error::Variant&>(tool->value);
        if (const auto* llm = std::get_if<core::tool_error::LLMError>(&inner)) return from_llm_error(llm->value);
        if (std::holds_alternative<core::tool_error::RetryLimitReached>(inner))
            return TaskExecError::of(Kind::ToolRetryLimitReached);
    }
    if (const auto* prompt = std::get_if<ae::PromptProviderError>(&v))
        return TaskExecError::model(model::ModelCallError::of(model::ModelCallError::Kind::render_error, prompt->value.text()));
    if (const auto* history = std::get_if<ae::HistoryError>(&v)) {
        const auto& inner = static_cast<const core::history_error::Variant&>(history->value);
        if (const auto* dup = std::get_if<core::history_error::StopDupToolCall>(&inner))
            return TaskExecError::of(Kind::StopDupToolCall, dup->value);
    }
    if (std::holds_alternative<ae::TaskCanceled>(v)) return TaskExecError::canceled();
    if (const auto* emit = std::get_if<ae::TaskEmitMsgError>(&v)) return TaskExecError::of(Kind::EmitMessageError, emit->value);
    return TaskExecError::system(error.text());
}

}  // namespace corvo::plan

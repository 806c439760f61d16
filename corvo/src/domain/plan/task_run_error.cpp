#include "domain/plan/task_run_error.hpp"

#include "domain/records/task/llm_task_error.hpp"

#include <type_traits>
#include <variant>

namespace corvo::plan {

namespace {

namespace core = framework::core;
using task::TaskExecError;
using Kind = TaskExecError::Kind;
using task::task_error_from_llm_error;

}  // namespace

TaskExecError convert_task_run_error(core::AgentError error) {
    namespace ae = core::agent_error;
    const auto& v = static_cast<const ae::Variant&>(error);
    if (std::holds_alternative<ae::ExceedTurnsLimit>(v)) return TaskExecError::of(Kind::ExceedTurnsLimit);
    if (const auto* llm = std::get_if<ae::LLMError>(&v)) return task_error_from_llm_error(llm->value);
    if (const auto* tool = std::get_if<ae::ToolError>(&v)) {
        const auto& inner = static_cast<const core::tool_error::Variant&>(tool->value);
        if (const auto* llm = std::get_if<core::tool_error::LLMError>(&inner)) return task_error_from_llm_error(llm->value);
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

#pragma once
// The errors of the v3 agent: `AgentV3Error`, returned by the v3 service, the agent factory, the
// execution loop, tool call execution and the event conversion; `InvalidTransition`, a refused
// change of a tool call's state; and `TaskError`, why a v3 task or one of its agents stopped (the
// task cycle's error, "[task] " texts). Each has a fixed display text (`text()`).

#include "domain/agent_v3/types/tool_call_model.hpp"
#include "domain/records/task/task_exec_error.hpp"
#include "framework/core/error.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_tagged.hpp"

#include <string>
#include <variant>

namespace corvo::agent_v3 {

// The error of a v3 task; its display text is `task::display_text`, its kind name
// `task::task_error_kind_name`.
using TaskError = task::TaskExecError;

// A refused change of a tool call's state (the record's own error).
using InvalidTransition = StateTransitionError;

namespace agent_v3_error {
struct AgentCreationError { std::string value; CORVO_TAG(AgentCreationError) };
struct WorkflowExecutionError { std::string value; CORVO_TAG(WorkflowExecutionError) };
struct EventConversionError { std::string value; CORVO_TAG(EventConversionError) };
struct InvalidParameter { std::string value; CORVO_TAG(InvalidParameter) };
struct CorvoError { std::string value; CORVO_TAG(CorvoError) };
struct FrameworkError { framework::core::AgentError value; CORVO_TAG(FrameworkError) };
// The display text of a JSON read or write that failed.
struct JSONError { std::string value; CORVO_TAG(JSONError) };
struct InternalError { std::string value; CORVO_TAG(InternalError) };
struct StateTransitionError { InvalidTransition value; CORVO_TAG(StateTransitionError) };
struct TransactionError { std::string value; CORVO_TAG(TransactionError) };
struct LLMProviderError { std::string value; CORVO_TAG(LLMProviderError) };
struct AgentRetryError { std::string value; CORVO_TAG(AgentRetryError) };
struct LLMError { framework::core::LLMError value; CORVO_TAG(LLMError) };
using Variant = std::variant<AgentCreationError, WorkflowExecutionError, EventConversionError, InvalidParameter,
                             CorvoError, FrameworkError, JSONError, InternalError, StateTransitionError,
                             TransactionError, LLMProviderError, AgentRetryError, LLMError>;
}  // namespace agent_v3_error

// The error of the v3 agent service; its text is a fixed prefix followed by the carried value's
// text ("Agent creation failed: x", "Framework error: ...", "LLM error: ...").
struct AgentV3Error : agent_v3_error::Variant {
    using variant_type = agent_v3_error::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(AgentV3Error);
    AgentV3Error(framework::core::AgentError e);
    AgentV3Error(framework::core::LLMError e);
    AgentV3Error(InvalidTransition e);

    static AgentV3Error creation(std::string text);
    static AgentV3Error internal(std::string text);

    std::string text() const;
};

}  // namespace corvo::agent_v3

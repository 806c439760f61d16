/*
 * Models each error enumeration as a class derived from a std::variant, whose cases are small
 * structs kept in a namespace of their own so that case names can recur. The errors nest by value:
 * the Deepseek and OpenRouter errors sit in LLMError, LLMError sits in ToolError and in
 * AgentError, and AgentError also holds the rest. A variant needs complete types, so inner errors
 * must be declared before the outer ones. Code creates a case struct, lets it convert to its error
 * class, and passes that upward through AgentError's wrapping constructors.
 */
#pragma once
// The agent framework's errors: the top enumeration AgentError, the tool and model-call errors it
// carries, the graph, checkpoint, provider registry, prompt provider and history errors, and the
// result code of an IDE command. Every enumeration has a fixed display text (`text()`) and a JSON
// form by variant name (see corvo/base/json_tagged.hpp).

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_tagged.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvo::framework::core {

// ---- IdeCommandErrorCode ----

// The result code of an IDE command that a tool ran; written and shown by name, never by number.
enum class IdeCommandErrorCode : std::int16_t {
    // Has two roles: a real entry of the table with the number -1, and the name that name_of falls
    // back to for a value outside it.
    UnknownError = -1,
    Success = 0,
    ParamsMissing = 4001,
    PathMissing = 4002,
    RenamePathExists = 4003,
    PathNotFound = 4004,
    PathScopeExceed = 4005,
    FileDeleteNoPermission = 4006,
    FileExists = 4007,
    CommandIdMissing = 4008,
    // The numbering has gaps, here 4009 and further down 5003. Numbers in a gap are not valid
    // codes, and ide_command_error_code returns nothing for them.
    FileReadOnly = 4010,
    InvalidRange = 4011,
    ForceSaveFailed = 5001,
    CommandDetectionCapabilityNotFound = 5002,
    TerminalLaunchTimeout = 5004,
    TerminalProfileDetectFailed = 5005,
    TerminalInstanceNotFound = 5006,
    TerminalProcessIdNotFound = 5007,
    WindowsPowerShellInstalling = 5008,
    TerminalDisposed = 5999,
    AgentExtensionIsNotFound = 6001,
    AgentExtensionToolNotFound = 6002,
    AgentExtensionMCPError = 6003,
    MCPServerInitializationFailed = 6004,
};
// name_of and ide_command_error_code walk this list and not the enum itself. A code added above
// but left out here would be shown as UnknownError and its number would not be recognised, so both
// lists have to change together.
BOOST_DESCRIBE_ENUM(IdeCommandErrorCode, UnknownError, Success, ParamsMissing, PathMissing, RenamePathExists,
                    PathNotFound, PathScopeExceed, FileDeleteNoPermission, FileExists, CommandIdMissing, FileReadOnly,
                    InvalidRange, ForceSaveFailed, CommandDetectionCapabilityNotFound, TerminalLaunchTimeout,
                    TerminalProfileDetectFailed, TerminalInstanceNotFound, TerminalProcessIdNotFound,
                    WindowsPowerShellInstalling, TerminalDisposed, AgentExtensionIsNotFound,
                    AgentExtensionToolNotFound, AgentExtensionMCPError, MCPServerInitializationFailed)

std::string_view name_of(IdeCommandErrorCode code);
// The code of a number the IDE answered with; nothing for a number outside the table.
std::optional<IdeCommandErrorCode> ide_command_error_code(std::int64_t value);

// ---- model service errors ----

namespace deepseek_api_error {
// `value` is the detail that text() puts after the fixed prefix. The tag gives the case its name,
// and the JSON form goes by variant name, so renaming a tag changes the JSON of any error that
// contains this one, up to an AgentError stored in a checkpoint.
struct InvalidFormatError { std::string value; CORVO_TAG(InvalidFormatError) };
struct AuthenticationError { std::string value; CORVO_TAG(AuthenticationError) };
struct InsufficientBalanceError { std::string value; CORVO_TAG(InsufficientBalanceError) };
struct InvalidParametersError { std::string value; CORVO_TAG(InvalidParametersError) };
struct RateLimitError { std::string value; CORVO_TAG(RateLimitError) };
struct ServerError { std::string value; CORVO_TAG(ServerError) };
struct ServerOverloadedError { std::string value; CORVO_TAG(ServerOverloadedError) };
using Variant = std::variant<InvalidFormatError, AuthenticationError, InsufficientBalanceError,
                             InvalidParametersError, RateLimitError, ServerError, ServerOverloadedError>;
}  // namespace deepseek_api_error

// A class of its own instead of an alias of the variant, so that it can have text(). Code that
// visits it casts to variant_type first, as text() does.
struct DeepseekApiError : deepseek_api_error::Variant {
    using variant_type = deepseek_api_error::Variant;
    using variant_type::variant_type;
    // Goes with a CORVO_RECORD_MEMBERS_DEFAULTED line in error.cpp; a new error class of this kind
    // needs both lines.
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(DeepseekApiError);
    std::string text() const;
};

namespace open_router_api_error {
// Shares its name with a Deepseek case but is an unrelated type; the separate namespaces keep the
// two apart.
struct InvalidFormatError { std::string value; CORVO_TAG(InvalidFormatError) };
struct AuthenticationError { std::string value; CORVO_TAG(AuthenticationError) };
struct InsufficientCreditsError { std::string value; CORVO_TAG(InsufficientCreditsError) };
struct InvalidParametersError { std::string value; CORVO_TAG(InvalidParametersError) };
struct RateLimitError { std::string value; CORVO_TAG(RateLimitError) };
struct ServerError { std::string value; CORVO_TAG(ServerError) };
struct ServiceUnavailableError { std::string value; CORVO_TAG(ServiceUnavailableError) };
struct ModelNotFoundError { std::string value; CORVO_TAG(ModelNotFoundError) };
using Variant = std::variant<InvalidFormatError, AuthenticationError, InsufficientCreditsError,
                             InvalidParametersError, RateLimitError, ServerError, ServiceUnavailableError,
                             ModelNotFoundError>;
}  // namespace open_router_api_error

// Has two cases that DeepseekApiError lacks in that form, ServiceUnavailableError and
// ModelNotFoundError, so the two errors cannot be handled by one shared list of cases.
struct OpenRouterApiError : open_router_api_error::Variant {
    using variant_type = open_router_api_error::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(OpenRouterApiError);
    std::string text() const;
};

// ---- LLMError ----

namespace llm_error {
// Holds plain text, unlike the next two cases, which keep a structured error whose own text()
// follows their prefix.
struct OpenAIError { std::string value; CORVO_TAG(OpenAIError) };
struct DeepseekError { DeepseekApiError value; CORVO_TAG(DeepseekError) };
struct OpenRouterError { OpenRouterApiError value; CORVO_TAG(OpenRouterError) };
// Of the three fields, text() shows `code` alone. LLMError::stream_timeout() builds this case with
// code 993, the message "stream timeout" and no data.
struct LLMRawChatError {
    std::int32_t code = 0;
    std::string message;
    std::optional<boost::json::value> data;
    CORVO_TAG(LLMRawChatError)
};
// `data` is the optional field that the null_for_absent option below concerns; the other two
// fields always have a value.
CORVO_JSON_RECORD(LLMRawChatError, (), (code, message, data))
constexpr json::RecordOptions corvo_json_options(const LLMRawChatError*) { return {.null_for_absent = true}; }
struct RepairJSONError {
    std::string message;
    bool should_fix = false;
    // Both flags start as false, so code that wants a fix or a retry has to set them. text()
    // prints should_fix but not this one, which must be read from the field.
    bool should_retry = false;
    CORVO_TAG(RepairJSONError)
};
CORVO_JSON_RECORD(RepairJSONError, (), (message, should_fix, should_retry))
struct PromptTooLongError {
    std::string message;
    // Not visible in text(), which shows the message alone; false unless the creator sets it.
    bool should_retry = false;
    CORVO_TAG(PromptTooLongError)
};
CORVO_JSON_RECORD(PromptTooLongError, (), (message, should_retry))
struct RequestError { std::string value; CORVO_TAG(RequestError) };
struct ParsingError { std::string value; CORVO_TAG(ParsingError) };
struct OtherError { std::string value; CORVO_TAG(OtherError) };
// Carries no data, so its text is fixed. It is a separate case from agent_error::TaskCanceled, and
// code that looks for a cancelled task does not find this one by that type.
struct RequestCancelled { CORVO_TAG(RequestCancelled) };
// The text names the client and the configuration type it expected; it is not displayed.
struct InvalidRunConfig { std::string value; CORVO_TAG(InvalidRunConfig) };
struct ToolChoiceRequired { CORVO_TAG(ToolChoiceRequired) };
// The text joins both fields in this order: rule "r1" with message "denied" reads "Content
// security blocked: r1, denied".
struct ContentSecurityBlocked {
    std::string rule_name;
    std::string message;
    CORVO_TAG(ContentSecurityBlocked)
};
CORVO_JSON_RECORD(ContentSecurityBlocked, (), (rule_name, message))
using Variant = std::variant<OpenAIError, DeepseekError, OpenRouterError, LLMRawChatError, RepairJSONError,
                             PromptTooLongError, RequestError, ParsingError, OtherError, RequestCancelled,
                             InvalidRunConfig, ToolChoiceRequired, ContentSecurityBlocked>;
}  // namespace llm_error

// The model service's stream error when no event arrives in time: "LLMRawChat error: code: 993".
inline constexpr std::int32_t stream_timeout_code = 993;
// stream_timeout() copies this view into the error's own string.
inline constexpr std::string_view stream_timeout_message = "stream timeout";
// The gateway's error code of an answer its content security blocked.
inline constexpr std::int32_t content_security_code = 4410;

// The error a model call ends with.
struct LLMError : llm_error::Variant {
    using variant_type = llm_error::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(LLMError);

    // Sets the code and the message together, so that a timeout made here can be recognised by
    // stream_timeout_code.
    static LLMError stream_timeout();

    // A display text and not a full record: it leaves out fields such as the raw chat message.
    std::string text() const;
};
// Named in the texts of its struct variants' wrong shapes.
constexpr std::string_view corvo_json_name(const LLMError*) { return "LLMError"; }

// ---- ToolError ----

namespace tool_error {
struct DuplicateToolName { std::string value; CORVO_TAG(DuplicateToolName) };
struct InvalidParam {
    std::string tool_name;
    std::string param_type;
    // Not part of text(), which names the tool and the expected type; read the field for the
    // detail.
    std::string message;
    CORVO_TAG(InvalidParam)
};
CORVO_JSON_RECORD(InvalidParam, (), (tool_name, param_type, message))
struct ToolExists { std::string value; CORVO_TAG(ToolExists) };
struct ToolNotFound { std::string value; CORVO_TAG(ToolNotFound) };
struct ToolNameEmpty { CORVO_TAG(ToolNameEmpty) };
// For a failure described in free words; ExecuteResultError below is for one that is known by an
// IDE code.
struct ExecuteError {
    std::string tool_name;
    std::string message;
    CORVO_TAG(ExecuteError)
};
CORVO_JSON_RECORD(ExecuteError, (), (tool_name, message))
struct ExecuteResultError {
    // The default is set explicitly because a value-initialised code would be 0, which is Success,
    // and an error without a code would then claim to have succeeded.
    IdeCommandErrorCode code = IdeCommandErrorCode::UnknownError;
    CORVO_TAG(ExecuteResultError)
};
CORVO_JSON_RECORD(ExecuteResultError, (), (code))
struct ValidateError { std::string value; CORVO_TAG(ValidateError) };
// text() shows `message` alone, so the server and the tool can be learned from the fields but not
// from the displayed error.
struct MCPError {
    std::string server_name;
    std::string tool_name;
    std::string message;
    CORVO_TAG(MCPError)
};
CORVO_JSON_RECORD(MCPError, (), (server_name, tool_name, message))
struct InvalidResponseFormat { std::string value; CORVO_TAG(InvalidResponseFormat) };
// The core:: qualifier is required: inside this struct the bare name LLMError means the struct
// itself, which is incomplete at that point and cannot be its own member.
struct LLMError { core::LLMError value; CORVO_TAG(LLMError) };
struct RetryLimitReached { CORVO_TAG(RetryLimitReached) };
// Displayed without a prefix, so the string has to be a complete message.
struct RawError { std::string value; CORVO_TAG(RawError) };
using Variant = std::variant<DuplicateToolName, InvalidParam, ToolExists, ToolNotFound, ToolNameEmpty, ExecuteError,
                             ExecuteResultError, ValidateError, MCPError, InvalidResponseFormat, LLMError,
                             RetryLimitReached, RawError>;
}  // namespace tool_error

// The tool layer's error: registration, parameter checks and execution of tools.
struct ToolError : tool_error::Variant {
    using variant_type = tool_error::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(ToolError);
    std::string text() const;
};

// ---- the smaller errors under AgentError ----

namespace graph_error {
struct IsolatedNodes { std::string value; CORVO_TAG(IsolatedNodes) };
struct MultipleStartNodes { CORVO_TAG(MultipleStartNodes) };
// The text reads "node index ... not found", with `value` as the middle part; it is a string, so
// the number has to be formatted beforehand.
struct NodeNotFound { std::string value; CORVO_TAG(NodeNotFound) };
struct TypeMismatch { std::string value; CORVO_TAG(TypeMismatch) };
struct DuplicateNodeName { std::string value; CORVO_TAG(DuplicateNodeName) };
struct EmptyGraph { CORVO_TAG(EmptyGraph) };
struct NoStartNode { CORVO_TAG(NoStartNode) };
// Shown as the bare string, like the agent_error case of the same name, so the display does not
// tell which of the two occurred.
struct SerializeError { std::string value; CORVO_TAG(SerializeError) };
using Variant = std::variant<IsolatedNodes, MultipleStartNodes, NodeNotFound, TypeMismatch, DuplicateNodeName,
                             EmptyGraph, NoStartNode, SerializeError>;
}  // namespace graph_error

// Why a graph could not be built or compiled.
struct GraphError : graph_error::Variant {
    using variant_type = graph_error::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(GraphError);
    std::string text() const;
};

namespace checkpoint_error {
// Has a named field in place of `value`, and therefore its own CORVO_JSON_RECORD line and an
// extern line at the end of the header.
struct NotFound {
    std::string task_id;
    CORVO_TAG(NotFound)
};
CORVO_JSON_RECORD(NotFound, (), (task_id))
struct IOError { std::string value; CORVO_TAG(IOError) };
struct DeserializeError { std::string value; CORVO_TAG(DeserializeError) };
using Variant = std::variant<NotFound, IOError, DeserializeError>;
}  // namespace checkpoint_error

// The checkpoint store's error.
struct CheckpointError : checkpoint_error::Variant {
    using variant_type = checkpoint_error::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(CheckpointError);
    std::string text() const;
};

namespace llm_provider_error {
// A different type from checkpoint_error::NotFound: this one is about a provider and that one
// about a task.
struct NotFound { std::string value; CORVO_TAG(NotFound) };
struct AlreadyExists { std::string value; CORVO_TAG(AlreadyExists) };
using Variant = std::variant<NotFound, AlreadyExists>;
}  // namespace llm_provider_error

// The model provider table's error; each variant carries the provider's name.
struct LLMProviderError : llm_provider_error::Variant {
    using variant_type = llm_provider_error::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(LLMProviderError);
    std::string text() const;
};

namespace prompt_provider_error {
struct MissingVariable { std::string value; CORVO_TAG(MissingVariable) };
struct RenderFail { std::string value; CORVO_TAG(RenderFail) };
using Variant = std::variant<MissingVariable, RenderFail>;
}  // namespace prompt_provider_error

// AgentError shows this error's text without a prefix of its own, so "Missing variable: " or
// "Render fail: " is what the reader sees first.
struct PromptProviderError : prompt_provider_error::Variant {
    using variant_type = prompt_provider_error::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(PromptProviderError);
    std::string text() const;
};

namespace history_error {
struct InvalidToolCallEntry { std::string value; CORVO_TAG(InvalidToolCallEntry) };
struct StorageError { std::string value; CORVO_TAG(StorageError) };
// Reads "Agent not found: x", whereas agent_error::AgentNotFound reads "agent x not found"; the
// wording shows which layer reported it.
struct AgentNotFound { std::string value; CORVO_TAG(AgentNotFound) };
struct StopDupToolCall { std::string value; CORVO_TAG(StopDupToolCall) };
using Variant = std::variant<InvalidToolCallEntry, StorageError, AgentNotFound, StopDupToolCall>;
}  // namespace history_error

struct HistoryError : history_error::Variant {
    using variant_type = history_error::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(HistoryError);
    std::string text() const;
};

// ---- AgentError ----

namespace agent_error {
struct ExceedTurnsLimit { CORVO_TAG(ExceedTurnsLimit) };
struct ProcessingFailed { std::string value; CORVO_TAG(ProcessingFailed) };
// core:: is needed here and in the wrappers below that share the wrapped error's name, because the
// bare name would mean the struct being defined.
struct ToolError { core::ToolError value; CORVO_TAG(ToolError) };
struct NetworkError { std::string value; CORVO_TAG(NetworkError) };
struct InvalidStateTransition { std::string value; CORVO_TAG(InvalidStateTransition) };
// The case that AgentError::internal() creates.
struct InternalError { std::string value; CORVO_TAG(InternalError) };
struct GraphNotInitialized { CORVO_TAG(GraphNotInitialized) };
struct TransitionError { std::string value; CORVO_TAG(TransitionError) };
// Named differently from the error it wraps, so GraphError needs no qualifier here.
struct BuildGraphError { GraphError value; CORVO_TAG(BuildGraphError) };
struct CheckpointError { core::CheckpointError value; CORVO_TAG(CheckpointError) };
struct SerializeError { std::string value; CORVO_TAG(SerializeError) };
struct LLMProviderError { core::LLMProviderError value; CORVO_TAG(LLMProviderError) };
struct LLMError { core::LLMError value; CORVO_TAG(LLMError) };
struct PromptProviderError { core::PromptProviderError value; CORVO_TAG(PromptProviderError) };
struct HistoryError { core::HistoryError value; CORVO_TAG(HistoryError) };
// Reads "invalid agent name x" and concerns the name itself, while AgentNotFound below reports
// that no agent was found for it.
struct InvalidAgentName { std::string value; CORVO_TAG(InvalidAgentName) };
struct AgentNotFound { std::string value; CORVO_TAG(AgentNotFound) };
struct TaskCanceled { CORVO_TAG(TaskCanceled) };
struct TaskEmitMsgError { std::string value; CORVO_TAG(TaskEmitMsgError) };
struct TaskNotFound { std::string value; CORVO_TAG(TaskNotFound) };
using Variant = std::variant<ExceedTurnsLimit, ProcessingFailed, ToolError, NetworkError, InvalidStateTransition,
                             InternalError, GraphNotInitialized, TransitionError, BuildGraphError, CheckpointError,
                             SerializeError, LLMProviderError, LLMError, PromptProviderError, HistoryError,
                             InvalidAgentName, AgentNotFound, TaskCanceled, TaskEmitMsgError, TaskNotFound>;
}  // namespace agent_error

// The one error of the framework's graph, runner, agents and tasks. It travels as a graph value
// and is stored in checkpoints, so its JSON form is part of the stored state.
struct AgentError : agent_error::Variant {
    using variant_type = agent_error::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(AgentError);
    // Wrapping constructors, so that a lower layer's error converts where an AgentError is expected.
    AgentError(core::ToolError e);
    // Stored as a BuildGraphError, so code that asks which case is held must test for that name.
    AgentError(GraphError e);
    AgentError(core::CheckpointError e);
    AgentError(core::LLMProviderError e);
    // Stored directly, a model error shows its own text. The same error wrapped in a ToolError
    // first gets the extra prefix "LLM error: ", and it is then held as agent_error::ToolError, so
    // code that looks for model errors has to check both places.
    AgentError(core::LLMError e);
    AgentError(core::PromptProviderError e);
    AgentError(core::HistoryError e);

    // Shorthand for an InternalError around the given text.
    static AgentError internal(std::string text);

    // Cases that wrap another error add nothing to its text; the wrapper can be told from the held
    // type or the JSON form, not from the words.
    std::string text() const;
};

}  // namespace corvo::framework::core

// These lines match the CORVO_JSON_RECORD lines above one to one, with full names because they
// stand outside the namespace. A struct that gets a record line above should get its extern line
// here as well, together with the instantiation in a source file, the way artifact_codec.cpp does
// it for its records.
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::llm_error::LLMRawChatError);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::llm_error::RepairJSONError);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::llm_error::PromptTooLongError);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::llm_error::ContentSecurityBlocked);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::tool_error::InvalidParam);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::tool_error::ExecuteError);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::tool_error::ExecuteResultError);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::tool_error::MCPError);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::checkpoint_error::NotFound);

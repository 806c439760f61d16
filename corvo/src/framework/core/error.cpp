/*
 * Builds the display texts of the framework's errors, wraps lower-layer errors into AgentError,
 * and looks up IDE command codes by name and number. Each text() picks a sentence by the case the
 * variant holds, and a case that carries another error calls that error's text() in turn. A stream
 * timeout inside a ToolError thus reads "LLM error: LLMRawChat error: code: 993", one prefix per
 * layer that adds one. The functions share no mutable state.
 */
#include "framework/core/error.hpp"

#include "corvo/base/json_text.hpp"

namespace corvo::framework::core {

namespace {

// Merges the lambdas into one callable. The using declaration brings their call operators into a
// single overload set; without it a call would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 16 does not deduce aggregates of bases

// The cast hands std::visit the std::variant base instead of the derived error class. std::visit
// needs one return type from all handlers, which is why handlers with a fixed text wrap it in
// std::string. A case without a handler does not compile, so a new case forces a new text.
template <class E, class... F>
std::string show(const E& e, F... f) {
    return std::visit(Overload{f...}, static_cast<const typename E::variant_type&>(e));
}

}  // namespace

// Counterpart of CORVO_RECORD_MEMBERS_OUT_OF_LINE in the header: an error type that has that line
// there has its line here.
CORVO_RECORD_MEMBERS_DEFAULTED(DeepseekApiError, DeepseekApiError);
CORVO_RECORD_MEMBERS_DEFAULTED(OpenRouterApiError, OpenRouterApiError);
CORVO_RECORD_MEMBERS_DEFAULTED(LLMError, LLMError);
CORVO_RECORD_MEMBERS_DEFAULTED(ToolError, ToolError);
CORVO_RECORD_MEMBERS_DEFAULTED(GraphError, GraphError);
CORVO_RECORD_MEMBERS_DEFAULTED(CheckpointError, CheckpointError);
CORVO_RECORD_MEMBERS_DEFAULTED(LLMProviderError, LLMProviderError);
CORVO_RECORD_MEMBERS_DEFAULTED(PromptProviderError, PromptProviderError);
CORVO_RECORD_MEMBERS_DEFAULTED(HistoryError, HistoryError);
CORVO_RECORD_MEMBERS_DEFAULTED(AgentError, AgentError);

// The result is an LLMRawChatError that converts to LLMError on return. Its message stays in the
// field, since text() shows the code alone.
LLMError LLMError::stream_timeout() {
    return llm_error::LLMRawChatError{stream_timeout_code, std::string(stream_timeout_message), std::nullopt};
}

// These constructors name the target case explicitly, because the wrapping struct often shares its
// name with the error it wraps. GraphError is the exception and goes into BuildGraphError. The
// argument is taken by value and moved in.
AgentError::AgentError(core::ToolError e) : variant_type(agent_error::ToolError{std::move(e)}) {}
AgentError::AgentError(GraphError e) : variant_type(agent_error::BuildGraphError{std::move(e)}) {}
AgentError::AgentError(core::CheckpointError e) : variant_type(agent_error::CheckpointError{std::move(e)}) {}
AgentError::AgentError(core::LLMProviderError e) : variant_type(agent_error::LLMProviderError{std::move(e)}) {}
AgentError::AgentError(core::LLMError e) : variant_type(agent_error::LLMError{std::move(e)}) {}
AgentError::AgentError(core::PromptProviderError e) : variant_type(agent_error::PromptProviderError{std::move(e)}) {}
AgentError::AgentError(core::HistoryError e) : variant_type(agent_error::HistoryError{std::move(e)}) {}

// The text is displayed unchanged, as AgentError::text() adds no prefix to an InternalError.
AgentError AgentError::internal(std::string text) { return agent_error::InternalError{std::move(text)}; }

// Walks the described enumerators and keeps the matching name, so 4004 gives "PathNotFound". A
// value that matches none keeps the initial "UnknownError". The view points at a string literal
// and stays valid for the whole program.
std::string_view name_of(IdeCommandErrorCode code) {
    std::string_view name = "UnknownError";
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<IdeCommandErrorCode>>([&](auto D) {
        if (code == D.value) name = D.name;
    });
    return name;
}

// The enumerators are widened to 64 bits rather than `value` narrowed to 16: narrowed, 69537 would
// wrap to 4001 and pass as ParamsMissing. Here it gives nothing, as does 4009, which lies in a
// gap. -1 is in the table and gives UnknownError, which is not the same as no result.
std::optional<IdeCommandErrorCode> ide_command_error_code(std::int64_t value) {
    std::optional<IdeCommandErrorCode> out;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<IdeCommandErrorCode>>([&](auto D) {
        if (static_cast<std::int64_t>(D.value) == value) out = D.value;
    });
    return out;
}

// Inside an LLMError a second prefix comes first: a RateLimitError with "slow" reads "Deepseek
// error: Deepseek API error: Rate Limit Reached - slow".
std::string DeepseekApiError::text() const {
    using namespace deepseek_api_error;
    return show(*this,
                [](const InvalidFormatError& e) { return "Deepseek API error: Invalid Format - " + e.value; },
                [](const AuthenticationError& e) { return "Deepseek API error: Authentication Failed - " + e.value; },
                [](const InsufficientBalanceError& e) {
                    return "Deepseek API error: Insufficient Balance - " + e.value;
                },
                [](const InvalidParametersError& e) {
                    return "Deepseek API error: Invalid Parameters - " + e.value;
                },
                [](const RateLimitError& e) { return "Deepseek API error: Rate Limit Reached - " + e.value; },
                [](const ServerError& e) { return "Deepseek API error: Server Error - " + e.value; },
                [](const ServerOverloadedError& e) { return "Deepseek API error: Server Overloaded - " + e.value; });
}

// The local using directive makes InvalidFormatError and its neighbours mean the OpenRouter
// structs, not the Deepseek structs of the same names.
std::string OpenRouterApiError::text() const {
    using namespace open_router_api_error;
    return show(
        *this, [](const InvalidFormatError& e) { return "OpenRouter API error: Invalid Format - " + e.value; },
        [](const AuthenticationError& e) { return "OpenRouter API error: Authentication Failed - " + e.value; },
        [](const InsufficientCreditsError& e) { return "OpenRouter API error: Insufficient Credits - " + e.value; },
        [](const InvalidParametersError& e) { return "OpenRouter API error: Invalid Parameters - " + e.value; },
        [](const RateLimitError& e) { return "OpenRouter API error: Rate Limit Reached - " + e.value; },
        [](const ServerError& e) { return "OpenRouter API error: Server Error - " + e.value; },
        [](const ServiceUnavailableError& e) { return "OpenRouter API error: Service Unavailable - " + e.value; },
        [](const ModelNotFoundError& e) { return "OpenRouter API error: Model Not Found - " + e.value; });
}

// The text drops part of the data: message and data of an LLMRawChatError, and should_retry of the
// two cases that have it. A caller that needs them has to read the fields.
std::string LLMError::text() const {
    using namespace llm_error;
    return show(
        *this, [](const OpenAIError& e) { return "OpenAI error: " + e.value; },
        [](const DeepseekError& e) { return "Deepseek error: " + e.value.text(); },
        [](const OpenRouterError& e) { return "OpenRouter error: " + e.value.text(); },
        [](const LLMRawChatError& e) { return "LLMRawChat error: code: " + std::to_string(e.code); },
        [](const RepairJSONError& e) {
            return "RepairJSON error: " + e.message + ", should_fix: " + (e.should_fix ? "true" : "false");
        },
        [](const PromptTooLongError& e) { return "PromptTooLong error: " + e.message; },
        [](const RequestError& e) { return "Network request failed: " + e.value; },
        [](const ParsingError& e) { return "Parsing error: " + e.value; },
        [](const OtherError& e) { return "Error: " + e.value; },
        [](const RequestCancelled&) { return std::string("Request cancelled"); },
        [](const InvalidRunConfig&) { return std::string("invalid run configuration"); },
        [](const ToolChoiceRequired&) { return std::string("tool_choice required"); },
        [](const ContentSecurityBlocked& e) { return "Content security blocked: " + e.rule_name + ", " + e.message; });
}

// tool_error::LLMError is written in full because the using directive makes the bare name
// ambiguous with core::LLMError. An ExecuteResultError shows its code by name, so 4004 ends in
// "code: PathNotFound". The message of InvalidParam and the server and tool names of MCPError do
// not appear.
std::string ToolError::text() const {
    using namespace tool_error;
    return show(
        *this, [](const DuplicateToolName& e) { return "duplicate tool name " + e.value; },
        [](const InvalidParam& e) {
            return "invalid param for tool " + e.tool_name + " expect param_type " + e.param_type;
        },
        [](const ToolExists& e) { return "tool " + e.value + " has already exists"; },
        [](const ToolNotFound& e) { return "tool " + e.value + " not found"; },
        [](const ToolNameEmpty&) { return std::string("tool name empty"); },
        [](const ExecuteError& e) { return "failed to execute tool " + e.tool_name + ", message " + e.message; },
        [](const ExecuteResultError& e) {
            return "failed to execute tool, code: " + std::string(name_of(e.code));
        },
        [](const ValidateError& e) { return "invalid argument error: " + e.value; },
        [](const MCPError& e) { return "mcp error: " + e.message; },
        [](const InvalidResponseFormat& e) { return "invalid response format: " + e.value; },
        [](const tool_error::LLMError& e) { return "LLM error: " + e.value.text(); },
        [](const RetryLimitReached&) { return std::string("retry limit reached"); },
        [](const RawError& e) { return e.value; });
}

// SerializeError is the one case here whose string is returned without a prefix, so that string
// has to make sense alone.
std::string GraphError::text() const {
    using namespace graph_error;
    return show(
        *this, [](const IsolatedNodes& e) { return "Graph contains isolated nodes (no edges): " + e.value; },
        [](const MultipleStartNodes&) { return std::string("Graph has multiple start nodes"); },
        [](const NodeNotFound& e) { return "node index " + e.value + " not found"; },
        [](const TypeMismatch& e) { return "Type mismatch: " + e.value; },
        [](const DuplicateNodeName& e) { return "Duplicate node name: " + e.value; },
        [](const EmptyGraph&) { return std::string("invalid graph has no node"); },
        [](const NoStartNode&) {
            return std::string("no start node found in the graph, expected at least one node with no incoming edges");
        },
        [](const SerializeError& e) { return e.value; });
}

std::string CheckpointError::text() const {
    using namespace checkpoint_error;
    return show(
        *this,
        [](const NotFound& e) { return "Failed to get checkpoint from task_id: " + json::debug_quoted(e.task_id); },
        [](const IOError& e) { return "IO error: " + e.value; },
        [](const DeserializeError& e) { return "Deserialize error: " + e.value; });
}

// The using directive stays inside the function because checkpoint_error has a NotFound too; with
// both namespaces open at file level the name would be ambiguous.
std::string LLMProviderError::text() const {
    using namespace llm_provider_error;
    return show(
        *this, [](const NotFound& e) { return "provider " + e.value + " not found"; },
        [](const AlreadyExists& e) { return "provider " + e.value + " already exists"; });
}

std::string PromptProviderError::text() const {
    using namespace prompt_provider_error;
    return show(
        *this, [](const MissingVariable& e) { return "Missing variable: " + e.value; },
        [](const RenderFail& e) { return "Render fail: " + e.value; });
}

std::string HistoryError::text() const {
    using namespace history_error;
    return show(
        *this, [](const InvalidToolCallEntry& e) { return "invalid tool call history entry: " + e.value; },
        [](const StorageError& e) { return "Storage error: " + e.value; },
        [](const AgentNotFound& e) { return "Agent not found: " + e.value; },
        [](const StopDupToolCall& e) { return "Stop duplicated tool call: " + e.value; });
}

// Cases with their own wording are named first; those without a `value` must be caught there,
// since the later branches read e.value and would not compile for them. The rest show their string
// as it is or the nested error's text(), so a ToolNotFound for "grep" reads "tool grep not found".
// A new case with a string value compiles without a branch and shows the bare string.
std::string AgentError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using A = std::remove_cvref_t<decltype(e)>;
            // The branches return literals and strings alike, so the lambda's explicit std::string
            // return type is what gives std::visit one common type.
            if constexpr (std::is_same_v<A, agent_error::ExceedTurnsLimit>) return "exceed turns limit";
            else if constexpr (std::is_same_v<A, agent_error::GraphNotInitialized>)
                return "agent graph not initialized";
            else if constexpr (std::is_same_v<A, agent_error::TaskCanceled>) return "agent task canceled";
            else if constexpr (std::is_same_v<A, agent_error::InvalidAgentName>)
                return "invalid agent name " + e.value;
            else if constexpr (std::is_same_v<A, agent_error::AgentNotFound>) return "agent " + e.value + " not found";
            else if constexpr (std::is_same_v<A, agent_error::TaskEmitMsgError>)
                return "task emit message error " + e.value;
            else if constexpr (std::is_same_v<A, agent_error::TaskNotFound>) return "task not found error " + e.value;
            else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e.value)>, std::string>) return e.value;
            else return e.value.text();
        },
        static_cast<const variant_type&>(*this));
}

}  // namespace corvo::framework::core

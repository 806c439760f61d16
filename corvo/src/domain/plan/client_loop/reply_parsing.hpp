#pragma once
// The tool calls of one model reply of the client-rendered loop: the JSON object the model writes
// in text mode, the structured calls it streams in native mode (merged delta by delta), and the
// local step of reading model-written JSON (repair, then decode).

#include "corvo/base/json_codec.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/model/raw_chat_function.hpp"
#include "domain/run_policy/toolcall_messages.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::plan {

// One tool call as the loop handles it.
struct ParsedToolcall {
    std::string name;
    std::string thought;
    boost::json::value params;
    bool operator==(const ParsedToolcall&) const = default;
};
CORVO_JSON_RECORD(ParsedToolcall, (), (name, thought, params))
inline constexpr std::string_view parsed_toolcall_defaulted[] = {"name", "thought", "params"};
constexpr json::RecordOptions corvo_json_options(const ParsedToolcall*) {
    return {.defaulted = parsed_toolcall_defaulted};
}

// The object a text-mode reply holds; all three keys may be absent.
struct PlanItemLLMResponse {
    std::optional<std::string> assistant;
    std::optional<ParsedToolcall> toolcall;
    std::optional<std::vector<ParsedToolcall>> toolcalls;
    bool operator==(const PlanItemLLMResponse&) const = default;
};
CORVO_JSON_RECORD(PlanItemLLMResponse, (), (assistant, toolcall, toolcalls))

// The calls of a response: its list when present, else its single call, else none.
std::vector<ParsedToolcall> response_calls(const PlanItemLLMResponse& response);
std::vector<ParsedToolcall> response_calls(PlanItemLLMResponse&& response);

// One structured call as streamed: merged from the deltas of its index.
struct StreamedToolcall {
    std::uint64_t index = 0;
    std::string id;
    std::string name;
    std::string arguments;
    bool filled = false;  // a delta has reached this entry
    bool operator==(const StreamedToolcall&) const = default;
};

// Merges the deltas of one output event: the list grows with empty entries up to each index; a
// filled entry takes the id and the name only while they are empty and appends the argument text;
// an entry not yet filled takes the delta whole.
void merge_tool_call_deltas(std::vector<StreamedToolcall>& entries,
                            const std::vector<adapter::OutputEventToolCall>& deltas);

// The first 1024 bytes of `text`, cut back to a character boundary.
std::string text_excerpt(std::string_view text);

// The local reading of model-written JSON: repaired, then decoded into the target.
enum class LocalReadFailure { repair_failed, decode_failed };
struct LocalReadError {
    LocalReadFailure failure = LocalReadFailure::repair_failed;
    std::string text;  // "invalid json: <repair error>" or the decoder's text
};
template <class T>
std::expected<T, LocalReadError> read_model_json_locally(std::string_view text);

// Whether a complete reply may be sent to the model for repair: its first byte opens an object or
// an array (no white space skipped).
bool model_repair_allowed(std::string_view text);

// Native calls whose function name is an MCP or sub-agent function become "run_mcp" / "run_agent".
struct FunctionMaps {
    std::map<std::string, std::pair<std::string, std::string>> mcp;  // function -> (server, tool)
    std::map<std::string, std::string> agents;                        // function -> agent id
};
ParsedToolcall map_native_call(std::string name, boost::json::value params, std::string thought,
                               const FunctionMaps& maps);

// The plain answer of a native reply without calls: the finish call of the run once complete,
// else an unnamed call whose thought is the text.
PlanItemLLMResponse plain_answer_response(std::string text, bool is_finish, const std::string& finish_tool);

// "finish", "agent_finish" and "response_to_user".
bool is_finishing_tool_name(std::string_view name);

// The request scene and category of a model request of the loop, by the turn's agent type.
model::AgentScene request_scene_of_agent_type(agent_v3::AgentType type);
std::uint8_t request_category_of_agent_type(agent_v3::AgentType type);

// The ids of a call: the run policy's rule (a model id of 10 to 64 bytes matching
// ^[a-z][a-zA-Z0-9_]+$ is kept, any other is replaced by a new "call_" id).
using run_policy::new_tool_call_id;
using run_policy::normalize_tool_call_id;

}  // namespace corvo::plan

CORVO_JSON_RECORD_EXTERN(corvo::plan::ParsedToolcall);
CORVO_JSON_RECORD_EXTERN(corvo::plan::PlanItemLLMResponse);

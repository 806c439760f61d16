/*
 * Models the chat-completions bodies as plain value structs, each followed by a macro that hands
 * its member names to the JSON codec. A client fills a payload with messages and tool declarations
 * and has it encoded; a non-streamed reply is decoded into a response whose choices hold the
 * answer's message and its tool calls. Both clients share the request message, the tool-call types
 * and the token counts, while DeepSeek has its own answer message and tool declaration because its
 * set of required and optional members differs. The declarations at the end, outside the
 * namespace, keep the codec's code out of the including units.
 */
#pragma once
// The JSON records of the OpenAI chat-completions exchange of the framework's OpenRouter and
// DeepSeek clients: request bodies, messages, tool declarations and non-streamed answers.
// Absent optional members are left out; on reading, null counts as absent, unknown members are
// skipped and a repeated member fails.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::language_models {

// The only kind of tool call the exchange knows; any other text fails to decode.
enum class FunctionType { function };
// Boost.Describe exposes the enumerator by its spelling, which is also the text on the wire, so
// renaming it would change the JSON.
BOOST_DESCRIBE_ENUM(FunctionType, function)

struct FunctionCall {
    std::string name;
    // Text within text: the object {"a":1} travels as the string "{\"a\":1}". Decoding the record
    // yields just that string, so whoever runs the call has to parse it in a second step and
    // handle a failure there.
    std::string arguments;  // the JSON-encoded argument object
    bool operator==(const FunctionCall&) const = default;
};
// The macro knows only the names passed to it, so a member added to the struct must be added to
// this list too; the same holds for the records below.
CORVO_JSON_RECORD(FunctionCall, (), (name, arguments))

struct ToolCalls {
    std::string id;
    FunctionType type = FunctionType::function;
    FunctionCall function;
    bool operator==(const ToolCalls&) const = default;
};
CORVO_JSON_RECORD(ToolCalls, (), (id, type, function))

struct OpenRouterMessage {
    // Serves in both directions: as a request message in Payload and DeepseekPayload, and as the
    // answer's message in Choice.
    std::string role;
    std::string content;
    std::optional<std::string> name;
    std::optional<std::vector<ToolCalls>> tool_calls;
    // Set on a message that returns a tool's result; it repeats the ToolCalls::id of the call
    // being answered.
    std::optional<std::string> tool_call_id;
    bool operator==(const OpenRouterMessage&) const = default;
};
CORVO_JSON_RECORD(OpenRouterMessage, (), (role, content, name, tool_calls, tool_call_id))

struct ToolFunction {
    std::string name;
    std::string description;
    // In the protocol a JSON Schema object, kept here as a free JSON value. If left untouched it
    // is JSON null, the default of boost::json::value.
    boost::json::value parameters;
    bool operator==(const ToolFunction&) const = default;
};
CORVO_JSON_RECORD(ToolFunction, (), (name, description, parameters))

struct Tool {
    // Plain text rather than FunctionType; the default spares callers from setting it.
    std::string type = "function";
    ToolFunction function;
    bool operator==(const Tool&) const = default;
};
CORVO_JSON_RECORD(Tool, (), (type, function))

// The OpenRouter client's request body.
struct Payload {
    std::string model;
    std::vector<OpenRouterMessage> messages;
    // For this and the optional members below, an engaged zero or false is sent, while an empty
    // optional leaves the choice to the server: a temperature of 0 is not the same as none.
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<float> frequency_penalty;
    std::optional<float> presence_penalty;
    std::optional<std::vector<std::string>> stop;
    std::optional<boost::json::value> response_format;  // llm::response_format_json
    std::optional<std::string> route;
    std::optional<std::string> anthropic_version;
    std::optional<std::vector<Tool>> tools;
    // A string, so only the textual choices fit; DeepseekPayload takes a JSON value and can also
    // name one function.
    std::optional<std::string> tool_choice;
};
CORVO_JSON_RECORD(Payload, (),
                  (model, messages, max_tokens, stream, temperature, top_p, frequency_penalty, presence_penalty, stop,
                   response_format, route, anthropic_version, tools, tool_choice))

struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    // Carried as the server sent it, not computed from the other two.
    std::uint32_t total_tokens = 0;
    bool operator==(const Usage&) const = default;
};
CORVO_JSON_RECORD(Usage, (), (prompt_tokens, completion_tokens, total_tokens))

struct Choice {
    OpenRouterMessage message;
    std::optional<std::string> finish_reason;
    std::uint32_t index = 0;
};
CORVO_JSON_RECORD(Choice, (), (message, finish_reason, index))

// A non-streamed answer of OpenRouter.
struct ApiResponse {
    std::string id;
    std::string object;
    std::uint64_t created = 0;
    std::string model;
    std::vector<Choice> choices;
    Usage usage;
    // Optional here but required in DeepseekApiResponse, so the two answer types cannot simply be
    // merged.
    std::optional<std::string> system_fingerprint;
};
CORVO_JSON_RECORD(ApiResponse, (), (id, object, created, model, choices, usage, system_fingerprint))

// ---- DeepSeek ----

struct DeepseekMessage {
    std::string role;
    std::string content;
    std::optional<std::string> name;
    // OpenRouterMessage, which DeepseekPayload sends, has no such member, so this text is not
    // carried into a following request.
    std::optional<std::string> reasoning_content;
    std::optional<std::vector<ToolCalls>> tool_calls;
};
CORVO_JSON_RECORD(DeepseekMessage, (), (role, content, name, reasoning_content, tool_calls))

struct DeepseekChoice {
    std::uint32_t index = 0;
    DeepseekMessage message;
    std::optional<std::string> finish_reason;
};
CORVO_JSON_RECORD(DeepseekChoice, (), (index, message, finish_reason))

// A non-streamed answer of DeepSeek: every member is required, "system_fingerprint" too.
struct DeepseekApiResponse {
    std::string id;
    std::string object;
    std::uint64_t created = 0;
    std::string model;
    std::vector<DeepseekChoice> choices;
    Usage usage;
    std::string system_fingerprint;
};
CORVO_JSON_RECORD(DeepseekApiResponse, (), (id, object, created, model, choices, usage, system_fingerprint))

struct DeepseekToolFunction {
    std::string name;
    std::optional<std::string> description;
    std::optional<boost::json::value> parameters;
};
CORVO_JSON_RECORD(DeepseekToolFunction, (), (name, description, parameters))

struct DeepseekTool {
    std::string type = "function";
    DeepseekToolFunction function;
};
CORVO_JSON_RECORD(DeepseekTool, (), (type, function))

struct StreamOptions {
    // In the protocol this matters for streamed requests only: it asks for the token counts in a
    // last chunk.
    bool include_usage = false;
};
CORVO_JSON_RECORD(StreamOptions, (), (include_usage))

// The DeepSeek client's request body.
struct DeepseekPayload {
    std::string model;
    std::vector<OpenRouterMessage> messages;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    std::optional<StreamOptions> stream_options;
    std::optional<std::vector<std::string>> stop;
    std::optional<std::vector<DeepseekTool>> tools;
    std::optional<boost::json::value> tool_choice;      // "none", "auto" or {"type":"function",...}
    std::optional<boost::json::value> response_format;  // llm::response_format_json
};
CORVO_JSON_RECORD(DeepseekPayload, (),
                  (model, messages, temperature, max_tokens, stream, stream_options, stop, tools, tool_choice,
                   response_format))

}  // namespace corvo::language_models

// Pairs with the instantiation of the same record in wire_records_codec.cpp. A new record needs a
// line in both lists; one declared here alone would fail at link time. The names are fully
// qualified because the namespace is already closed.
CORVO_JSON_RECORD_EXTERN(corvo::language_models::FunctionCall);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::ToolCalls);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::OpenRouterMessage);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::ToolFunction);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::Tool);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::Payload);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::Usage);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::Choice);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::ApiResponse);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::DeepseekMessage);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::DeepseekChoice);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::DeepseekApiResponse);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::DeepseekToolFunction);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::DeepseekTool);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::StreamOptions);
CORVO_JSON_RECORD_EXTERN(corvo::language_models::DeepseekPayload);

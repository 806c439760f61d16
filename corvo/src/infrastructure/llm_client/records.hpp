#pragma once
// The model client's records. The public ones are what callers hand to `chat` and get back as
// chunks; the raw ones are what travels to and from a provider. One raw request record serves
// every provider: what a provider does not use stays absent and is left out of the JSON.

#include "corvo/base/json_codec.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::llm_client {

namespace bj = boost::json;

// ---- public records ----

struct CacheControl {
    std::string type;
    bool operator==(const CacheControl&) const = default;
};
CORVO_JSON_RECORD(CacheControl, (), (type))

// Provider data that travels back with an assistant message; `model` is the owner key
// ("openai//" and the model name, ...).
struct LLMClientMessageExtraInfo {
    std::string model;
    std::int32_t version = 0;
    std::string content;
    bool operator==(const LLMClientMessageExtraInfo&) const = default;
};
CORVO_JSON_RECORD(LLMClientMessageExtraInfo, (), (model, version, content))

struct LLMClientFunctionCall {
    std::string name;
    std::string arguments;  // JSON text
    bool operator==(const LLMClientFunctionCall&) const = default;
};
CORVO_JSON_RECORD(LLMClientFunctionCall, (), (name, arguments))

struct LLMClientToolcallItem {
    std::int32_t index = 0;
    std::string id;
    std::string type;
    LLMClientFunctionCall function_call;
    bool operator==(const LLMClientToolcallItem&) const = default;
};
CORVO_JSON_RECORD(LLMClientToolcallItem, (), (index, id, type, function_call))

// JSON "text" and "image_url".
enum class BlockKind { Text, Image };

struct LLMClientMessageBlockContent {
    BlockKind type = BlockKind::Text;
    std::string text;  // for an image: a data URL
    std::optional<CacheControl> cache_control;
    bool operator==(const LLMClientMessageBlockContent&) const = default;
};
CORVO_JSON_RECORD(LLMClientMessageBlockContent, (), (type, text, cache_control))

// A text or a list of blocks; written without a tag.
using LLMClientMessageContent = std::variant<std::string, std::vector<LLMClientMessageBlockContent>>;

struct LLMClientMessage {
    std::string role;
    LLMClientMessageContent content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<LLMClientToolcallItem>> tool_calls;
    std::optional<LLMClientMessageExtraInfo> extra_info;
    bool operator==(const LLMClientMessage&) const = default;
};
CORVO_JSON_RECORD(LLMClientMessage, (), (role, content, name, tool_call_id, tool_calls, extra_info))

struct LLMClientToolFunction {
    std::string name;
    std::string description;
    std::string parameters;  // JSON schema as text
};
CORVO_JSON_RECORD(LLMClientToolFunction, (), (name, description, parameters))

struct LLMClientTool {
    std::string type;
    LLMClientToolFunction function;
    std::optional<CacheControl> cache_control;
};
CORVO_JSON_RECORD(LLMClientTool, (), (type, function, cache_control))

struct SystemWithCache {
    std::string text;
    std::optional<CacheControl> cache_control;
};
CORVO_JSON_RECORD(SystemWithCache, (), (text, cache_control))
using LLMClientSystemPrompt = std::variant<std::string, SystemWithCache>;

struct LLMClientModel {
    std::string model;
    std::vector<LLMClientMessage> messages;
    bool stream = false;
    std::optional<std::uint32_t> max_tokens;
    std::optional<LLMClientSystemPrompt> system;
    std::optional<std::vector<LLMClientTool>> tools;
    std::optional<std::string> user;
    std::optional<bj::object> extra_config;
};

struct LLMClientRequest {
    bool use_remote_service = false;
    LLMClientModel model;
    std::string provider;
    std::optional<bool> multimodal;                 // absent: true
    std::optional<bool> use_max_completion_tokens;  // absent: false
};

// ---- tool-call fragments of a streamed reply (read from providers, handed out in chunks) ----

struct LLMClientToolCallExtraContentGoogle {
    std::optional<std::string> thought_signature;
    bool operator==(const LLMClientToolCallExtraContentGoogle&) const = default;
};
CORVO_JSON_RECORD(LLMClientToolCallExtraContentGoogle, (), (thought_signature))
constexpr json::RecordOptions corvo_json_options(const LLMClientToolCallExtraContentGoogle*) {
    return {.null_for_absent = true};
}

struct LLMClientToolCallExtraContent {
    std::optional<LLMClientToolCallExtraContentGoogle> google;
    bool operator==(const LLMClientToolCallExtraContent&) const = default;
};
CORVO_JSON_RECORD(LLMClientToolCallExtraContent, (), (google))
constexpr json::RecordOptions corvo_json_options(const LLMClientToolCallExtraContent*) {
    return {.null_for_absent = true};
}

struct LLMClientToolCallFunction {
    std::optional<std::string> name;
    std::string arguments;
    bool operator==(const LLMClientToolCallFunction&) const = default;
};
CORVO_JSON_RECORD(LLMClientToolCallFunction, (), (name, arguments))

struct LLMClientToolCall {
    std::optional<std::string> id;
    std::optional<std::string> type;
    LLMClientToolCallFunction function;
    std::optional<std::int32_t> index;
    std::optional<LLMClientToolCallExtraContent> extra_content;
    bool operator==(const LLMClientToolCall&) const = default;
};
CORVO_JSON_RECORD(LLMClientToolCall, (), (id, type, function, index, extra_content))

// One chunk of the chat stream. A blank chunk has empty texts, zero numbers and nothing optional.
struct LLMClientResponse {
    std::string event_name;
    std::int32_t code = 0;
    std::string chat_completion;
    std::optional<std::string> reasoning_content;
    std::string response_type;
    std::string stop_reason;
    std::string model;
    std::string error;
    std::int32_t prompt_completion_id = 0;
    std::string session_id;
    std::vector<std::string> ab_versions;
    std::int32_t prompt_tokens = 0;
    std::int32_t completion_tokens = 0;
    std::int32_t total_tokens = 0;
    std::optional<std::vector<LLMClientToolCall>> tool_calls;
    std::optional<LLMClientMessageExtraInfo> extra_info;
    bool operator==(const LLMClientResponse&) const = default;
};
CORVO_JSON_RECORD(LLMClientResponse, (),
                  (event_name, code, chat_completion, reasoning_content, response_type, stop_reason, model, error,
                   prompt_completion_id, session_id, ab_versions, prompt_tokens, completion_tokens, total_tokens,
                   tool_calls, extra_info))

// ---- raw request records ----

struct OpenAIClientMessageContentBlockImage {
    std::string url;
};
CORVO_JSON_RECORD(OpenAIClientMessageContentBlockImage, (), (url))

struct OpenAIClientMessageContentBlock {
    std::string type;  // "text" or "image_url"
    std::optional<std::string> text;
    std::optional<OpenAIClientMessageContentBlockImage> image_url;
    std::optional<CacheControl> cache_control;
};
CORVO_JSON_RECORD(OpenAIClientMessageContentBlock, (), (type, text, image_url, cache_control))
using OpenAIClientMessageContent = std::variant<std::string, std::vector<OpenAIClientMessageContentBlock>>;

struct LLMClientFunctionCallRaw {
    std::string name;
    std::string arguments;
};
CORVO_JSON_RECORD(LLMClientFunctionCallRaw, (), (name, arguments))

struct LLMClientToolCallItemRaw {
    std::uint64_t index = 0;
    std::string id;
    std::string type;
    LLMClientFunctionCallRaw function;
    std::optional<LLMClientToolCallExtraContent> extra_content;
};
CORVO_JSON_RECORD(LLMClientToolCallItemRaw, (), (index, id, type, function, extra_content))

struct LLMClientReasoningDetailsRaw {
    std::string type;
    std::optional<std::string> summary;
    std::optional<std::string> data;
    std::optional<std::string> text;
    std::optional<std::string> signature;
    std::optional<std::string> id;
    std::string format;
    std::optional<std::int32_t> index;
    bool operator==(const LLMClientReasoningDetailsRaw&) const = default;
};
CORVO_JSON_RECORD(LLMClientReasoningDetailsRaw, (), (type, summary, data, text, signature, id, format, index))

struct OpenAIMessage {
    std::string role;
    OpenAIClientMessageContent content;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> reasoning;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<LLMClientToolCallItemRaw>> tool_calls;
    std::optional<std::vector<LLMClientReasoningDetailsRaw>> reasoning_details;
};
CORVO_JSON_RECORD(OpenAIMessage, (),
                  (role, content, reasoning_content, reasoning, name, tool_call_id, tool_calls, reasoning_details))

struct AnthropicClientMessageContentBlockImage {
    std::string type;
    std::optional<std::string> media_type;
    std::optional<std::string> data;
};
CORVO_JSON_RECORD(AnthropicClientMessageContentBlockImage, (), (type, media_type, data))

// One Anthropic content block; only the keys of its kind are written. Every member has its default
// written out, so a block can be built naming only what it holds.
struct AnthropicClientMessageContentBlock {
    enum class Kind { text, image, tool_use, tool_result } kind = Kind::text;
    std::optional<std::string> text{};
    std::optional<AnthropicClientMessageContentBlockImage> source{};
    std::optional<std::string> id{};
    std::optional<std::string> name{};
    std::optional<bj::value> input{};
    std::optional<std::string> tool_use_id{};
    std::optional<std::string> content{};
    std::optional<CacheControl> cache_control{};
};
using AnthropicClientMessageContent = std::variant<std::string, std::vector<AnthropicClientMessageContentBlock>>;

struct AnthropicMessage {
    std::string role;
    AnthropicClientMessageContent content;
};
CORVO_JSON_RECORD(AnthropicMessage, (), (role, content))

struct AWSClientMessageContentBlockText {
    std::string text;
};
CORVO_JSON_RECORD(AWSClientMessageContentBlockText, (), (text))

struct AWSClientMessageImageS3Location {
    std::string uri;
    std::optional<std::string> bucket_owner;
};
CORVO_JSON_RECORD(AWSClientMessageImageS3Location, (), (uri, bucket_owner))
constexpr json::RecordOptions corvo_json_options(const AWSClientMessageImageS3Location*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct AWSClientMessageImageSource {
    std::optional<std::string> bytes;  // base64 of the image
    std::optional<AWSClientMessageImageS3Location> s3_location;
};
CORVO_JSON_RECORD(AWSClientMessageImageSource, (), (bytes, s3_location))
constexpr json::RecordOptions corvo_json_options(const AWSClientMessageImageSource*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct AWSClientMessageImageBlock {
    std::string format;
    AWSClientMessageImageSource source;
};
CORVO_JSON_RECORD(AWSClientMessageImageBlock, (), (format, source))

struct AWSClientMessageContentBlockImage {
    AWSClientMessageImageBlock image;
};
CORVO_JSON_RECORD(AWSClientMessageContentBlockImage, (), (image))

using AWSClientMessageContentBlock = std::variant<AWSClientMessageContentBlockText, AWSClientMessageContentBlockImage>;

struct AWSMessage {
    std::string role;
    std::vector<AWSClientMessageContentBlock> content;
};
CORVO_JSON_RECORD(AWSMessage, (), (role, content))

using LLMClientRequestMessageRaw = std::variant<OpenAIMessage, AnthropicMessage, AWSMessage>;

struct SystemBlock {
    std::string type;
    std::string text;
    std::optional<CacheControl> cache_control;
};
CORVO_JSON_RECORD(SystemBlock, (), (type, text, cache_control))

// Text, a list of Anthropic system blocks or a list of Bedrock content blocks; written untagged.
using LLMClientSystemRaw =
    std::variant<std::string, std::vector<SystemBlock>, std::vector<AWSClientMessageContentBlock>>;

// Always written as {"type":"ephemeral"}.
struct LLMClientCacheControl {};

struct OpenAIToolFunction {
    std::string name;
    std::string description;
    bj::value parameters;
};
CORVO_JSON_RECORD(OpenAIToolFunction, (), (name, description, parameters))

struct OpenAITool {
    std::string type;
    OpenAIToolFunction function;
    std::optional<LLMClientCacheControl> cache_control;
};
CORVO_JSON_RECORD(OpenAITool, (), (type, function, cache_control))

struct AnthropicTool {
    std::string name;
    std::string description;
    bj::value input_schema;
    std::optional<LLMClientCacheControl> cache_control;
};
CORVO_JSON_RECORD(AnthropicTool, (), (name, description, input_schema, cache_control))

// A provider's tool list: OpenAI-style, Anthropic-style, or OpenAI-style with cleaned schemas
// (for Gemini); the two OpenAI-style forms are written alike.
struct LLMClientToolsRaw {
    enum class Kind { openai, anthropic, gemini } kind = Kind::openai;
    std::vector<OpenAITool> openai;  // openai and gemini
    std::vector<AnthropicTool> anthropic;
};

struct LLMClientUsageRaw {
    bool include = false;
};
CORVO_JSON_RECORD(LLMClientUsageRaw, (), (include))

struct LLMClientThinkingRaw {
    std::string type;
};
CORVO_JSON_RECORD(LLMClientThinkingRaw, (), (type))

struct LLMClientReasoningRaw {
    std::string effort;
};
CORVO_JSON_RECORD(LLMClientReasoningRaw, (), (effort))

// Only the members that have a value are written; a value that is not finite counts as none.
struct AWSClientInferenceConfiguration {
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> temperature;
    std::optional<float> top_p;
};

struct LLMClientRequestRaw {
    std::optional<std::string> model;
    std::vector<LLMClientRequestMessageRaw> messages;
    std::optional<bool> stream;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint32_t> max_completion_tokens;
    std::optional<LLMClientSystemRaw> system;
    std::optional<LLMClientToolsRaw> tools;
    std::optional<LLMClientUsageRaw> usage;
    std::optional<std::string> user;
    std::optional<LLMClientThinkingRaw> thinking;
    std::optional<LLMClientReasoningRaw> reasoning;
    std::optional<AWSClientInferenceConfiguration> inference_config;
    std::optional<std::string> anthropic_version;
};
CORVO_JSON_RECORD(LLMClientRequestRaw, (),
                  (model, messages, stream, max_tokens, max_completion_tokens, system, tools, usage, user, thinking,
                   reasoning, inference_config, anthropic_version))
inline constexpr json::Rename llm_client_request_raw_renames[] = {{"inference_config", "inferenceConfig"}};
constexpr json::RecordOptions corvo_json_options(const LLMClientRequestRaw*) {
    return {.renames = llm_client_request_raw_renames};
}

// Compact JSON of the request body.
std::string write_request_body(const LLMClientRequestRaw& body);

// ---- raw reply records (OpenAI-compatible) ----

struct NativeLLMUsage {
    std::int32_t prompt_tokens = 0;
    std::int32_t completion_tokens = 0;
    std::int32_t total_tokens = 0;
};
CORVO_JSON_RECORD(NativeLLMUsage, (), (prompt_tokens, completion_tokens, total_tokens))

struct Delta {
    std::optional<std::string> role;
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> reasoning;
    std::optional<std::vector<LLMClientToolCall>> tool_calls;
    std::optional<std::vector<LLMClientReasoningDetailsRaw>> reasoning_details;
};
CORVO_JSON_RECORD(Delta, (), (role, content, reasoning_content, reasoning, tool_calls, reasoning_details))

struct Choice {
    std::int32_t index = 0;
    Delta delta;
    std::optional<bj::value> logprobs;
    std::optional<std::string> finish_reason;
};
CORVO_JSON_RECORD(Choice, (), (index, delta, logprobs, finish_reason))
// Some OpenAI-compatible servers leave out the index of their one choice.
inline constexpr std::string_view choice_defaulted[] = {"index"};
constexpr json::RecordOptions corvo_json_options(const Choice*) { return {.defaulted = choice_defaulted}; }

struct NativeLLMMessage {
    std::string id;
    std::string object;
    std::int64_t created = 0;
    std::string model;
    std::optional<std::string> system_fingerprint;
    std::vector<Choice> choices;
    std::optional<NativeLLMUsage> usage;
    std::optional<std::string> finish_reason;
};
CORVO_JSON_RECORD(NativeLLMMessage, (),
                  (id, object, created, model, system_fingerprint, choices, usage, finish_reason))
// OpenAI-compatible servers may leave these out and the reply needs none of them: a chunk without
// them reads (the model then as the empty text).
inline constexpr std::string_view native_llm_message_defaulted[] = {"id", "object", "created", "model"};
constexpr json::RecordOptions corvo_json_options(const NativeLLMMessage*) {
    return {.defaulted = native_llm_message_defaulted};
}

struct DeepseekModel {
    std::string id;
    std::string object;
    std::string owned_by;
};
CORVO_JSON_RECORD(DeepseekModel, (), (id, object, owned_by))

struct OpenAIModelListResponse {
    std::string object;
    std::vector<DeepseekModel> data;
};
CORVO_JSON_RECORD(OpenAIModelListResponse, (), (object, data))

// Reads one chat-completion object (a streamed chunk or a whole reply); the text must be exactly
// one JSON value.
json::Result<NativeLLMMessage> read_native_llm_message(std::string_view text);
// Arrays and objects of a chat-completion object nest at most this deep.
inline constexpr std::size_t native_llm_message_max_depth = 128;
// The usual streamed chunk (texts, finish reasons, usage; no tool calls) read straight from its
// text, without a JSON value in between: nothing for any text it does not read exactly as the codec
// would, which read_native_llm_message then decodes (the same record, or its error).
std::optional<NativeLLMMessage> read_usual_native_llm_message(std::string_view text);

}  // namespace corvo::llm_client

// ---- wire forms that are not plain records ----
// Those of the request body also write their text straight (`append_text`, the bytes of their value).
namespace corvo::json {

template <>
struct Codec<llm_client::BlockKind> {
    static Result<llm_client::BlockKind> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(llm_client::BlockKind k);
};

template <>
struct Codec<llm_client::LLMClientMessageContent> {
    static Result<llm_client::LLMClientMessageContent> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const llm_client::LLMClientMessageContent& c);
};

template <>
struct Codec<llm_client::LLMClientSystemPrompt> {
    static Result<llm_client::LLMClientSystemPrompt> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const llm_client::LLMClientSystemPrompt& c);
};

// Written only.
template <>
struct Codec<llm_client::OpenAIClientMessageContent> {
    static bj::value encode(const llm_client::OpenAIClientMessageContent& c);
    static void append_text(std::string& out, const llm_client::OpenAIClientMessageContent& c);
};
template <>
struct Codec<llm_client::AnthropicClientMessageContentBlock> {
    static bj::value encode(const llm_client::AnthropicClientMessageContentBlock& b);
};
template <>
struct Codec<llm_client::AnthropicClientMessageContent> {
    static bj::value encode(const llm_client::AnthropicClientMessageContent& c);
    static void append_text(std::string& out, const llm_client::AnthropicClientMessageContent& c);
};
template <>
struct Codec<llm_client::AWSClientMessageContentBlock> {
    static bj::value encode(const llm_client::AWSClientMessageContentBlock& b);
    static void append_text(std::string& out, const llm_client::AWSClientMessageContentBlock& b);
};
template <>
struct Codec<llm_client::LLMClientRequestMessageRaw> {
    static bj::value encode(const llm_client::LLMClientRequestMessageRaw& m);
    static void append_text(std::string& out, const llm_client::LLMClientRequestMessageRaw& m);
};
template <>
struct Codec<llm_client::LLMClientSystemRaw> {
    static bj::value encode(const llm_client::LLMClientSystemRaw& s);
    static void append_text(std::string& out, const llm_client::LLMClientSystemRaw& s);
};
template <>
struct Codec<llm_client::LLMClientCacheControl> {
    static bj::value encode(const llm_client::LLMClientCacheControl&);
    static void append_text(std::string& out, const llm_client::LLMClientCacheControl&);
};
template <>
struct Codec<llm_client::LLMClientToolsRaw> {
    static bj::value encode(const llm_client::LLMClientToolsRaw& t);
    static void append_text(std::string& out, const llm_client::LLMClientToolsRaw& t);
};
template <>
struct Codec<llm_client::AWSClientInferenceConfiguration> {
    static bj::value encode(const llm_client::AWSClientInferenceConfiguration& c);
};

}  // namespace corvo::json

// The records' codecs are compiled once, in records_codec.cpp; the request records that are only
// ever encoded (their messages and tools) are not, as a whole codec would need decoders they lack.
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::CacheControl);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientMessageExtraInfo);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientFunctionCall);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientToolcallItem);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientMessageBlockContent);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientMessage);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientToolFunction);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientTool);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::SystemWithCache);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientToolCallExtraContentGoogle);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientToolCallExtraContent);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientToolCallFunction);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientToolCall);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientResponse);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::OpenAIClientMessageContentBlockImage);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::OpenAIClientMessageContentBlock);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientFunctionCallRaw);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientToolCallItemRaw);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientReasoningDetailsRaw);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::AnthropicClientMessageContentBlockImage);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::AWSClientMessageContentBlockText);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::AWSClientMessageImageS3Location);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::AWSClientMessageImageSource);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::AWSClientMessageImageBlock);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::AWSClientMessageContentBlockImage);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::SystemBlock);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::OpenAIToolFunction);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientUsageRaw);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientThinkingRaw);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::LLMClientReasoningRaw);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::NativeLLMUsage);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::Delta);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::Choice);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::NativeLLMMessage);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::DeepseekModel);
CORVO_JSON_RECORD_EXTERN(corvo::llm_client::OpenAIModelListResponse);

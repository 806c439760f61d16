#pragma once
// The framework's chat messages, and a model's tool call in the chat-completion form:
// {"id","index","type","function":{"name","arguments"}}.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/shared_value.hpp"
#include "corvo/base/json_tagged.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::framework {

enum class ToolCallType { function, custom };
BOOST_DESCRIBE_ENUM(ToolCallType, function, custom)

struct FunctionCall {
    std::string name;
    base::SharedValue<boost::json::value> arguments;  // shared by the call's copies, as long texts are
    bool operator==(const FunctionCall&) const = default;
};
CORVO_JSON_RECORD(FunctionCall, (), (name, arguments))

struct ToolCall {
    std::string id;
    std::uint64_t index = 0;
    ToolCallType type = ToolCallType::function;
    FunctionCall function;
    bool operator==(const ToolCall&) const = default;
};
CORVO_JSON_RECORD(ToolCall, (), (id, index, type, function))

// One part of a message's content: {"Text": "..."} or {"Image": {"url": "..."}}. A text part's copies
// share its text (a long user message is held once by the run, its checkpoints and its requests).
namespace content_part {
struct Text {
    base::SharedValue<std::string> value;
    CORVO_TAG(Text)
};
struct Image {
    std::string url;
    CORVO_TAG(Image)
};
CORVO_JSON_RECORD(Image, (), (url))
using Variant = std::variant<Text, Image>;
}  // namespace content_part

struct ContentPart : content_part::Variant {
    using variant_type = content_part::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(ContentPart);
};

// Where a human message came from.
enum class HumanMessageSource { UserInput, UserAppend, ContextAppend };
BOOST_DESCRIBE_ENUM(HumanMessageSource, UserInput, UserAppend, ContextAppend)

// What the model client reported about the reply an assistant message holds.
struct ExtraInfo {
    std::optional<std::string> model;
    std::optional<std::string> model_name;
    std::optional<std::int64_t> version;
    std::optional<std::string> content;
    std::optional<std::uint64_t> input_token;
    std::optional<std::int64_t> expire_time;
    std::optional<bool> context_reset;
    bool operator==(const ExtraInfo&) const = default;
};
CORVO_JSON_RECORD(ExtraInfo, (), (model, model_name, version, content, input_token, expire_time, context_reset))
constexpr json::RecordOptions corvo_json_options(const ExtraInfo*) { return {.null_for_absent = true}; }

struct HumanMessage {
    std::vector<ContentPart> content;
    HumanMessageSource source = HumanMessageSource::UserInput;
    CORVO_TAG(HumanMessage)
};
CORVO_JSON_RECORD(HumanMessage, (), (content, source))
inline constexpr std::string_view human_message_defaulted[] = {"source"};
constexpr json::RecordOptions corvo_json_options(const HumanMessage*) { return {.defaulted = human_message_defaulted}; }

struct AIAssistant {
    std::vector<ContentPart> content;
    std::optional<std::vector<ToolCall>> tool_calls;
    std::optional<ExtraInfo> extra_info;
    CORVO_TAG(AIAssistant)
};
CORVO_JSON_RECORD(AIAssistant, (), (content, tool_calls, extra_info))
constexpr json::RecordOptions corvo_json_options(const AIAssistant*) { return {.null_for_absent = true}; }

struct SystemMessage {
    std::vector<ContentPart> content;
    CORVO_TAG(SystemMessage)
};
CORVO_JSON_RECORD(SystemMessage, (), (content))

// The answer to one tool call.
struct ToolMessage {
    ToolCall toolcall;
    base::SharedValue<boost::json::value> result;
    CORVO_TAG(ToolMessage)
};
CORVO_JSON_RECORD(ToolMessage, (), (toolcall, result))

namespace message {
using Variant = std::variant<HumanMessage, AIAssistant, SystemMessage, ToolMessage>;
}

// A message of a conversation with a model, written {"HumanMessage": {...}} and so on.
struct Message : message::Variant {
    using variant_type = message::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(Message);

    // A human message whose one content part is `text`.
    static Message human(base::SharedValue<std::string> text);
    static Message system(base::SharedValue<std::string> text);
    static Message assistant(base::SharedValue<std::string> text,
                             std::optional<std::vector<ToolCall>> tool_calls = std::nullopt);
};

// The text of a message: its text parts joined with no separator; for a tool message, its result
// when that is a JSON string, else the result's compact JSON text.
std::string message_text(const Message& message);

}  // namespace corvo::framework

CORVO_JSON_RECORD_EXTERN(corvo::framework::FunctionCall);
CORVO_JSON_RECORD_EXTERN(corvo::framework::ToolCall);
CORVO_JSON_RECORD_EXTERN(corvo::framework::content_part::Image);
CORVO_JSON_RECORD_EXTERN(corvo::framework::ExtraInfo);
CORVO_JSON_RECORD_EXTERN(corvo::framework::HumanMessage);
CORVO_JSON_RECORD_EXTERN(corvo::framework::AIAssistant);
CORVO_JSON_RECORD_EXTERN(corvo::framework::SystemMessage);
CORVO_JSON_RECORD_EXTERN(corvo::framework::ToolMessage);

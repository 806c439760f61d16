/*
 * Models a chat message as nested records: a message holds content parts and tool calls, a part
 * holds optional text, image and cache mark, and a tool call holds its function call. Each record
 * pairs its member list with an array of defaulted keys, which corvo_json_options hands to the
 * codec, so a new member belongs in both. The member list also fixes the positions of the array
 * form; reordering it changes what existing arrays mean.
 */
#pragma once
// The model messages of a history item in the model gateway's raw form. Every member may be left
// out, also from the end of the array form (it takes its default); null is accepted only for optional members; unknown keys are
// skipped; a key given twice or an unknown enumeration text fails the read.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/shared_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::history_v2 {

// Sets null writing alone, without defaulted keys. The records below that write nulls spell out
// their own options because they need both settings.
inline constexpr json::RecordOptions raw_written_with_nulls{.null_for_absent = true};

enum class LLMRawContentType { text, image_url };
// The enumerator names are the JSON texts, so renaming one changes the format and makes older data
// fail to read.
BOOST_DESCRIBE_ENUM(LLMRawContentType, text, image_url)

enum class LLMCacheControlType { ephemeral };
BOOST_DESCRIBE_ENUM(LLMCacheControlType, ephemeral)

enum class HistoryV2MessagesMode { FunctionCall, Raw, SingleChat };
BOOST_DESCRIBE_ENUM(HistoryV2MessagesMode, FunctionCall, Raw, SingleChat)

struct LLMRawMultiContentImageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const LLMRawMultiContentImageSize&, const LLMRawMultiContentImageSize&) = default;
};
CORVO_JSON_RECORD(LLMRawMultiContentImageSize, (), (width, height))
inline constexpr std::string_view raw_image_size_defaulted[] = {"width", "height"};
// The pointer parameter only selects the overload by record type; its value is not used. With both
// keys defaulted, an object with only a width of 640 reads as 640 by 0.
constexpr json::RecordOptions corvo_json_options(const LLMRawMultiContentImageSize*) {
    return {.defaulted = raw_image_size_defaulted};
}

struct LLMRawChatImageURL {
    std::string url;
    // Both a left-out key and a null read as no size.
    std::optional<LLMRawMultiContentImageSize> size;
    friend bool operator==(const LLMRawChatImageURL&, const LLMRawChatImageURL&) = default;
};
CORVO_JSON_RECORD(LLMRawChatImageURL, (), (url, size))
inline constexpr std::string_view raw_image_url_defaulted[] = {"url", "size"};
// An image without a size is written as its address alone.
constexpr json::RecordOptions corvo_json_options(const LLMRawChatImageURL*) {
    return {.defaulted = raw_image_url_defaulted};
}

struct LLMCacheControl {
    // An empty object reads as ephemeral. Whether a part has a cache mark at all is told by the
    // optional that holds this record.
    LLMCacheControlType type = LLMCacheControlType::ephemeral;
    friend bool operator==(const LLMCacheControl&, const LLMCacheControl&) = default;
};
CORVO_JSON_RECORD(LLMCacheControl, (), (type))
inline constexpr std::string_view raw_cache_control_defaulted[] = {"type"};
constexpr json::RecordOptions corvo_json_options(const LLMCacheControl*) {
    return {.defaulted = raw_cache_control_defaulted};
}

struct LLMRawMultiContent {
    // The type does not force the matching member to be set: an empty object reads as a text part
    // without text. Test the optional before using it.
    LLMRawContentType type = LLMRawContentType::text;
    // Shared by the copies of a part: a message's text goes from the store to the model request.
    std::optional<base::SharedValue<std::string>> text;
    std::optional<LLMRawChatImageURL> image_url;
    std::optional<LLMCacheControl> cache_control;
    friend bool operator==(const LLMRawMultiContent&, const LLMRawMultiContent&) = default;
};
CORVO_JSON_RECORD(LLMRawMultiContent, (), (type, text, image_url, cache_control))
inline constexpr std::string_view raw_content_defaulted[] = {"type", "text", "image_url", "cache_control"};
constexpr json::RecordOptions corvo_json_options(const LLMRawMultiContent*) {
    // Absent text, image_url and cache_control are written as null, but an image inside still
    // leaves out its missing size, since each record follows its own options.
    return {.null_for_absent = true, .defaulted = raw_content_defaulted};
}

struct LLMRawFunctionCall {
    std::string name;
    // Kept as one string; the record does not parse what is in it.
    std::string arguments;
    friend bool operator==(const LLMRawFunctionCall&, const LLMRawFunctionCall&) = default;
};
CORVO_JSON_RECORD(LLMRawFunctionCall, (), (name, arguments))
inline constexpr std::string_view raw_function_call_defaulted[] = {"name", "arguments"};
constexpr json::RecordOptions corvo_json_options(const LLMRawFunctionCall*) {
    return {.defaulted = raw_function_call_defaulted};
}

struct LLMRawToolcallItem {
    // A left-out index reads as 0 and cannot be told from a given 0, so several such items share
    // the same index.
    std::uint64_t index = 0;
    std::string id;
    std::string type;
    LLMRawFunctionCall function_call;
    friend bool operator==(const LLMRawToolcallItem&, const LLMRawToolcallItem&) = default;
};
CORVO_JSON_RECORD(LLMRawToolcallItem, (), (index, id, type, function_call))
inline constexpr std::string_view raw_toolcall_defaulted[] = {"index", "id", "type", "function_call"};
constexpr json::RecordOptions corvo_json_options(const LLMRawToolcallItem*) {
    return {.defaulted = raw_toolcall_defaulted};
}

// What the model gateway reported with an answer; the checkpoints' ExtraInfo has the same keys.
struct LLMRawExtraInfo {
    // No member is optional, so null is refused for each of them, and a 0 or an empty text may
    // also mean that the key was left out.
    std::string model;
    std::string model_name;
    std::uint32_t version = 0;
    std::string content;
    std::uint32_t input_token = 0;
    std::uint64_t expire_time = 0;
    bool context_reset = false;
    friend bool operator==(const LLMRawExtraInfo&, const LLMRawExtraInfo&) = default;
};
CORVO_JSON_RECORD(LLMRawExtraInfo, (), (model, model_name, version, content, input_token, expire_time, context_reset))
inline constexpr std::string_view raw_extra_info_defaulted[] = {"model",       "model_name",  "version",      "content",
                                                                "input_token", "expire_time", "context_reset"};
constexpr json::RecordOptions corvo_json_options(const LLMRawExtraInfo*) {
    return {.defaulted = raw_extra_info_defaulted};
}

struct LLMRawChatMessage {
    std::string role;
    std::vector<LLMRawMultiContent> content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    // Absent and empty differ: the first is written as null, the second as an empty array.
    std::optional<std::vector<LLMRawToolcallItem>> tool_calls;
    std::optional<LLMRawExtraInfo> extra_info;
    friend bool operator==(const LLMRawChatMessage&, const LLMRawChatMessage&) = default;
};
CORVO_JSON_RECORD(LLMRawChatMessage, (), (role, content, name, tool_call_id, tool_calls, extra_info))
inline constexpr std::string_view raw_message_defaulted[] = {"role",         "content",    "name",
                                                            "tool_call_id", "tool_calls", "extra_info"};
constexpr json::RecordOptions corvo_json_options(const LLMRawChatMessage*) {
    // Reading and writing are not mirror images: an object with only a role reads well, but is
    // written back with an empty content array and null for the other four keys.
    return {.null_for_absent = true, .defaulted = raw_message_defaulted};
}

}  // namespace corvo::history_v2

// Each of these eight lines relies on one instantiation in the codec source; a record added here
// alone compiles but does not link where its codec is used.
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::LLMRawMultiContentImageSize);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::LLMRawChatImageURL);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::LLMCacheControl);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::LLMRawMultiContent);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::LLMRawFunctionCall);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::LLMRawToolcallItem);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::LLMRawExtraInfo);
CORVO_JSON_RECORD_EXTERN(corvo::history_v2::LLMRawChatMessage);

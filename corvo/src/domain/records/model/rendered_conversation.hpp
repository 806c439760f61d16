#pragma once
// The rendered conversation of the prompt construction, and its conversion into the form a model
// call sends: each message's content parts become one text and a list of images, whose kind and
// pixel size are read from a size suffix of the image's name; everything else is carried over.

#include "domain/records/history_v2/raw_chat_message.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::model {

// A text part, owned or shared with the renderer's caches; both read alike.
struct RenderedText {
    std::variant<std::string, std::shared_ptr<const std::string>> text;
    std::string_view view() const;
};

// An image part: the image's URL or file name.
struct RenderedImage {
    std::string url;
};

using RenderedContentPart = std::variant<RenderedText, RenderedImage>;

struct RenderedMessage {
    std::string role;
    std::vector<RenderedContentPart> content;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<history_v2::LLMRawToolcallItem>> tool_calls;
    std::optional<history_v2::LLMRawExtraInfo> extra_info;
    boost::json::object settings;  // the message's remaining settings
};

// The request's settings block; absent, it reads as all texts absent and all lists empty.
struct RenderedRequestSettings {
    std::optional<std::string> user_input;
    std::optional<std::string> chat_process_version;
    std::optional<std::string> tool_choice;
    std::vector<boost::json::value> tools;
    std::vector<std::string> stop;
};

struct RenderedConversation {
    std::vector<RenderedContentPart> input;  // request-level parts
    std::vector<RenderedMessage> messages;
    std::optional<RenderedRequestSettings> settings;
    boost::json::object extra;  // further request settings, carried unchanged
};

struct ConvertedImage {
    std::string url;
    std::string kind;  // from the size suffix; empty without one
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ConvertedImage&, const ConvertedImage&) = default;
};

struct ConvertedMessage {
    std::string role;
    std::string text;
    std::vector<ConvertedImage> images;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    std::optional<std::vector<history_v2::LLMRawToolcallItem>> tool_calls;
    std::optional<history_v2::LLMRawExtraInfo> extra_info;
    boost::json::object settings;
};

struct ConvertedConversation {
    std::string text;
    std::vector<ConvertedImage> images;
    std::vector<ConvertedMessage> messages;
    RenderedRequestSettings settings;
    boost::json::object extra;
};

struct ImageSizeSuffix {
    std::string kind;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// "_<lower-case letters>_<width>x<height>" at the very end of the name; nothing when the name has
// no such ending or a number does not fit in 32 bits.
std::optional<ImageSizeSuffix> parse_image_size_suffix(std::string_view name);

// Texts joined without separator, images in part order, every other field carried over. Never
// fails.
ConvertedConversation convert_rendered_conversation(RenderedConversation conversation);

}  // namespace corvo::model

#pragma once
// The stored content of a chat message, by the message's type.

#include "corvo/base/shared_value.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::chat {

// One part of a message's content; text parts (kind 0) carry their text.
struct ContentPart {
    std::uint8_t kind = 0;
    base::SharedValue<std::string> text;
};

struct GeneralContent {
    std::vector<ContentPart> parts;
};

struct ChatContent {
    std::string content;
    std::optional<std::string> reasoning_content;
};

struct TaskContent {
    std::string task_id;
    std::string summary;
    boost::json::value content;
};

using TypedMessageContent = std::variant<GeneralContent, ChatContent, TaskContent>;
// A content update made when it is needed, at most once.
using ContentSource = std::function<TypedMessageContent()>;

// A stored chat message as the message store hands it out.
using ChatMessageRecord = boost::json::value;

}  // namespace corvo::chat

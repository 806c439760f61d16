#pragma once
// One streamed chunk of a chat answer.

#include <optional>
#include <string>

namespace corvo::chat {

struct GeneralChatStreamingData {
    std::optional<std::string> reasoning_content;
    std::string content;
};

}  // namespace corvo::chat

#pragma once
// A failure of the chat service.

#include <string>

namespace corvo::chat {

struct ChatServiceError {
    std::string message;
};

}  // namespace corvo::chat

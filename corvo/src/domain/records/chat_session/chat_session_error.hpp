#pragma once
// The error of the chat session service.

#include <string>

namespace corvo::chat_session {

struct ChatSessionError {
    enum class Kind { NotFound, System } kind = Kind::System;
    std::string text;  // NotFound: the session id asked for

    // "chat session not found: <id>" or "system error: <text>".
    std::string display() const;
};

}  // namespace corvo::chat_session

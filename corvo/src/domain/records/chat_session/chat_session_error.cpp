#include "domain/records/chat_session/chat_session_error.hpp"

namespace corvo::chat_session {

std::string ChatSessionError::display() const {
    return kind == Kind::NotFound ? "chat session not found: " + text : "system error: " + text;
}

}  // namespace corvo::chat_session

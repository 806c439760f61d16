#pragma once
// A failure of the chat service: its own kinds and the errors of the services it calls.

#include "domain/chat_message/chat_message_service_error.hpp"
#include "domain/chat_session/chat_session_error.hpp"

#include <optional>
#include <string>

namespace corvo::chat {

struct ChatServiceError {
    enum class Kind {
        System,
        NotFound,
        ChatSession,
        ChatMessage,
        ChatTurn,
        Task,
        GeneralChat,
        Snapshot,
        AgentError,
        ModelAutoSelection,
        RemoteError,
        SessionIsBusy,
        ContentSecurityBlocked,
    } kind = Kind::System;
    // System, NotFound, SessionIsBusy: the text; the kinds wrapping an error of another area
    // without its own type here: that error's display text; ContentSecurityBlocked: detail_name.
    std::string message;
    std::optional<chat_session::ChatSessionError> session;
    std::optional<chat_message::ChatMessageServiceError> chat_message;
    std::string rule_name;  // ContentSecurityBlocked

    static ChatServiceError from(chat_session::ChatSessionError e) {
        return {Kind::ChatSession, {}, std::move(e), std::nullopt, {}};
    }
    static ChatServiceError from(chat_message::ChatMessageServiceError e) {
        return {Kind::ChatMessage, {}, std::nullopt, std::move(e), {}};
    }

    // "[chat] ..." with one prefix per kind.
    std::string display() const;
    // The kind's name with its payload in parentheses.
    std::string debug() const;
};

}  // namespace corvo::chat

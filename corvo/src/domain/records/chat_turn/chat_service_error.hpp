#pragma once
// A failure of the chat service: its own kinds and the errors of the services it calls.

#include "domain/records/chat_message/chat_message_service_error.hpp"
#include "domain/records/chat_session/chat_session_error.hpp"
#include "domain/common/repository_error.hpp"
#include "domain/common/service_error.hpp"
#include "domain/records/model/auto_model_selection_error.hpp"
#include "domain/records/task/task_exec_error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace corvo::chat {

// The error of a general chat run: a plain message, a handler error, a status the handler layer
// made of its own error, or a code with a message.
struct GeneralChatError {
    enum class Kind { Message, Handler, Status, Code } kind = Kind::Message;
    std::int32_t code = 0;  // Handler, Status, Code
    std::string message;

    static GeneralChatError plain(std::string message) { return {Kind::Message, 0, std::move(message)}; }
    static GeneralChatError with_code(std::int32_t code, std::string message) {
        return {Kind::Code, code, std::move(message)};
    }
    std::string display() const;
};

// A custom agent's failure as the agent store reports it: its code and message.
struct AgentServiceFailure {
    std::int32_t code = 9000000;
    std::string message;
};

struct ContentSecurityBlock {
    std::string rule_name;
    std::string detail_name;
};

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
    };
    // System, NotFound, SessionIsBusy and Snapshot hold a text; ChatTurn the turn service's text.
    using Payload = std::variant<std::string, chat_session::ChatSessionError, chat_message::ChatMessageServiceError,
                                 common::RepositoryError, task::TaskExecError, GeneralChatError, AgentServiceFailure,
                                 model::AutoModelSelectionError, common::HandlerError, ContentSecurityBlock>;

    Kind kind = Kind::System;
    Payload payload;

    static ChatServiceError system(std::string text) { return {Kind::System, std::move(text)}; }
    static ChatServiceError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static ChatServiceError session_is_busy(std::string text) { return {Kind::SessionIsBusy, std::move(text)}; }
    static ChatServiceError snapshot(std::string text) { return {Kind::Snapshot, std::move(text)}; }
    static ChatServiceError from(chat_session::ChatSessionError e) { return {Kind::ChatSession, std::move(e)}; }
    static ChatServiceError from(chat_message::ChatMessageServiceError e) { return {Kind::ChatMessage, std::move(e)}; }
    static ChatServiceError chat_turn(common::RepositoryError e) { return {Kind::ChatTurn, std::move(e)}; }
    // The turn service's error text.
    static ChatServiceError chat_turn(std::string text) { return {Kind::ChatTurn, std::move(text)}; }
    static ChatServiceError task(task::TaskExecError e) { return {Kind::Task, std::move(e)}; }
    static ChatServiceError general_chat(GeneralChatError e) { return {Kind::GeneralChat, std::move(e)}; }
    static ChatServiceError agent(AgentServiceFailure e) { return {Kind::AgentError, std::move(e)}; }
    static ChatServiceError model_auto_selection(model::AutoModelSelectionError e) {
        return {Kind::ModelAutoSelection, std::move(e)};
    }
    static ChatServiceError remote(common::HandlerError e) { return {Kind::RemoteError, std::move(e)}; }
    static ChatServiceError content_security_blocked(std::string rule_name, std::string detail_name) {
        return {Kind::ContentSecurityBlocked, ContentSecurityBlock{std::move(rule_name), std::move(detail_name)}};
    }

    template <class T>
    const T* get() const {
        return std::get_if<T>(&payload);
    }
    // The text the kind holds, or the display text of the error it wraps.
    std::string payload_text() const;
    // "[chat] ..." with one prefix per kind.
    std::string display() const;
    // The kind's name with its payload in parentheses.
    std::string debug() const;
    // A task run the user stopped: handled as a cancellation, not as a failure.
    bool is_user_stopped() const;
};

}  // namespace corvo::chat

#include "domain/chat/chat_service_error.hpp"

namespace corvo::chat {

namespace {

std::string payload(const ChatServiceError& e) {
    if (e.session) return e.session->display();
    if (e.chat_message) return e.chat_message->display();
    return e.message;
}

std::string_view kind_name(ChatServiceError::Kind k) {
    using K = ChatServiceError::Kind;
    switch (k) {
        case K::System: return "System";
        case K::NotFound: return "NotFound";
        case K::ChatSession: return "ChatSession";
        case K::ChatMessage: return "ChatMessage";
        case K::ChatTurn: return "ChatTurn";
        case K::Task: return "Task";
        case K::GeneralChat: return "GeneralChat";
        case K::Snapshot: return "Snapshot";
        case K::AgentError: return "AgentError";
        case K::ModelAutoSelection: return "ModelAutoSelection";
        case K::RemoteError: return "RemoteError";
        case K::SessionIsBusy: return "SessionIsBusy";
        case K::ContentSecurityBlocked: return "ContentSecurityBlocked";
    }
    return "System";
}

}  // namespace

std::string ChatServiceError::display() const {
    using K = Kind;
    switch (kind) {
        case K::System: return "[chat] system error: " + payload(*this);
        case K::NotFound: return "[chat] entity not found: " + payload(*this);
        case K::ChatSession: return "[chat] chat session error: " + payload(*this);
        case K::ChatMessage: return "[chat] chat message error: " + payload(*this);
        case K::ChatTurn: return "[chat] chat turn error: " + payload(*this);
        case K::Task: return "[chat] task error: " + payload(*this);
        case K::GeneralChat: return "[chat] general chat error: " + payload(*this);
        case K::Snapshot: return "[chat] snapshot error: " + payload(*this);
        case K::AgentError: return "[chat] chat agent error: " + payload(*this);
        case K::ModelAutoSelection: return "[chat] auto selection error: " + payload(*this);
        case K::RemoteError: return "[chat] chat remote http error: " + payload(*this);
        case K::SessionIsBusy: return "[chat] session is busy: " + payload(*this);
        case K::ContentSecurityBlocked:
            return "[chat] content security blocked: rule=" + rule_name + ", detail=" + message;
    }
    return message;
}

std::string ChatServiceError::debug() const {
    if (kind == Kind::ContentSecurityBlocked)
        return "ContentSecurityBlocked { rule_name: \"" + rule_name + "\", detail_name: \"" + message + "\" }";
    return std::string(kind_name(kind)) + "(" + payload(*this) + ")";
}

}  // namespace corvo::chat

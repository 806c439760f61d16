#include "domain/records/chat_turn/chat_service_error.hpp"

#include "domain/records/task/task_exec_error_text.hpp"

namespace corvo::chat {

namespace {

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

struct PayloadText {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const chat_session::ChatSessionError& e) const { return e.display(); }
    std::string operator()(const chat_message::ChatMessageServiceError& e) const { return e.display(); }
    std::string operator()(const common::RepositoryError& e) const { return e.text(); }
    std::string operator()(const task::TaskExecError& e) const { return task::display_text(e); }
    std::string operator()(const GeneralChatError& e) const { return e.display(); }
    std::string operator()(const AgentServiceFailure& e) const { return e.message; }
    std::string operator()(const model::AutoModelSelectionError& e) const { return e.text(); }
    std::string operator()(const common::HandlerError& e) const {
        return "code: " + std::to_string(e.code) + ", message: " + e.message;
    }
    std::string operator()(const ContentSecurityBlock& b) const { return b.rule_name + ", detail=" + b.detail_name; }
};

}  // namespace

std::string GeneralChatError::display() const {
    if (kind == Kind::Message) return message;
    return "code: " + std::to_string(code) + ", message: " + message;
}

std::string ChatServiceError::payload_text() const { return std::visit(PayloadText{}, payload); }

std::string ChatServiceError::display() const {
    using K = Kind;
    const auto text = payload_text();
    switch (kind) {
        case K::System: return "[chat] system error: " + text;
        case K::NotFound: return "[chat] entity not found: " + text;
        case K::ChatSession: return "[chat] chat session error: " + text;
        case K::ChatMessage: return "[chat] chat message error: " + text;
        case K::ChatTurn: return "[chat] chat turn error: " + text;
        case K::Task: return "[chat] task error: " + text;
        case K::GeneralChat: return "[chat] general chat error: " + text;
        case K::Snapshot: return "[chat] snapshot error: " + text;
        case K::AgentError: return "[chat] chat agent error: " + text;
        case K::ModelAutoSelection: return "[chat] auto selection error: " + text;
        case K::RemoteError: return "[chat] chat remote http error: " + text;
        case K::SessionIsBusy: return "[chat] session is busy: " + text;
        case K::ContentSecurityBlocked: return "[chat] content security blocked: rule=" + text;
    }
    return text;
}

std::string ChatServiceError::debug() const {
    if (const auto* b = get<ContentSecurityBlock>())
        return "ContentSecurityBlocked { rule_name: \"" + b->rule_name + "\", detail_name: \"" + b->detail_name +
               "\" }";
    if (const auto* t = get<task::TaskExecError>()) return "Task(" + task::debug_text(*t) + ")";
    return std::string(kind_name(kind)) + "(" + payload_text() + ")";
}

bool ChatServiceError::is_user_stopped() const {
    const auto* t = get<task::TaskExecError>();
    return kind == Kind::Task && t && t->kind == task::TaskExecError::Kind::UserStopped;
}

}  // namespace corvo::chat

#include "framework/agent/session.hpp"

#include <mutex>

namespace corvo::framework::agent {

MessageSession::MessageSession() : MessageSession({}, {}, {}) {}

MessageSession::MessageSession(std::string session_id, std::string message_id, std::string user_message_id)
    : holder_(std::make_shared<Holder>()) {
    holder_->current = std::make_shared<const MessageSessionRef>(
        MessageSessionRef{std::move(session_id), std::move(message_id), std::move(user_message_id)});
}

std::shared_ptr<const MessageSessionRef> MessageSession::get() const {
    std::shared_lock lock(holder_->lock);
    return holder_->current;
}

void MessageSession::set(std::string session_id, std::string message_id, std::string user_message_id) const {
    auto next = std::make_shared<const MessageSessionRef>(
        MessageSessionRef{std::move(session_id), std::move(message_id), std::move(user_message_id)});
    std::unique_lock lock(holder_->lock);
    holder_->current.swap(next);
}

}  // namespace corvo::framework::agent

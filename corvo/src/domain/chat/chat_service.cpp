#include "domain/chat/chat_service.hpp"

namespace corvo::chat {

ChatResult<void> ChatServiceImpl::migrate_sessions_to_other_project(std::string from, std::string to) {
    auto done = co_await sessions_->migrate_sessions_to_other_project(std::move(from), std::move(to));
    if (!done) co_return std::unexpected(ChatServiceError::from(std::move(done.error())));
    co_return std::expected<void, ChatServiceError>{};
}

ChatResult<void> ChatServiceImpl::link_sessions_to_other_project(std::string from, std::string to) {
    auto done = co_await sessions_->link_sessions_to_other_project(std::move(from), std::move(to));
    if (!done) co_return std::unexpected(ChatServiceError::from(std::move(done.error())));
    co_return std::expected<void, ChatServiceError>{};
}

}  // namespace corvo::chat

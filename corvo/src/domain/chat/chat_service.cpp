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

namespace corvo::chat {

namespace {

ChatServiceError not_available(std::string_view operation) {
    return {ChatServiceError::Kind::System, std::string(operation) + " is not available", std::nullopt, std::nullopt, {}};
}

}  // namespace

ChatResult<ChatStreamReceiver> ChatService::chat(ChatServiceRequest) { co_return std::unexpected(not_available("chat")); }

ChatResult<ChatStreamReceiver> ChatService::resume_chat(ChatServiceRequest) {
    co_return std::unexpected(not_available("resume_chat"));
}

boost::asio::awaitable<void> ChatService::chat_stopped_handle(std::shared_ptr<const AgentContext>, std::string,
                                                              std::string) {
    co_return;
}

ChatResult<std::optional<MessageInfo>> ChatService::stop_chat(std::shared_ptr<const AgentContext>,
                                                              std::optional<std::string>, std::optional<std::string>) {
    co_return std::optional<MessageInfo>{};
}

ChatResult<void> ChatService::append_msg(AppendMsgInput) { co_return std::unexpected(not_available("append_msg")); }

ChatResult<void> ChatService::update_session_title(std::string, std::string) {
    co_return std::unexpected(not_available("update_session_title"));
}

}  // namespace corvo::chat

#include "domain/chat/general_chat_service.hpp"

namespace corvo::chat {

boost::asio::awaitable<std::expected<void, GeneralChatError>> UnavailableGeneralChatService::chat(
    SharedChatContextEntity) {
    co_return std::unexpected(GeneralChatError::plain("GeneralChatService::chat is not available"));
}

boost::asio::awaitable<std::expected<void, GeneralChatError>> UnavailableGeneralChatService::cloud_chat(
    SharedChatContextEntity) {
    co_return std::unexpected(GeneralChatError::plain("GeneralChatService::cloud_chat is not available"));
}

}  // namespace corvo::chat

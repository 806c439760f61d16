#pragma once
// The general chat strategy: a chat turn run locally or through the cloud, streamed through the
// turn's context entity. Until it is built, `UnavailableGeneralChatService` fails every turn with
// an error that names it.

#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace corvo::chat {

class GeneralChatService {
public:
    virtual ~GeneralChatService() = default;
    virtual boost::asio::awaitable<std::expected<void, GeneralChatError>> chat(SharedChatContextEntity context) = 0;
    virtual boost::asio::awaitable<std::expected<void, GeneralChatError>> cloud_chat(
        SharedChatContextEntity context) = 0;
    // False for the stand-in: the dispatch then ends the turn with a `System` error naming it.
    virtual bool is_available() const { return true; }
};

class UnavailableGeneralChatService final : public GeneralChatService {
public:
    boost::asio::awaitable<std::expected<void, GeneralChatError>> chat(SharedChatContextEntity context) override;
    boost::asio::awaitable<std::expected<void, GeneralChatError>> cloud_chat(SharedChatContextEntity context) override;
    bool is_available() const override { return false; }
};

}  // namespace corvo::chat

#pragma once
// The general chat: one streamed model answer to a chat message, without the agent loop. `chat`
// asks the model itself, over the session's earlier exchanges; `cloud_chat` asks the agent server
// to run the turn. Both pour the stream into the turn's entity, which stores and shows the answer.

#include "domain/chat/chat_model_helpers.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/skill/skill_listing.hpp"
#include "infrastructure/http/client.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::chat {

struct GeneralChatServiceOptions {
    DynamicConfigReader dynamic_config;  // default: the process-wide cache
    // The back end's client for a request's context (time-outs, the agent server); default: the
    // gateway's.
    std::function<http::HTTPClient(const AgentContext&)> client;
    // The tunnel of a user-configured model; none when empty.
    std::function<boost::asio::awaitable<std::expected<std::optional<std::string>, GeneralChatError>>(
        AgentContext, model::CustomModel)>
        tunnel_id;
    // How a cloud chat lists the request's skills; none: the loader's defaults (no IDE switches,
    // the knowledges gate closed).
    std::optional<skill::SkillListingServices> skills;
};

class GeneralChatServiceImpl final : public GeneralChatService {
public:
    GeneralChatServiceImpl(std::shared_ptr<model::ModelService> models,
                           std::shared_ptr<chat_message::ChatMessageService> messages,
                           std::shared_ptr<chat_turn::ChatTurnService> turns, GeneralChatServiceOptions options = {});

    boost::asio::awaitable<std::expected<void, GeneralChatError>> chat(SharedChatContextEntity context) override;
    boost::asio::awaitable<std::expected<void, GeneralChatError>> cloud_chat(SharedChatContextEntity context) override;

private:
    http::HTTPClient client_for(const AgentContext& context) const;

    std::shared_ptr<model::ModelService> models_;
    std::shared_ptr<chat_message::ChatMessageService> messages_;
    std::shared_ptr<chat_turn::ChatTurnService> turns_;
    GeneralChatServiceOptions options_;
};

}  // namespace corvo::chat

#pragma once
// Whether chat memory, chat memory with history and virtual paths are on for a request. The gates
// combine the user's configuration, the IDE's dynamic configuration and the server's experiment
// switch; they never fail: an unreadable source counts as its default (chat memory on, history and
// virtual paths off).

#include "domain/memory/memory_service.hpp"
#include "domain/records/model/model_extra_config.hpp"
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::memory {

// The user's `chat_memory` section.
struct ChatMemorySettings {
    bool enabled = true;
    bool available = false;
    bool with_history_enabled = true;
};

struct ChatMemorySources {
    // None when the configuration cannot be read or the user has none.
    std::function<boost::asio::awaitable<std::optional<ChatMemorySettings>>(chat::AgentContext)> user_settings;
    // The IDE's dynamic configuration, asked with a time-out of 100 ms; by default the process-wide cache.
    std::function<boost::asio::awaitable<std::expected<dynamic_config::DynamicConfigData, std::string>>(
        chat::AgentContext)>
        dynamic_config;
    // The server's "related history in memory" switch of the user's application configuration.
    std::function<boost::asio::awaitable<std::optional<bool>>(chat::AgentContext)> server_experiment;
};

class ChatMemoryGates {
public:
    explicit ChatMemoryGates(ChatMemorySources sources);
    boost::asio::awaitable<bool> is_chat_memory_enabled(chat::AgentContext context) const;
    // The plan step's switch: a user who turned chat memory off (or has it unavailable) gets false
    // without the dynamic configuration being read, unless the model upgrades core memory by chat
    // memory and the caller allows that; otherwise the dynamic configuration decides (on when it is
    // unreadable or silent). Always a value.
    boost::asio::awaitable<std::optional<bool>> is_chat_memory_enabled(
        std::optional<model::ApplicationConfig> application_config, chat::AgentContext context,
        bool chat_memory_upgrade_allowed) const;
    boost::asio::awaitable<bool> is_chat_memory_with_history_enabled(chat::AgentContext context) const;
    boost::asio::awaitable<bool> is_virtual_path_enabled(chat::AgentContext context) const;

private:
    ChatMemorySources sources_;
};

// The process-wide gates, set once at start-up; until then every source counts as unreadable.
void install_chat_memory_gates(std::shared_ptr<const ChatMemoryGates> gates);
boost::asio::awaitable<bool> is_chat_memory_enabled(chat::AgentContext context);
boost::asio::awaitable<std::optional<bool>> is_chat_memory_enabled(
    std::optional<model::ApplicationConfig> application_config, chat::AgentContext context,
    bool chat_memory_upgrade_allowed);
boost::asio::awaitable<bool> is_chat_memory_with_history_enabled(chat::AgentContext context);
boost::asio::awaitable<bool> is_virtual_path_enabled(chat::AgentContext context);

// The context obtainer "chat_memory": always an empty context, [[], {}].
class ChatMemoryServiceImpl final : public ChatMemoryService {
public:
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(boost::json::value) override;
};

}  // namespace corvo::memory

#pragma once
// Whether a chat turn uses the project memento, and why not.

#include "domain/abtest/abtest_config_service.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/chat_message_part.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/model/model_extra_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvo::memory {

// The user's memento switch; none when the user has no configuration, an error text when it
// cannot be read.
using UserSwitchReader =
    std::function<boost::asio::awaitable<std::expected<std::optional<bool>, std::string>>(chat::AgentContext)>;

// vond_enabled for the builder-mode agents (the UI builder and vond builder families but their
// "_dev" kinds), dev_enabled for the others; then no_project_open, disabled_by_remote,
// model_do_not_support, db_get_config_error or disabled_by_user when one of them refuses.
boost::asio::awaitable<chat::ShallowMementoType> get_shallow_memento_remote_config(
    abtest::AbTestConfigService* abtest, UserSwitchReader user_switch, chat::AgentContext context,
    agent_v3::AgentType agent_type, std::optional<model::ModelExtraConfig> model_extra, bool skip_model_check);

// Whether the user asks for the project memento to be refreshed: a text part of the message holds
// "#RefreshProjectMemento".
bool asks_for_memento_refresh(const std::vector<chat::StandardChatMessagePart>& message);

}  // namespace corvo::memory

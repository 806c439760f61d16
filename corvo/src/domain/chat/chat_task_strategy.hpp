#pragma once
// Where a chat turn's task would run when the agent type does not decide it: the environment's
// override, the request's own choice, the desktop AI-native environment outside China, else the
// "enable_cloud_chat" feature gate (answered from memory, the stored `task-mode` file or its
// default, never from the network).

#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvo::chat {

// "iac" for an internal user in region exactly "cn", else "wendrix".
std::string gateway_kind_name(const protocol::UserInfo& user);
// `KESTO_APP_VERSION`, or the empty text.
std::string app_version();
// `<KESTO_MODULAR_DATA_DIR>/corvo/task-mode`; none when not enabled or the folder is not set.
std::optional<std::filesystem::path> task_mode_data_dir(bool enabled);

// Whether the cloud chat gate is on for the request's user.
using CloudChatGate = std::function<bool(const AgentContext&)>;
// The feature-gate client's answer for "enable_cloud_chat".
CloudChatGate default_cloud_chat_gate();

// The first rule that applies: `forced`, the context's strategy (logged "use strategy from
// context: "), cloud in the desktop AI-native environment for a region other than "cn", else the gate.
AgentTaskServiceStrategy decide_task_strategy(const AgentContext& context,
                                              std::optional<AgentTaskServiceStrategy> forced,
                                              const CloudChatGate& gate);

// The same with the environment's override and the feature-gate client.
boost::asio::awaitable<AgentTaskServiceStrategy> resolve_task_strategy(AgentContext context);

// "CloudAgent" or "Local".
std::string_view strategy_debug_name(AgentTaskServiceStrategy strategy);

}  // namespace corvo::chat

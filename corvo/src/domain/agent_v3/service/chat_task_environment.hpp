#pragma once
// The factory's view of a task over the turn's chat context: the agent store its creators look
// agents up in, and every agent's environment (the turn's model and request).

#include "domain/agent/agent_service.hpp"
#include "domain/agent_v3/workflow/agent_environment.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"

#include <memory>
#include <optional>

namespace corvo::agent_v3::service {

class ChatTaskEnvironment final : public workflow::TaskEnvironment {
public:
    ChatTaskEnvironment(chat::SharedChatContextEntity chat, std::shared_ptr<agent::AgentService> agents,
                        std::optional<CoreMemoryType> core_memory = std::nullopt);

    workflow::CreatorInput creator_input() const override;
    std::shared_ptr<const workflow::AgentEnvironment> agent_environment(
        const workflow::AgentBuilderConfig& config) const override;

private:
    chat::SharedChatContextEntity chat_;
    std::shared_ptr<agent::AgentService> agents_;
    std::shared_ptr<const workflow::AgentEnvironment> environment_;
};

}  // namespace corvo::agent_v3::service

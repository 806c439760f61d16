#pragma once
// The memory services as plan turns read them: each is a source of turn context.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/memory/core_memory_records.hpp"
#include "domain/records/plan/context_obtainer/context_obtainer.hpp"

namespace corvo::chat {
struct ChatInput;
}

namespace corvo::memory {

// Yields the core memory context as a JSON string, or null when there is none.
class CoreMemoryService : public plan::ContextObtainer {
public:
    // What the IDE shows of the core memory beside the user's configuration; it cannot fail. Until
    // the core memory is built every user gets the neutral value (no panel, no models).
    virtual boost::asio::awaitable<CoreMemoryIncidentalConfiguration> get_core_memory_incidental_configuration(
        chat::AgentContext context);
    // The memory values of a new chat turn (workspace relation, project memento and core memory
    // kinds, memento refresh); it cannot fail. Until the memories are built every value is unset.
    virtual boost::asio::awaitable<chat_turn::ChatTurnAdditionalContext> chat_turn_memory_values(
        chat::AgentContext context, agent_v3::AgentType agent_type, model::CustomModel model_info,
        chat::ChatInput input, bool decouple);
};

// Yields the chat memory context of the turn.
class ChatMemoryService : public plan::ContextObtainer {};

// Until the memory services exist: asking them fails, nothing claims a context.
class UnavailableCoreMemoryService final : public CoreMemoryService {
public:
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(boost::json::value) override;
};

class UnavailableChatMemoryService final : public ChatMemoryService {
public:
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(boost::json::value) override;
};

}  // namespace corvo::memory

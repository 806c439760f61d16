#pragma once
// The memory services as plan turns read them: each is a source of turn context.

#include "domain/chat/agent_context.hpp"
#include "domain/memory/core_memory_records.hpp"
#include "domain/plan/context_obtainer/context_obtainer.hpp"

namespace corvo::memory {

// Yields the core memory context as a JSON string, or null when there is none.
class CoreMemoryService : public plan::ContextObtainer {
public:
    // What the IDE shows of the core memory beside the user's configuration; it cannot fail. Until
    // the core memory is built every user gets the neutral value (no panel, no models).
    virtual boost::asio::awaitable<CoreMemoryIncidentalConfiguration> get_core_memory_incidental_configuration(
        const chat::AgentContext& context);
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

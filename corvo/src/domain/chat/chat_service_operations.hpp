#pragma once
// What the units of the chat service's session and message operations share.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"

#include <expected>
#include <memory>

namespace corvo::chat::operations {

// The request's context, or an empty one when it has none.
const AgentContext& or_empty(const std::shared_ptr<const AgentContext>& context);

template <class T>
using Expected = std::expected<T, ChatServiceError>;

}  // namespace corvo::chat::operations

#pragma once
// The records of a chat turn that the live turn objects hold and hand out: the turn record, its
// stored context and additional context, its token usage and its render context.

#include "domain/agent_v3/types/core_memory_type.hpp"
#include "domain/chat/chat_message_records.hpp"
#include "domain/chat/session_reply_records.hpp"
#include "domain/context/context_resolver_records.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat_turn {

using agent_v3::CoreMemoryType;

// The token usage of a turn.
struct TokenUsageEvent {
    std::string name;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint32_t> reasoning_tokens;
    std::optional<std::uint32_t> cache_creation_input_tokens;
    std::optional<std::uint32_t> cache_read_input_tokens;
    std::optional<std::uint32_t> prompt_tokens_total;
    std::optional<std::uint32_t> completion_tokens_total;
};

// The stored context of a turn: usage figures and the references found while it ran.
struct ChatTurnContext {
    std::optional<chat::FeeUsageEvent> fee_usage;
    std::optional<chat::FeeUsageEvent> max_fee_usage;
    std::optional<TokenUsageEvent> token_usage;
    std::vector<context::ContextResolverReference> references;
};

struct ChatTurnAdditionalContext {
    std::optional<bool> related_to_workspace;
    std::optional<chat::ShallowMementoType> smt;
    std::optional<CoreMemoryType> cmt;
    std::optional<bool> refresh_project_memento;
};

// One turn of a chat session.
struct ChatTurnEntity {
    std::string turn_id;
    std::string session_id;
    std::string reply_to_message_id;
    std::string response_message_id;
    ChatTurnContext context;
    ChatTurnAdditionalContext additional_context;
};

// The render context of a turn's prompts.
using Context = boost::json::object;

}  // namespace corvo::chat_turn

#pragma once
// The agent server's history record of one model-level history item, as it arrives on the event
// stream and in the summary-generation reply.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::adapter {

struct ServerHistory {
    std::string history_id;
    std::string conversation_id;
    std::string session_id;
    std::string task_id;
    std::string user_id;
    std::string messages;  // JSON text of the item's message set
    std::int64_t token_usage = 0;
    std::optional<std::string> summary;  // JSON text of the summary state
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::string source;
    std::string history_source;
    std::string agent_type;
    std::optional<std::string> extra_info;
    std::optional<std::string> client_history_id;
    std::optional<std::string> update_history_id;
    std::int64_t expired_at = 0;
    bool is_deleted = false;
    std::optional<std::string> item_summary;
    std::int64_t item_token_usage = 0;
    bool summarized_above = false;
    std::optional<bool> micro_compacted;
    std::optional<std::string> micro_compact_strategy;
    std::optional<std::string> agent_run_id;
};
CORVO_JSON_RECORD(ServerHistory, (),
                  (history_id, conversation_id, session_id, task_id, user_id, messages, token_usage, summary,
                   created_at, updated_at, source, history_source, agent_type, extra_info, client_history_id,
                   update_history_id, expired_at, is_deleted, item_summary, item_token_usage, summarized_above,
                   micro_compacted, micro_compact_strategy, agent_run_id))

}  // namespace corvo::adapter

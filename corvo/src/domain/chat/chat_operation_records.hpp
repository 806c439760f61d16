#pragma once
// What the session and message operations of the chat service hand back: listed sessions with
// their look-ups, message pages paired with their turns, a fork, a turn's cost, an optimised input,
// and the chat history handed over for migration.

#include "domain/chat/chat_migration_records.hpp"
#include "domain/chat_message/chat_message.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/chat/chat_session.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/worktree/worktree_records.hpp"

#include "infrastructure/http/endpoint.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat {

// A listed session with what its look-ups found.
struct SessionWithDetails {
    ChatSession session;
    std::optional<chat_message::ChatMessage> first_user_message;
    // The parsed query of the session's first turn.
    std::optional<boost::json::value> first_turn_parsed_query;
    std::optional<SessionStatus> session_status;
    // Only for a session that names a worktree the store knows.
    std::optional<worktree::WorktreeRecord> worktree;
};

struct SessionList {
    std::vector<SessionWithDetails> sessions;
    std::optional<std::uint64_t> total;
};

// A user or assistant message; the turn it started or answered, when there is one. A message page
// gives a user message the turn it started without the turn's context and additional context,
// which its answer carries.
struct ChatMessageWithTurn {
    chat_message::ChatMessage message;
    std::optional<chat_turn::ChatTurnEntity> turn;
};

struct ChatMessagePage {
    std::vector<ChatMessageWithTurn> messages;  // oldest first
    std::string next_page_token;
};

// A session of the IDE's earlier chat module with its messages, oldest first.
struct ChatHistoryToMigrate {
    std::string project_id;
    std::string session_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::vector<ChatMessageToBeMigrated> messages;
};

struct OptimizeUserInputRequest {
    std::string user_input;
    std::string placeholder_map;  // a JSON object as text
    std::string agent_type;
};

struct OptimizedUserInput {
    std::string optimized_input;
    std::string trace_id;
};

struct ChatTurnCostUsage {
    std::optional<std::string> money;
    std::string entitlement;
};
CORVO_JSON_RECORD(ChatTurnCostUsage, (), (money, entitlement))
constexpr json::RecordOptions corvo_json_options(const ChatTurnCostUsage*) { return {.null_for_absent = true}; }

struct ChatTurnCostDetail {
    ChatTurnTokenUsage token;
    ChatTurnCostUsage cost;
    std::optional<std::string> vond_remain_discount_times;
};
CORVO_JSON_RECORD(ChatTurnCostDetail, (), (token, cost, vond_remain_discount_times))
constexpr json::RecordOptions corvo_json_options(const ChatTurnCostDetail*) { return {.null_for_absent = true}; }

struct ForkSessionResponse {
    std::string new_session_id;
    std::string new_session_title;
    std::int32_t message_count = 0;
    std::int64_t created_at = 0;
};
CORVO_JSON_RECORD(ForkSessionResponse, (), (new_session_id, new_session_title, message_count, created_at))

// The back end's usage of a session ("api/v1/commercial/get_session_usage").
struct GetSessionUsageRequest {
    std::string session_id;
};
CORVO_JSON_RECORD(GetSessionUsageRequest, (), (session_id))

struct SessionUsageExtraInfo {
    std::uint32_t input_token = 0;
    std::uint32_t output_token = 0;
    std::uint32_t cache_read_token = 0;
    std::uint32_t cache_write_token = 0;
};
CORVO_JSON_RECORD(SessionUsageExtraInfo, (), (input_token, output_token, cache_read_token, cache_write_token))

struct SessionUsage {
    std::string session_id;
    std::int64_t usage_time = 0;
    bool use_max_mode = false;
    std::string model_name;
    std::string mode;
    double amount_float = 0;
    std::optional<double> cost_money_float;
    SessionUsageExtraInfo extra_info;
    std::optional<std::string> remain_discount_times;
};
CORVO_JSON_RECORD(SessionUsage, (),
                  (session_id, usage_time, use_max_mode, model_name, mode, amount_float, cost_money_float, extra_info,
                   remain_discount_times))

struct GetSessionUsageResponse {
    SessionUsage user_usage_group_by_session;
};
CORVO_JSON_RECORD(GetSessionUsageResponse, (), (user_usage_group_by_session))

inline constexpr http::Endpoint<GetSessionUsageRequest, GetSessionUsageResponse> get_session_usage{
    "get_session_usage", "POST", &http::GatewayConfig::session_usage_path};

}  // namespace corvo::chat

CORVO_JSON_RECORD_EXTERN(corvo::chat::GetSessionUsageRequest);
CORVO_JSON_RECORD_EXTERN(corvo::chat::SessionUsageExtraInfo);
CORVO_JSON_RECORD_EXTERN(corvo::chat::SessionUsage);
CORVO_JSON_RECORD_EXTERN(corvo::chat::GetSessionUsageResponse);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatTurnCostUsage);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatTurnCostDetail);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ForkSessionResponse);

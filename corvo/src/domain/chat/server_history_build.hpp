#pragma once
// The build of a session's server history id list: the session's latest messages and their stored
// history rows within a token budget, mapped to the agent server's ids and cut to the session's
// limit; the agent server is then told about the entries it lacks.

#include "domain/records/adapter/server_history.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "domain/chat/server_history_cache.hpp"
#include "domain/stores/history_v2/history_read_scope.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat_session {
class ChatSessionService;
}
namespace corvo::chat_message {
class ChatMessageService;
}
namespace corvo::chat_turn {
class ChatTurnService;
}
namespace corvo::history_v2 {
class HistoryV2Service;
}

namespace corvo::chat {

// The history rows of a walk sum at most this many tokens.
inline constexpr std::uint64_t server_history_token_budget = 5'000'000;

struct GetHistoryStateRequest {
    std::vector<std::string> history_id_list;
};
CORVO_JSON_RECORD(GetHistoryStateRequest, (), (history_id_list))

struct GetHistoryStateResponse {
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    std::vector<std::string> missing;
};
CORVO_JSON_RECORD(GetHistoryStateResponse, (), (code, message, missing))

// The agent server's two calls of a build; a failure is its display text.
struct ServerHistoryAgentCalls {
    std::function<boost::asio::awaitable<std::expected<GetHistoryStateResponse, std::string>>(
        const AgentContext& context, GetHistoryStateRequest request)>
        query_history_state;
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(
        const AgentContext& context, std::vector<adapter::ServerHistory> missing)>
        sync_missing;
};
// Over the agent server's HTTP client.
ServerHistoryAgentCalls http_server_history_agent_calls();

struct ServerHistoryBuildServices {
    std::shared_ptr<chat_message::ChatMessageService> messages;
    std::shared_ptr<chat_turn::ChatTurnService> turns;
    std::shared_ptr<history_v2::HistoryV2Service> history;
    std::shared_ptr<chat_session::ChatSessionService> sessions;
    ServerHistoryAgentCalls agent_server;  // the HTTP calls when empty
};

// The body a cache build runs with these services.
ServerHistoryIdsBody server_history_ids_body(ServerHistoryBuildServices services);

// The history rows a session's agent process hands the agent server: a v2 session's turn holds its
// sub-agents' steps inline between their "run_agent" call and their "agent_finish", which the agent
// tree folds into the call; a v3 session runs each sub-agent as an agent run of its own under its
// parent, and only the root runs' rows are the session's.
history_v2::HistoryReadScope server_history_read_scope(AgentProcessSupport support);

// The longest run at the end of `token_usages` whose sum stays within the budget: its first index.
std::size_t first_within_token_budget(const std::vector<std::int64_t>& token_usages,
                                      std::uint64_t budget = server_history_token_budget);

}  // namespace corvo::chat

CORVO_JSON_RECORD_EXTERN(corvo::chat::GetHistoryStateRequest);
CORVO_JSON_RECORD_EXTERN(corvo::chat::GetHistoryStateResponse);

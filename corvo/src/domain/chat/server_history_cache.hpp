#pragma once
// The server history id cache: per chat session, the agent server's history ids of the
// conversation so far (oldest first), kept in memory for the life of the process. At most one build
// of a session runs at a time; a newer build cancels an older one, and readers wait for a running
// build to end.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvo::base {
class TaskSet;
}

namespace corvo::chat {

// Computes a session's list of server history ids.
using ServerHistoryIdsBody = std::function<boost::asio::awaitable<std::expected<std::vector<std::string>, ChatServiceError>>(
    const AgentContext& context, const std::string& session_id)>;
// How long one build may take.
using ServerHistoryBuildTimeout = std::function<boost::asio::awaitable<std::chrono::seconds>(const AgentContext& context)>;

// `server_history_sync_timeout_secs` of the dynamic configuration's AI features, 60 without it.
ServerHistoryBuildTimeout dynamic_config_build_timeout();

class ServerHistoryIdsCache {
public:
    // Build tasks run in `tasks`.
    ServerHistoryIdsCache(base::TaskSet& tasks, ServerHistoryBuildTimeout timeout);
    ~ServerHistoryIdsCache();
    ServerHistoryIdsCache(const ServerHistoryIdsCache&) = delete;
    ServerHistoryIdsCache& operator=(const ServerHistoryIdsCache&) = delete;

    // Builds with `body` only when the session has no cache and no build runs; returns once a build
    // is started.
    boost::asio::awaitable<std::expected<void, ChatServiceError>> try_build(AgentContext context,
                                                                           ServerHistoryIdsBody body);
    // Cancels a running build, waits for its end, then starts a new one; returns once it is started.
    boost::asio::awaitable<std::expected<void, ChatServiceError>> build(AgentContext context,
                                                                       ServerHistoryIdsBody body);
    // The cached ids, after a running build has ended; empty without a cache. Never fails.
    boost::asio::awaitable<std::vector<std::string>> get(std::string session_id);
    // Adds one id at the back and drops the oldest past `limit`.
    std::expected<void, ChatServiceError> append(const AgentContext& context, std::string server_history_id,
                                                 std::uint32_t limit);

    struct State;

private:
    base::TaskSet* tasks_;
    std::shared_ptr<State> state_;
};

// The process-wide cache, made on first use.
ServerHistoryIdsCache& server_history_ids_cache();
// Ends the process-wide cache's running builds; when the library unloads.
void cancel_server_history_builds();
// Blocks until no build runs or the time is up; true when idle.
bool wait_server_history_builds_idle(std::chrono::milliseconds within);

}  // namespace corvo::chat

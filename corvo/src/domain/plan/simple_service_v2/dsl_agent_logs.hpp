#pragma once
// The log lines of a DSL agent's server task on their way to the IDE. One log stream of the IDE is
// open at a time for the whole process: its channel's sending end and its stop token sit in two
// slots. Each handled turn of a DSL agent's task starts a listener, which subscribes to the task's
// logs on the agent server and forwards every log line, tagged with the turn's session and task,
// into the channel in the slot.

#include "domain/adapter/cloud_agent.hpp"
#include "domain/records/chat/chat_context_entity.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/protocol/reply.hpp"

#include "corvo/base/async_rw_lock.hpp"
#include "corvo/base/cancellation.hpp"
#include "corvo/base/queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace corvo::base {
class TaskSet;
}

namespace corvo::plan {

inline constexpr std::string_view dsl_agent_logs_path = "api/agent/v3/dsl/logs/subscribe";

// One log line of a task as the IDE receives it.
struct DSLAgentServerSendEvent {
    std::string session_id;
    std::string task_id;
    adapter::LogEvent log;
};
// {"session_id", "task_id", "event": {"Log": {"timestamp_ms", "level", "message", "source",
// "agent_name"}}}, in this order.
boost::json::object dsl_agent_event_json(const DSLAgentServerSendEvent& event);

using DslAgentLogMessage = std::variant<DSLAgentServerSendEvent, protocol::ErrorResponse>;
using DslAgentLogQueue = base::AsyncQueue<DslAgentLogMessage>;
// Listeners wait while the IDE side has this many messages still to send.
inline constexpr std::size_t dsl_agent_log_capacity = 10;

// The open stream's sending end (kept after the stream ends, until the next stream replaces it)
// and its stop token (emptied when its stream ends).
struct DslAgentLogSlots {
    base::AsyncRwLock<std::optional<DslAgentLogQueue::Sender>> sender;
    base::AsyncRwLock<std::optional<base::CancellationToken>> cancel_token;
};
// The process's slots; they live as long as the process.
DslAgentLogSlots& dsl_agent_log_slots();

// Returns at once. For a turn of a DSL agent it logs the start and runs the listener of `task_id`
// in `tasks`; for any other agent it does nothing.
void spawn_dsl_agent_log_listener(base::TaskSet& tasks, std::string task_id,
                                  const chat::SharedChatContextEntity& chat_context,
                                  const std::function<http::HTTPClient(const chat::AgentContext&)>& client,
                                  DslAgentLogSlots& slots = dsl_agent_log_slots());

// Subscribes to the logs of `task_id`, then forwards each log line into the channel in the slot,
// holding the slot's read lock while the server's stream lasts; other events are dropped. Without
// a channel in the slot it ends at once; a channel the IDE closed drops the lines. A failure is
// logged and goes no further.
boost::asio::awaitable<void> listen_dsl_agent_logs(std::string task_id, std::string session_id,
                                                   http::HTTPClient client, DslAgentLogSlots& slots);

}  // namespace corvo::plan

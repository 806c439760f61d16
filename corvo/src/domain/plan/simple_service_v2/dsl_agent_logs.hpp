#pragma once
// The log lines of a DSL agent's server task on their way to the IDE. One log stream of the IDE is
// open at a time: its channel's sending end and its stop token sit in two slots, which the plan
// service owns. Each handled turn of a DSL agent's task starts a listener, which subscribes to the
// task's logs on the agent server and forwards every log line, tagged with the turn's session and
// task, into the channel in the slot; the IDE's "start_listen_logs" reads the channel.

#include "domain/adapter/cloud_agent.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/protocol/reply.hpp"

#include "corvo/base/async_rw_lock.hpp"
#include "corvo/base/cancellation.hpp"
#include "corvo/base/queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// The stop token of one IDE stream; `stream` tells the streams apart.
struct DslAgentLogStop {
    std::uint64_t stream = 0;
    base::CancellationToken token;
};

// The open stream's sending end (kept after the stream ends, until the next stream replaces it)
// and its stop token (emptied when its stream ends).
struct DslAgentLogSlots {
    base::AsyncRwLock<std::optional<DslAgentLogQueue::Sender>> sender;
    base::AsyncRwLock<std::optional<DslAgentLogStop>> cancel_token;
    std::atomic<std::uint64_t> streams{0};
};

// Returns at once. For a turn of a DSL agent it logs the start and runs the listener of `task_id`
// in `tasks`, feeding the stream in `slots`; for any other agent it does nothing.
void spawn_dsl_agent_log_listener(base::TaskSet& tasks, std::string task_id,
                                  const chat::SharedChatContextEntity& chat_context,
                                  const std::function<http::HTTPClient(const chat::AgentContext&)>& client,
                                  std::shared_ptr<DslAgentLogSlots> slots);

// Subscribes to the logs of `task_id`, then forwards each log line into the channel in the slot
// when the line arrives (a stream opened meanwhile gets the later lines); other events are
// dropped. Without a channel in the slot it ends at once; a channel the IDE closed drops the
// lines. A failure is logged and goes no further.
boost::asio::awaitable<void> listen_dsl_agent_logs(std::string task_id, std::string session_id,
                                                   http::HTTPClient client, std::shared_ptr<DslAgentLogSlots> slots);

}  // namespace corvo::plan

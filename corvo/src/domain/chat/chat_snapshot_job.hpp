#pragma once
// The snapshot upkeep of an accepted user message: bounds the project's snapshot data (outdated
// messages no longer revertible, one old session's snapshots removed per message, the old snapshot
// repository folder removed once every recent session has snapshots) and then opens the snapshot
// version of the new message. Nobody waits for it; its outcome shows in the log and in the handle.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/chat/turn_task.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace corvo::base {
class TaskSet;
}
namespace corvo::chat_session {
class ChatSessionService;
}
namespace corvo::chat_message {
class ChatMessageService;
}
namespace corvo::snapshot {
class AgentSnapshotService;
}

namespace corvo::chat {

// How many of a project's sessions, most recently used first, keep their snapshots.
inline constexpr std::size_t recent_snapshot_sessions = 30;

struct SessionSnapshotJob {
    std::shared_ptr<chat_session::ChatSessionService> sessions;
    std::shared_ptr<chat_message::ChatMessageService> messages;
    std::shared_ptr<snapshot::AgentSnapshotService> snapshots;
    // Where the removal of the old snapshot repository folder runs.
    base::TaskSet* background = nullptr;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    AgentContext context;
    std::string session_id;
    std::string project_id;
    std::string user_message_id;
};

// Runs the upkeep, then reports its end through `done`.
boost::asio::awaitable<void> session_snapshot_job(SessionSnapshotJob job, TurnTaskCompleter done);

}  // namespace corvo::chat

#pragma once
// The SQL log of a chat: while SQL logging is switched on, the statements the agent database runs
// from the start of a chat until its first visible output are collected under the request's trace
// id, and written as a report into the manager's log folder when the turn reports its timing.

#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace corvo::chat {

// Settles the process-wide SQL log switch on first use (the IDE command
// "kesto.ai.agent.sql.log.enable" for this request, 2000 ms; a failure switches it off), then,
// while it is on, opens an empty collection for the chat of `trace_id`.
boost::asio::awaitable<void> start_chat_sql_log(AgentContext context, std::string trace_id);

// The report step of the chat of `trace_id`, for the turn's timing report: takes the chat's
// collection (so collecting stops) and writes it to "<KESTO_MANAGER_LOG_DIR>/sql/"; nothing while
// logging is off or when no collection is open.
std::function<void()> chat_sql_log_report(std::string trace_id);

}  // namespace corvo::chat

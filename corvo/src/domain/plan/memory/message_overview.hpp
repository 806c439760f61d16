#pragma once
// The running overview of a chat session: the agent server's "summarize_message" workflow
// summarises the newest messages, given the session's latest overviews, and its answer is appended
// as one JSON line to the session's overview file of the day.

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/http/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan::memory {

inline constexpr std::string_view summarize_message_workflow = "summarize_message";

// What one overview run works with, all owned.
struct OverviewTask {
    std::string project_id;
    std::string chat_session_id;
    std::vector<std::string> history_ids;
    std::string message_id;
    std::string user_id;
    std::optional<std::string> device_id;
    std::shared_ptr<const chat::AgentContext> agent_context;
};

// {"lastest_message_summaries": ...}, compact.
std::string summary_render_variables(const std::string& latest_summaries);
// {"history_id_list": [...], "conversation_id": ..., "session_id": <message id>}, compact.
std::string summary_extra_context(const std::vector<std::string>& history_ids, const std::string& conversation_id,
                                  const std::string& message_id);

// An object answer gets "message_summary_time" and then "message_id" (a key it has keeps its
// place); any other value stays as it is.
void stamp_overview(boost::json::value& answer, const std::string& summary_time, const std::string& message_id);

// "session_memory_<session id>.jsonl".
std::string session_memory_file_name(std::string_view chat_session_id);

// Appends `line` and its "\n" in one write to `path` (its folder made as needed) under the
// session's exclusive lock; failures are logged. Blocking.
void append_overview_line(const std::filesystem::path& path, const std::string& chat_session_id,
                          const std::string& line);

// The whole run: the latest overviews, the workflow call with `client`, the new line. Every
// failure ends it with a log line; the file then stays as it was.
boost::asio::awaitable<void> run_message_overview(OverviewTask task, http::HTTPClient client);

}  // namespace corvo::plan::memory

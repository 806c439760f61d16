#pragma once
// The user profile, the project memory and the project's daily topic log, kept up to date from the
// conversation by the agent server's "extract_topics_and_update_memory" workflow: it answers
// "no_update" or "new_memory" and a JSON payload of what changed.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/chat_message_part.hpp"
#include "infrastructure/http/client.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::plan::memory {

inline constexpr std::string_view extract_topics_workflow = "extract_topics_and_update_memory";

// What one topics run works with, all owned.
struct TopicsTask {
    std::string project_id;
    std::string chat_session_id;
    std::string user_input_id;
    std::vector<chat::StandardChatMessagePart> user_message;
    std::vector<std::string> history_ids;
    std::string session_id;
    std::string user_id;
    std::optional<std::string> device_id;
    std::shared_ptr<const chat::AgentContext> agent_context;
    bool force_update = false;
};

// The changes the workflow asks for; null counts as absent.
struct TopicsMemoryPayload {
    std::optional<bool> user_profile_changed;
    std::optional<bool> project_memory_changed;
    std::optional<std::string> user_profile;
    std::optional<std::string> project_memory;
    std::optional<std::string> conversation_topics;
};
CORVO_JSON_RECORD(TopicsMemoryPayload, (),
                  (user_profile_changed, project_memory_changed, user_profile, project_memory, conversation_topics))

// {"current_user_memory", "current_project_memory", "lastest_message_summaries"}, compact.
std::string topic_render_variables(const std::string& user_memory, const std::string& project_memory,
                                   const std::string& latest_summaries);
// {"user_input": {"id", "messages"}, "history_id_list", "conversation_id", "force_update",
// "session_id"}, compact.
std::string topic_extra_context(const TopicsTask& task);

// The workflow's answer, trimmed: "no_update" exactly; "new_memory" and the rest after those 10
// characters (untrimmed); anything else is unexpected.
struct NoUpdate {};
struct NewMemory {
    std::string rest;
};
struct UnexpectedAnswer {};
using TopicsAnswer = std::variant<NoUpdate, NewMemory, UnexpectedAnswer>;
TopicsAnswer read_topics_answer(std::string_view output);

// "[session_id: <id> | topic_summary_time: <time>]<topics>" (without the line end).
std::string topic_entry(std::string_view chat_session_id, std::string_view time, std::string_view topics);

// At most `limit` bytes of the text, cut back to the end of its last whole character.
std::string cut_at_char_boundary(std::string_view text, std::size_t limit);

// Appends the entry and its "\n" in one write to `path` (folders made as needed) under the topics
// lock. Blocking.
std::expected<void, std::string> append_topic_entry(const std::filesystem::path& path, const std::string& entry);

// Applies a payload to the memory files: the profile, the project memory (each replaced whole when
// its switch is on and its text present) and today's topic log. A failure of one is logged and the
// next goes on. Blocking.
void apply_topics_payload(const TopicsMemoryPayload& payload, const std::string& project_id,
                          const std::string& chat_session_id);

// The whole run: the three reads, the workflow call with `client`, the writes.
boost::asio::awaitable<void> run_topics_memory(TopicsTask task, http::HTTPClient client);

}  // namespace corvo::plan::memory

CORVO_JSON_RECORD_EXTERN(corvo::plan::memory::TopicsMemoryPayload);

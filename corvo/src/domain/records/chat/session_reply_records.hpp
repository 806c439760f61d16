#pragma once
// Records of the chat handler's session and message replies: sessions with their worktree,
// todo lists, queue, fee and usage notices and agent calls. Absent values are written as null.

#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/commercial/notify_button.hpp"
#include "domain/records/commercial/queue_usage_events.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::chat {

inline constexpr json::RecordOptions written_with_nulls{.null_for_absent = true};

enum class SessionStatus { completed, interrupted, in_progress, waiting_for_user_response };
BOOST_DESCRIBE_ENUM(SessionStatus, completed, interrupted, in_progress, waiting_for_user_response)

enum class WorktreeStatus { active, merged, deleted };
BOOST_DESCRIBE_ENUM(WorktreeStatus, active, merged, deleted)

struct WorktreeData {
    std::string worktree_id;
    std::string worktree_path;
    std::string worktree_branch;
    WorktreeStatus worktree_status = WorktreeStatus::active;
    std::string merged_source_branch;
    std::string merged_target_branch;
    std::string merged_source_hash;
    std::string merged_target_hash;
    std::int64_t merged_at = 0;
};
CORVO_JSON_RECORD(WorktreeData, (),
                  (worktree_id, worktree_path, worktree_branch, worktree_status, merged_source_branch,
                   merged_target_branch, merged_source_hash, merged_target_hash, merged_at))

struct SessionData {
    std::string session_id;
    std::string name;
    std::int64_t update_at = 0;
    std::int64_t created_at = 0;
    bool first_turn_has_image = false;
    std::optional<boost::json::value> first_turn_parsed_query;
    std::optional<SessionStatus> session_status;
    AgentProcessSupport agent_process_support = AgentProcessSupport::v2;
    std::optional<WorktreeData> worktree_data;
};
CORVO_JSON_RECORD(SessionData, (),
                  (session_id, name, update_at, created_at, first_turn_has_image, first_turn_parsed_query,
                   session_status, agent_process_support, worktree_data))
constexpr json::RecordOptions corvo_json_options(const SessionData*) { return written_with_nulls; }

enum class TodoStatus { pending, in_progress, completed };
BOOST_DESCRIBE_ENUM(TodoStatus, pending, in_progress, completed)

// Written "low", "medium", "high" and "__unset__".
enum class TodoPriority { low, medium, high, unset };
std::string_view todo_priority_text(TodoPriority priority);

struct TodoItem {
    std::string id;
    TodoStatus status = TodoStatus::pending;
    std::string content;
    TodoPriority priority = TodoPriority::unset;
    std::int64_t created_at = 0;
};
CORVO_JSON_RECORD(TodoItem, (), (id, status, content, priority, created_at))
inline constexpr std::string_view todo_item_defaulted[] = {"content", "priority", "created_at"};
constexpr json::RecordOptions corvo_json_options(const TodoItem*) { return {.defaulted = todo_item_defaulted}; }

struct TodoList {
    std::vector<TodoItem> todos;
};
CORVO_JSON_RECORD(TodoList, (), (todos))

using commercial::FeeUsageEvent;
using commercial::QueueStatus;
using commercial::RequestWaitInQueueEvent;

struct AgentCall {
    std::string agent_display_name;
    std::string agent_run_id;
    std::string description;
};
CORVO_JSON_RECORD(AgentCall, (), (agent_display_name, agent_run_id, description))

using commercial::NotifyType;
using commercial::NotifyUsageEvent;

}  // namespace corvo::chat

namespace corvo::json {

template <>
struct Codec<chat::TodoPriority> {
    static bj::value encode(chat::TodoPriority p) { return bj::value(chat::todo_priority_text(p)); }
    static Result<chat::TodoPriority> decode(const bj::value& v, DecodeContext& ctx);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::chat::WorktreeData);
CORVO_JSON_RECORD_EXTERN(corvo::chat::SessionData);
CORVO_JSON_RECORD_EXTERN(corvo::chat::TodoItem);
CORVO_JSON_RECORD_EXTERN(corvo::chat::TodoList);
CORVO_JSON_RECORD_EXTERN(corvo::chat::AgentCall);

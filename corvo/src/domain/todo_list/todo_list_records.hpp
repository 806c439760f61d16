#pragma once
// The stored versions of a todo list: the rows of `todo_list` and `history_todo_list`, the
// lookup arguments, the stored text of a list with its hash, and the reminder of open items.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/session_reply_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::todo_list {

using chat::TodoItem;
using chat::TodoList;
using chat::TodoPriority;
using chat::TodoStatus;

// A `todo_list` row: one complete version of a list.
struct TodoListRow {
    std::int32_t id = 0;
    std::string merged_todo_list;
    std::string hash;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t deleted_at = 0;
};

struct TodoListSnapshot {
    std::int32_t id = 0;
    TodoList todo_list;
    std::string hash;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t deleted_at = 0;
};

// What links a new version to the place that wrote it.
struct HistoryTodoListEntry {
    std::string session_id;
    std::string message_id;
    std::string history_v2_id;
    std::string agent_type;
    std::string agent_run_id;
    std::int32_t todo_list_id = 0;
};

// A `history_todo_list` row.
struct HistoryTodoListRow {
    std::int32_t id = 0;
    std::string session_id;
    std::string message_id;
    std::string history_v2_id;
    std::int32_t todo_list_id = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t deleted_at = 0;
    bool is_clear = false;
    std::string agent_type;
    std::string agent_run_id;
};

struct TodoListLookup {
    std::string msg_id;
    std::vector<std::string> msg_ids;
    std::vector<agent_v3::AgentType> agent_types;
    std::optional<std::string> agent_run_id;
    std::int64_t max_created_at = 0;  // seconds; 0 or less: no bound
};

struct ClearedFlags {
    bool found = false;
    bool cleared = false;
    bool operator==(const ClearedFlags&) const = default;
};

// The row to insert for these items: their compact JSON text and its SHA-256 in lowercase hex.
TodoListRow encode_merged_todo_list(const std::vector<TodoItem>& items);
// Never fails: a text that does not hold a valid list reads as the empty list.
TodoList decode_merged_todo_list(std::string text);

// "Pending todos:" and the open items, those in progress first; sorts `items` by status, highest
// stored value first, keeping the order within a status.
std::string render_pending_todos_reminder(std::vector<TodoItem>& items);

// `[BuilderV3, CustomV3]`: the debug names of the types.
std::string agent_types_debug(const std::vector<agent_v3::AgentType>& types);
// `["a", "b"]`: each id quoted, a quote or backslash inside escaped.
std::string ids_debug(const std::vector<std::string>& ids);

}  // namespace corvo::todo_list

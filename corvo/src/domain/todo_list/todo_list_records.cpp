#include "domain/todo_list/todo_list_records.hpp"

#include "infrastructure/llm_client/sigv4.hpp"

#include "corvo/base/json_text.hpp"

#include <algorithm>
#include <cctype>

namespace corvo::todo_list {

TodoListRow encode_merged_todo_list(const std::vector<TodoItem>& items) {
    // The id and the three time fields stay 0 here; the database supplies them when the row is
    // saved.
    TodoListRow row;
    TodoList list{items};
    row.merged_todo_list = json::to_json_text(list);
    row.hash = llm_client::sha256_hex(row.merged_todo_list);
    return row;
}

TodoList decode_merged_todo_list(std::string text) {
    auto list = json::from_text<TodoList>(text);
    if (!list) return TodoList{};
    return std::move(*list);
}

std::string render_pending_todos_reminder(std::vector<TodoItem>& items) {
    // Sorts the caller's vector in place, so its new order outlasts the call. Completed items are
    // skipped below, and with none open only the two heading lines come back.
    if (items.size() >= 2)
        std::stable_sort(items.begin(), items.end(), [](const TodoItem& a, const TodoItem& b) {
            return static_cast<int>(a.status) > static_cast<int>(b.status);
        });
    std::string out = "Pending todos:\n   Based on the comprehensive todo list created:\n";
    for (const auto& item : items) {
        if (item.status == TodoStatus::completed) continue;
        out += "   - ";
        out += item.content;
        if (item.status == TodoStatus::in_progress) out += " (was in progress)";
        out += '\n';
    }
    return out;
}

std::string agent_types_debug(const std::vector<agent_v3::AgentType>& types) {
    std::string out = "[";
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i) out += ", ";
        bool upper = true;
        // Underscores are dropped and the letter after each is raised, so builder_v3 would print
        // as BuilderV3.
        for (char c : agent_v3::agent_type_as_str(types[i])) {
            if (c == '_') {
                upper = true;
                continue;
            }
            out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
    }
    return out + "]";
}

std::string ids_debug(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += json::debug_quoted(ids[i]);
    }
    return out + "]";
}

}  // namespace corvo::todo_list

#pragma once
// One task per user message: its ids, where it stands, its times and its id on the agent server.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::task {

// Stored as its text ("none", "created", ...); `Created` and the like in debug forms.
enum class TaskStatus { none, created, completed, failed, project_not_found };

std::string_view task_status_text(TaskStatus status);
// An unknown text reads as created.
TaskStatus task_status_from_text(std::string_view text);
std::string_view task_status_debug(TaskStatus status);

using TaskTime = std::chrono::system_clock::time_point;

struct Task {
    std::string task_id;
    std::string session_id;
    std::string message_id;
    TaskStatus status = TaskStatus::none;
    TaskTime created_at{};
    TaskTime updated_at{};
    bool deleted = false;
    std::optional<std::string> server_task_id;
};

// What the task services hand back to their callers.
using TaskRecord = Task;

// "2026-01-02 12:00:00" with ".750" and so on when the fraction of a second is not zero.
std::string task_time_text(TaskTime time);
// `Task { task_id: "..", session_id: "..", ..., server_task_id: None }`.
std::string task_debug_form(const Task& task);
// "TASK: task_id=..,session_id=..,message_id=..,status=Created,created_at=..,updated_at=..,deleted=false".
std::string task_log_line(const Task& task);

}  // namespace corvo::task

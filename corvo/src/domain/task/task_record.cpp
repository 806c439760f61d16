#include "domain/task/task_record.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace corvo::task {

namespace {

struct StatusNames {
    TaskStatus status;
    std::string_view text;
    std::string_view debug;
};
constexpr std::array<StatusNames, 5> status_names = {{
    {TaskStatus::none, "none", "None"},
    {TaskStatus::created, "created", "Created"},
    {TaskStatus::completed, "completed", "Completed"},
    {TaskStatus::failed, "failed", "Failed"},
    {TaskStatus::project_not_found, "project_not_found", "ProjectNotFound"},
}};

}  // namespace

std::string_view task_status_text(TaskStatus status) { return status_names[static_cast<std::size_t>(status)].text; }

std::string_view task_status_debug(TaskStatus status) { return status_names[static_cast<std::size_t>(status)].debug; }

TaskStatus task_status_from_text(std::string_view text) {
    for (const auto& n : status_names)
        if (n.text == text) return n.status;
    return TaskStatus::created;
}

std::string task_time_text(TaskTime time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        std::string frac = fmt::format("{:09}", nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out;
}

std::string task_debug_form(const Task& task) {
    return "Task { task_id: " + json::debug_quoted(task.task_id) + ", session_id: " +
           json::debug_quoted(task.session_id) + ", message_id: " + json::debug_quoted(task.message_id) +
           ", status: " + std::string(task_status_debug(task.status)) + ", created_at: " +
           task_time_text(task.created_at) + ", updated_at: " + task_time_text(task.updated_at) +
           ", deleted: " + (task.deleted ? "true" : "false") + ", server_task_id: " +
           json::debug_form(task.server_task_id) + " }";
}

std::string task_log_line(const Task& task) {
    return "TASK: task_id=" + task.task_id + ",session_id=" + task.session_id + ",message_id=" + task.message_id +
           ",status=" + std::string(task_status_debug(task.status)) + ",created_at=" + task_time_text(task.created_at) +
           ",updated_at=" + task_time_text(task.updated_at) + ",deleted=" + (task.deleted ? "true" : "false");
}

}  // namespace corvo::task

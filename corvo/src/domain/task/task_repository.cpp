#include "domain/task/task_repository.hpp"

#include <chrono>
#include <limits>

namespace corvo::task {

namespace {

using common::RepoResult;
using dal::Row;
using dal::SqlValue;
using dal::Statement;

constexpr std::string_view select_columns =
    "SELECT id, task_id, session_id, message_id, status, created_at, updated_at, server_task_id FROM task";

std::int64_t seconds_of(TaskTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t now_seconds() { return seconds_of(std::chrono::system_clock::now()); }

TaskTime time_of(std::optional<std::int64_t> secs) {
    // Out of the clock's range reads as the epoch.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (!secs || *secs > limit || *secs < -limit) return TaskTime{};
    return TaskTime{std::chrono::duration_cast<TaskTime::duration>(std::chrono::seconds(*secs))};
}

Task task_of(const Row& row) {
    Task t;
    t.task_id = row.get_text("task_id").value_or("");
    t.session_id = row.get_text("session_id").value_or("");
    t.message_id = row.get_text("message_id").value_or("");
    t.status = task_status_from_text(row.get_text("status").value_or(""));
    t.created_at = time_of(row.get_int("created_at"));
    t.updated_at = time_of(row.get_int("updated_at"));
    t.deleted = false;
    t.server_task_id = row.get_text("server_task_id");
    return t;
}

SqlValue optional_text(const std::optional<std::string>& v) {
    if (v) return SqlValue(*v);
    return SqlValue(std::monostate{});
}

Statement by_task_id(std::string task_id) {
    return Statement{std::string(select_columns) + " WHERE task_id = ? AND deleted = 0 LIMIT 1", {std::move(task_id)}};
}

RepoResult<Task> insert(dal::Connection& conn, const Task& task) {
    Statement st{"INSERT INTO task (task_id, session_id, message_id, status, summary, created_at, updated_at, "
                 "deleted, messages, server_task_id) VALUES (?, ?, ?, ?, '', ?, ?, ?, '[]', ?)",
                 {task.task_id, task.session_id, task.message_id, std::string(task_status_text(task.status)),
                  seconds_of(task.created_at), seconds_of(task.updated_at), std::int64_t{task.deleted ? 1 : 0},
                  optional_text(task.server_task_id)}};
    auto done = common::execute(conn, st);
    if (!done) return std::unexpected(std::move(done.error()));
    auto rows = common::query(conn, Statement{std::string(select_columns) + " WHERE id = ?", {done->last_insert_id}});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::unexpected(common::not_found_error("Task", task.task_id));
    return task_of(rows->front());
}

}  // namespace

boost::asio::awaitable<RepoResult<std::optional<Task>>> TaskRepositoryImpl::get_by_task_id(std::string task_id) {
    Statement st = by_task_id(std::move(task_id));
    auto row = co_await db_.query_first_row(std::move(st));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    if (!*row) co_return std::optional<Task>{};
    co_return std::optional<Task>{task_of(**row)};
}

boost::asio::awaitable<RepoResult<Task>> TaskRepositoryImpl::create(Task task) {
    std::function<RepoResult<Task>(dal::Connection&)> job = [task = std::move(task)](dal::Connection& conn) {
        return insert(conn, task);
    };
    co_return co_await common::in_write_transaction<Task>(db_, std::move(job));
}

boost::asio::awaitable<RepoResult<Task>> TaskRepositoryImpl::create_nx(Task task) {
    std::function<RepoResult<Task>(dal::Connection&)> job = [task = std::move(task)](dal::Connection& conn)
        -> RepoResult<Task> {
        auto found = common::query(
            conn, Statement{std::string(select_columns) +
                                " WHERE message_id = ? AND session_id = ? AND deleted = 0 LIMIT 1",
                            {task.message_id, task.session_id}});
        if (!found) return std::unexpected(std::move(found.error()));
        if (!found->empty()) return task_of(found->front());
        return insert(conn, task);
    };
    co_return co_await common::in_write_transaction<Task>(db_, std::move(job));
}

boost::asio::awaitable<RepoResult<Task>> TaskRepositoryImpl::update(Task task) {
    std::function<RepoResult<Task>(dal::Connection&)> job = [task = std::move(task)](dal::Connection& conn)
        -> RepoResult<Task> {
        auto found = common::query(conn, Statement{"SELECT id FROM task WHERE task_id = ? LIMIT 1", {task.task_id}});
        if (!found) return std::unexpected(std::move(found.error()));
        if (found->empty()) return std::unexpected(common::invalid_data_error("Task", "Task not found"));
        const std::int64_t id = found->front().get_int("id").value_or(0);
        Statement st{"UPDATE task SET task_id = ?, session_id = ?, message_id = ?, status = ?, summary = '', "
                     "updated_at = ?, deleted = ?, server_task_id = ? WHERE id = ?",
                     {task.task_id, task.session_id, task.message_id, std::string(task_status_text(task.status)),
                      now_seconds(), std::int64_t{task.deleted ? 1 : 0}, optional_text(task.server_task_id), id}};
        if (auto done = common::execute(conn, st); !done) return std::unexpected(std::move(done.error()));
        auto rows = common::query(conn, Statement{std::string(select_columns) + " WHERE id = ?", {id}});
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) return std::unexpected(common::invalid_data_error("Task", "Task not found"));
        return task_of(rows->front());
    };
    co_return co_await common::in_write_transaction<Task>(db_, std::move(job));
}

}  // namespace corvo::task

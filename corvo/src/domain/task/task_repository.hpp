#pragma once
// The one reader and writer of table `task`. Every operation fails with a `RepositoryError`: a
// database failure converted as every repository converts it, or `invalid_data` "Task not found"
// (code 4000) for the update of a task without a row.

#include "domain/common/transaction.hpp"
#include "domain/task/task_record.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace corvo::task {

class TaskRepository {
public:
    virtual ~TaskRepository() = default;
    // The live task of that id.
    virtual boost::asio::awaitable<common::RepoResult<std::optional<Task>>> get_by_task_id(std::string task_id) = 0;
    // Stores a new row and gives it back as stored (times in whole seconds).
    virtual boost::asio::awaitable<common::RepoResult<Task>> create(Task task) = 0;
    // The live task of the same session and message, else `task` stored: one write transaction,
    // so two calls for one message never store two rows.
    virtual boost::asio::awaitable<common::RepoResult<Task>> create_nx(Task task) = 0;
    // Writes status, deleted flag and server task id back (summary cleared, updated_at now) to the
    // row of the task id, deleted or not.
    virtual boost::asio::awaitable<common::RepoResult<Task>> update(Task task) = 0;
};

class TaskRepositoryImpl final : public TaskRepository {
public:
    explicit TaskRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<common::RepoResult<std::optional<Task>>> get_by_task_id(std::string task_id) override;
    boost::asio::awaitable<common::RepoResult<Task>> create(Task task) override;
    boost::asio::awaitable<common::RepoResult<Task>> create_nx(Task task) override;
    boost::asio::awaitable<common::RepoResult<Task>> update(Task task) override;

private:
    dal::AgentDbConnection db_;
};

}  // namespace corvo::task

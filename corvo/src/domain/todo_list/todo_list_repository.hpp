#pragma once
// The only reader and writer of `todo_list` and `history_todo_list`. Every "newest" read orders by
// created_at, then id, newest first, so versions written within one second keep their order.

#include "domain/common/transaction.hpp"
#include "domain/todo_list/todo_list_records.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvo::todo_list {

template <class R>
using RepoResult = common::RepoResult<R>;

class TodoListRepository {
public:
    virtual ~TodoListRepository() = default;
    // By agent run (when given), then by message, then by agent types; only the last error is kept.
    virtual boost::asio::awaitable<RepoResult<TodoListSnapshot>> load_todo_list(TodoListLookup lookup);
    virtual boost::asio::awaitable<RepoResult<TodoListSnapshot>> get_todo_list_snapshot_by_id(std::int32_t id) = 0;
    virtual boost::asio::awaitable<RepoResult<TodoListSnapshot>> get_last_todo_list_snapshot_by_msg_id(
        std::string msg_id, std::vector<std::string> curr_msg_ids, std::int64_t max_created_at) = 0;
    virtual boost::asio::awaitable<RepoResult<TodoListSnapshot>>
    get_last_todo_list_snapshot_by_agent_run_id_and_agent_types(std::string agent_run_id,
                                                                std::vector<agent_v3::AgentType> agent_types,
                                                                std::int64_t max_created_at) = 0;
    virtual boost::asio::awaitable<RepoResult<TodoListSnapshot>> get_last_todo_list_snapshot_by_agent_types(
        std::vector<agent_v3::AgentType> agent_types, std::vector<std::string> msg_ids, std::int64_t max_created_at) = 0;
    // Both run inside the caller's transaction (see in_transaction) and never end it.
    virtual RepoResult<TodoListRow> save_todo_list(const std::vector<TodoItem>& todos, dal::Connection& tx) = 0;
    virtual RepoResult<HistoryTodoListRow> save_history_todo_list(const HistoryTodoListEntry& entry,
                                                                  dal::Connection& tx) = 0;
    virtual boost::asio::awaitable<RepoResult<std::optional<HistoryTodoListRow>>> get_last_todo_list_update_message(
        std::vector<std::string> msg_ids) = 0;
    virtual boost::asio::awaitable<RepoResult<void>> clear_todo_list_by_msg_id(std::string msg_id) = 0;
    // Names `history_v2_id` in the links of the message and run that name no history record yet.
    virtual boost::asio::awaitable<RepoResult<void>> link_history_record(std::string msg_id, std::string agent_run_id,
                                                                         std::string history_v2_id) = 0;
    virtual boost::asio::awaitable<RepoResult<ClearedFlags>> is_last_todo_list_cleared(
        std::string msg_id, std::vector<std::string> msg_ids) = 0;
    // Runs `job` in one write transaction: committed when it succeeds, rolled back otherwise.
    virtual boost::asio::awaitable<RepoResult<void>> in_transaction(
        std::function<RepoResult<void>(dal::Connection&)> job) = 0;
};

class TodoListRepositoryImpl : public TodoListRepository {
public:
    explicit TodoListRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<RepoResult<TodoListSnapshot>> load_todo_list(TodoListLookup lookup) override;
    boost::asio::awaitable<RepoResult<TodoListSnapshot>> get_todo_list_snapshot_by_id(std::int32_t id) override;
    boost::asio::awaitable<RepoResult<TodoListSnapshot>> get_last_todo_list_snapshot_by_msg_id(
        std::string msg_id, std::vector<std::string> curr_msg_ids, std::int64_t max_created_at) override;
    boost::asio::awaitable<RepoResult<TodoListSnapshot>> get_last_todo_list_snapshot_by_agent_run_id_and_agent_types(
        std::string agent_run_id, std::vector<agent_v3::AgentType> agent_types, std::int64_t max_created_at) override;
    boost::asio::awaitable<RepoResult<TodoListSnapshot>> get_last_todo_list_snapshot_by_agent_types(
        std::vector<agent_v3::AgentType> agent_types, std::vector<std::string> msg_ids,
        std::int64_t max_created_at) override;
    RepoResult<TodoListRow> save_todo_list(const std::vector<TodoItem>& todos, dal::Connection& tx) override;
    RepoResult<HistoryTodoListRow> save_history_todo_list(const HistoryTodoListEntry& entry,
                                                          dal::Connection& tx) override;
    boost::asio::awaitable<RepoResult<std::optional<HistoryTodoListRow>>> get_last_todo_list_update_message(
        std::vector<std::string> msg_ids) override;
    boost::asio::awaitable<RepoResult<void>> clear_todo_list_by_msg_id(std::string msg_id) override;
    boost::asio::awaitable<RepoResult<void>> link_history_record(std::string msg_id, std::string agent_run_id,
                                                                 std::string history_v2_id) override;
    boost::asio::awaitable<RepoResult<ClearedFlags>> is_last_todo_list_cleared(
        std::string msg_id, std::vector<std::string> msg_ids) override;
    boost::asio::awaitable<RepoResult<void>> in_transaction(
        std::function<RepoResult<void>(dal::Connection&)> job) override;

private:
    boost::asio::awaitable<RepoResult<std::optional<HistoryTodoListRow>>> newest(dal::Statement statement);
    // Runs a look-up in one read transaction on one connection: one blocking job for all its statements.
    boost::asio::awaitable<RepoResult<TodoListSnapshot>> read(
        std::function<RepoResult<TodoListSnapshot>(dal::Connection&)> lookup);

    dal::AgentDbConnection db_;
};

}  // namespace corvo::todo_list

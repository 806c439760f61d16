#pragma once
// The task strategies of a chat turn: the task of a user message is created before the turn is
// dispatched, then run locally (`TaskServiceV2`) or through the agent server (`CloudTaskService`).
// The stand-ins create a task id and fail every run with an error that names the strategy.

#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/task/task_exec_error.hpp"
#include "domain/task/task_record.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace corvo::agent_v3 {
struct GenTaskContext;
}

namespace corvo::task {

class TaskServiceV2 {
public:
    virtual ~TaskServiceV2() = default;
    // The task of a new chat turn.
    virtual boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> create(
        std::shared_ptr<const agent_v3::GenTaskContext> context) = 0;
    // The task of a resumed turn.
    virtual boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> create_nx(
        std::shared_ptr<const agent_v3::GenTaskContext> context) = 0;
    virtual boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> execute_task(
        std::string task_id, chat::SharedChatContextEntity context) = 0;
    // False for the stand-in: the dispatch then ends the turn with a `System` error naming it.
    virtual bool is_available() const { return true; }
};

class CloudTaskService {
public:
    virtual ~CloudTaskService() = default;
    virtual boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> execute_task(
        std::string task_id, chat::SharedChatContextEntity context) = 0;
    // False for the stand-in: the dispatch then ends the turn with a `System` error naming it.
    virtual bool is_available() const { return true; }
};

class UnavailableTaskServiceV2 final : public TaskServiceV2 {
public:
    boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> create(
        std::shared_ptr<const agent_v3::GenTaskContext> context) override;
    boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> create_nx(
        std::shared_ptr<const agent_v3::GenTaskContext> context) override;
    boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> execute_task(
        std::string task_id, chat::SharedChatContextEntity context) override;
    bool is_available() const override { return false; }
};

class UnavailableCloudTaskService final : public CloudTaskService {
public:
    boost::asio::awaitable<std::expected<TaskRecord, TaskExecError>> execute_task(
        std::string task_id, chat::SharedChatContextEntity context) override;
    bool is_available() const override { return false; }
};

}  // namespace corvo::task

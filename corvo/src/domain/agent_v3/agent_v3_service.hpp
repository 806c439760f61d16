#pragma once
// The v3 agent's run of a task: its converted messages go to `messages` (the task's list and the
// turn's chat context). The stand-in fails every run with a `SystemError` that names it.

#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/task/task_exec_error.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace corvo::agent_v3 {

class TaskMessageSink;

class AgentV3Service {
public:
    virtual ~AgentV3Service() = default;
    virtual boost::asio::awaitable<std::expected<void, task::TaskExecError>> run_task(
        chat::SharedChatContextEntity chat_context, std::string task_id, base::CancellationToken token,
        std::shared_ptr<TaskMessageSink> messages) = 0;
};

class UnavailableAgentV3Service final : public AgentV3Service {
public:
    boost::asio::awaitable<std::expected<void, task::TaskExecError>> run_task(chat::SharedChatContextEntity,
                                                                              std::string,
                                                                              base::CancellationToken,
                                                                              std::shared_ptr<TaskMessageSink>) override {
        co_return std::unexpected(task::TaskExecError::system("AgentV3Service::run_task is not available"));
    }
};

}  // namespace corvo::agent_v3

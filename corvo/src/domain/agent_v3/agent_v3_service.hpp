#pragma once
// The v3 agent's run of a task. Until the v3 agent is built the stand-in fails every run with a
// `SystemError` that names it.

#include "domain/records/chat/chat_context_entity.hpp"
#include "domain/records/task/task_exec_error.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace corvo::agent_v3 {

class AgentV3Service {
public:
    virtual ~AgentV3Service() = default;
    virtual boost::asio::awaitable<std::expected<void, task::TaskExecError>> run_task(
        chat::SharedChatContextEntity chat_context, std::string task_id, base::CancellationToken token) = 0;
};

class UnavailableAgentV3Service final : public AgentV3Service {
public:
    boost::asio::awaitable<std::expected<void, task::TaskExecError>> run_task(chat::SharedChatContextEntity,
                                                                              std::string,
                                                                              base::CancellationToken) override {
        co_return std::unexpected(task::TaskExecError::system("AgentV3Service::run_task is not available"));
    }
};

}  // namespace corvo::agent_v3

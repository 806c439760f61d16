#pragma once
// Turns the messages of an agent run into writes to the run's history store. An assistant message
// is written together with the results of its tool calls, so it is held back until they have all
// arrived; finish calls are written as their summary; calls that hand work to a sub-agent are
// answered with a notice.

#include "framework/agent/context.hpp"
#include "framework/agent/history/entries.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::framework::agent::history {

using core::AgentError;

inline constexpr std::string_view save_human_message_failed = "Failed to save history message";

class HistoryRecorder {
public:
    HistoryRecorder(const agent::RunContext& context, std::shared_ptr<agent::HistoryPendings> pendings,
                    std::shared_ptr<agent::HistoryPendingResults> results);

    boost::asio::awaitable<std::expected<void, AgentError>> save_history_step(Message message);

private:
    boost::asio::awaitable<std::expected<void, AgentError>> record_finish_summary(HistoryMessageRecord record,
                                                                                  ToolCall call);
    boost::asio::awaitable<std::expected<void, AgentError>> save(agent::HistoryStoreEntry entry);
    boost::asio::awaitable<std::expected<void, AgentError>> save_tool_result(HistoryMessageRecord record,
                                                                             ToolMessage result);

    void hold(const std::string& id, const Message& message);

    const agent::RunContext& context_;
    std::shared_ptr<agent::HistoryPendings> pendings_;
    std::shared_ptr<agent::HistoryPendingResults> results_;
};

// Whether a node output ends the agent's work: its first tool call is "finish" or "Complete", or
// "CompactFake" with arguments {"is_finish": true}.
bool is_finishing_call(const std::vector<ToolCall>& tool_calls);

}  // namespace corvo::framework::agent::history

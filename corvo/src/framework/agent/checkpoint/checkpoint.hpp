#pragma once
// The saved state of one agent execution, and the store that keeps it by task id.

#include "framework/agent/execution.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvo::framework::agent::checkpoint {

using core::CheckpointError;

// The shared tables are held by reference, as the execution holds them; a store that keeps a
// checkpoint beyond the save call copies their content.
struct CheckPoint {
    std::string session_id;
    std::string message_id;
    std::string user_message_id;
    std::string task_id;
    agent::RunState state;
    agent::GraphState graph_state;
    std::shared_ptr<const DynData> config;
    std::optional<core::Interrupt> interrupt;
    std::vector<Message> initial_messages;
    std::shared_ptr<agent::HistoryPendings> history_pendings;
    std::shared_ptr<agent::HistoryPendingResults> history_pending_results;
    std::shared_ptr<agent::AgentCallList> agent_call_info_list;
    std::optional<std::string> sub_agent_call_description;
};

class CheckpointStore {
public:
    virtual ~CheckpointStore() = default;
    // Loads the checkpoint saved last under the key (the task id).
    virtual boost::asio::awaitable<std::expected<CheckPoint, CheckpointError>> load(std::string key) = 0;
    virtual boost::asio::awaitable<std::expected<void, CheckpointError>> save(CheckPoint checkpoint) = 0;
};

// Keeps the last checkpoint of each task in memory, its tables copied at save time.
class InMemoryCheckpointStore final : public CheckpointStore {
public:
    boost::asio::awaitable<std::expected<CheckPoint, CheckpointError>> load(std::string key) override;
    boost::asio::awaitable<std::expected<void, CheckpointError>> save(CheckPoint checkpoint) override;

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, CheckPoint> saved_;
};

// The execution a checkpoint restores: everything saved, a fresh session holder with the saved
// ids, and status Pending.
agent::AgentExecution restore_execution(const CheckPoint& checkpoint);

}  // namespace corvo::framework::agent::checkpoint

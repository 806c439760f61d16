/*
 * Keeps checkpoints in memory by task id and turns one back into an execution. A checkpoint shares
 * its history tables by pointer, so each one saved, loaded or restored first passes through
 * detached, which gives it tables of its own; what a running agent changes later doesn't reach the
 * saved copy. The map is used under mutex_, and no coroutine here suspends while holding it.
 */
#include "framework/agent/checkpoint/checkpoint.hpp"

namespace corvo::framework::agent::checkpoint {

namespace {

template <class T>
std::shared_ptr<T> copy_table(const std::shared_ptr<T>& table) {
    // A null table becomes an empty one, so a detached checkpoint has no null tables.
    auto copy = std::make_shared<T>();
    if (table) copy->value = table->snapshot();
    return copy;
}

CheckPoint detached(const CheckPoint& checkpoint) {
    // The plain copy still shares all three tables until they are replaced below; config stays
    // shared, being const.
    CheckPoint copy = checkpoint;
    copy.history_pendings = copy_table(checkpoint.history_pendings);
    copy.history_pending_results = copy_table(checkpoint.history_pending_results);
    copy.agent_call_info_list = copy_table(checkpoint.agent_call_info_list);
    return copy;
}

}  // namespace

boost::asio::awaitable<std::expected<CheckPoint, CheckpointError>> InMemoryCheckpointStore::load(std::string key) {
    std::lock_guard lock(mutex_);
    auto it = saved_.find(key);
    if (it == saved_.end()) co_return std::unexpected(CheckpointError(core::checkpoint_error::NotFound{std::move(key)}));
    co_return detached(it->second);
}

boost::asio::awaitable<std::expected<void, CheckpointError>> InMemoryCheckpointStore::save(CheckPoint checkpoint) {
    // Copied before the lock is taken, so other callers don't wait for it; saving a task id again
    // replaces its entry.
    CheckPoint copy = detached(checkpoint);
    std::lock_guard lock(mutex_);
    saved_.insert_or_assign(copy.task_id, std::move(copy));
    co_return std::expected<void, CheckpointError>{};
}

std::size_t InMemoryCheckpointStore::size() const {
    std::lock_guard lock(mutex_);
    return saved_.size();
}

agent::AgentExecution restore_execution(const CheckPoint& checkpoint) {
    CheckPoint c = detached(checkpoint);
    agent::AgentExecution execution;
    execution.run_state = std::move(c.state);
    execution.task_id = std::move(c.task_id);
    execution.graph_state = std::move(c.graph_state);
    execution.initial_messages = std::move(c.initial_messages);
    execution.interrupt = std::move(c.interrupt);
    execution.sub_agent_call_description = std::move(c.sub_agent_call_description);
    execution.session = agent::MessageSession(std::move(c.session_id), std::move(c.message_id),
                                              std::move(c.user_message_id));
    execution.config = std::move(c.config);
    execution.history_pendings = std::move(c.history_pendings);
    execution.history_pending_results = std::move(c.history_pending_results);
    execution.agent_calls = std::move(c.agent_call_info_list);
    return execution;
}

}  // namespace corvo::framework::agent::checkpoint

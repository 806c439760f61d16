#pragma once
// The v3 agent's checkpoint store: the durable part of a checkpoint goes to the checkpoint service
// under a fresh "ckpt_" id; the run's transient part (its render cache and task input) stays in
// memory by task id, and is lost with the provider. A provider may hold a fallback
// transient part that completes a checkpoint it has no entry for (a restart, a new task queue).

#include "domain/agent_v3/types/transient_checkpoint.hpp"
#include "domain/checkpoint/checkpoint_store.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace corvo::agent_v3::checkpoint_provider {

inline constexpr std::string_view checkpoint_id_prefix = "ckpt_";

class HybridCheckpointProvider final : public framework::agent::checkpoint::CheckpointStore {
public:
    HybridCheckpointProvider(std::shared_ptr<checkpoint::CheckPointService> durable,
                             std::shared_ptr<const TransientCheckpoint> fallback = nullptr,
                             checkpoint::Clock clock = checkpoint::unix_seconds)
        : durable_(std::move(durable)), fallback_(std::move(fallback)), clock_(std::move(clock)) {}

    // The stored checkpoint with its transient part filled into the user state's render cache and
    // the run configuration's task input; NotFound when nothing is stored, or when neither an entry
    // nor a fallback can complete it.
    boost::asio::awaitable<std::expected<framework::agent::checkpoint::CheckPoint, framework::core::CheckpointError>> load(
        std::string task_id) override;
    // Writes the durable part, then files the checkpoint's own render cache and task input under
    // its task id (replacing an earlier entry).
    boost::asio::awaitable<std::expected<void, framework::core::CheckpointError>> save(
        framework::agent::checkpoint::CheckPoint checkpoint) override;

    // Files a transient part, or its JSON text, under the task id, replacing an earlier entry.
    void file_transient(const std::string& task_id, TransientCheckpoint part);
    void file_transient(const std::string& task_id, std::string text);
    // The filed part of a task as JSON text, if any.
    std::optional<std::string> transient_entry(const std::string& task_id) const;

private:
    std::shared_ptr<checkpoint::CheckPointService> durable_;
    std::shared_ptr<const TransientCheckpoint> fallback_;
    checkpoint::Clock clock_;
    mutable std::mutex mutex_;
    // A part is kept as it was filed (its task input shared with the run, not written out); a text
    // that does not read is kept as text, to fail the load that reads it.
    using Filed = std::variant<TransientCheckpoint, std::string>;
    std::optional<Filed> filed(const std::string& task_id) const;
    std::unordered_map<std::string, Filed> transient_;
};

// The transient part a checkpoint carries: the render cache of its `UserState` and the task input
// of its `V2RunTaskConfig`; the error names a state or configuration of another type.
std::expected<TransientCheckpoint, std::string> transient_part_of(const framework::agent::checkpoint::CheckPoint& checkpoint);
// The checkpoint with the render cache and task input put into its state and configuration.
std::expected<void, std::string> fill_transient_part(framework::agent::checkpoint::CheckPoint& checkpoint,
                                                     const TransientCheckpoint& transient);

}  // namespace corvo::agent_v3::checkpoint_provider

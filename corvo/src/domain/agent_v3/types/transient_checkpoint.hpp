#pragma once
// The part of a v3 agent's checkpoint that stays in memory beside the stored one: the render cache
// and the generation task context, and the provider that saves and restores both halves.

#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/agent_v3/types/render_cache.hpp"
#include "framework/checkpoint/checkpoint.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvo::agent_v3 {

struct TransientCheckpoint {
    std::optional<RenderCache> render_cache;
    std::shared_ptr<const GenTaskContext> gen_task_context;
};
CORVO_JSON_RECORD(TransientCheckpoint, (), (render_cache, gen_task_context))
constexpr json::RecordOptions corvo_json_options(const TransientCheckpoint*) { return {.null_for_absent = true}; }

struct HybridRestore {
    framework::checkpoint::CheckPoint checkpoint;
    std::shared_ptr<const GenTaskContext> gen_task_context;
    std::optional<RenderCache> render_cache;
};

// Wraps a checkpoint store; keeps the transient part of each saved checkpoint by task id, and the
// transient part of the run it serves, when it has one.
class HybridCheckpointProvider {
public:
    HybridCheckpointProvider(std::shared_ptr<framework::checkpoint::CheckpointStore> store,
                             std::optional<TransientCheckpoint> own = std::nullopt)
        : store_(std::move(store)), own_(std::move(own)) {}

    // Stores the checkpoint and files the run's transient part under its task id, replacing an
    // earlier entry of that task.
    boost::asio::awaitable<std::expected<void, framework::checkpoint::CheckpointError>> save(
        framework::checkpoint::CheckPoint checkpoint);
    boost::asio::awaitable<std::expected<HybridRestore, framework::checkpoint::CheckpointError>> restore(
        std::string task_id);

    void file_transient(const std::string& task_id, std::string text);

private:
    std::shared_ptr<framework::checkpoint::CheckpointStore> store_;
    std::optional<TransientCheckpoint> own_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> transient_;
};

}  // namespace corvo::agent_v3

namespace corvo::json {

template <>
struct Codec<std::shared_ptr<const agent_v3::GenTaskContext>> {
    static Result<std::shared_ptr<const agent_v3::GenTaskContext>> decode(const bj::value& v, DecodeContext& ctx) {
        auto context = Codec<agent_v3::GenTaskContext>::decode(v, ctx);
        if (!context) return std::unexpected(std::move(context.error()));
        return std::make_shared<const agent_v3::GenTaskContext>(std::move(*context));
    }
    static bj::value encode(const std::shared_ptr<const agent_v3::GenTaskContext>& v) {
        return v ? Codec<agent_v3::GenTaskContext>::encode(*v) : bj::value(nullptr);
    }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::TransientCheckpoint);

#include "domain/agent_v3/types/transient_checkpoint.hpp"

namespace corvo::agent_v3 {

namespace cp = framework::checkpoint;
namespace ce = framework::core::checkpoint_error;

void HybridCheckpointProvider::file_transient(const std::string& task_id, std::string text) {
    std::lock_guard lock(mutex_);
    transient_.insert_or_assign(task_id, std::move(text));
}

boost::asio::awaitable<std::expected<void, cp::CheckpointError>> HybridCheckpointProvider::save(
    cp::CheckPoint checkpoint) {
    std::string task_id = checkpoint.task_id;
    auto saved = co_await store_->save(std::move(checkpoint));
    if (!saved) co_return saved;
    if (own_) file_transient(task_id, json::to_json_text(*own_));
    co_return saved;
}

boost::asio::awaitable<std::expected<HybridRestore, cp::CheckpointError>> HybridCheckpointProvider::restore(
    std::string task_id) {
    auto loaded = co_await store_->load(task_id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::optional<std::string> entry;
    {
        std::lock_guard lock(mutex_);
        if (auto it = transient_.find(loaded->task_id); it != transient_.end()) entry = it->second;
    }
    HybridRestore out{std::move(*loaded), nullptr, std::nullopt};
    if (entry) {
        auto transient = json::from_text<TransientCheckpoint>(*entry);
        if (!transient) co_return std::unexpected(cp::CheckpointError{ce::DeserializeError{transient.error().message}});
        out.gen_task_context = std::move(transient->gen_task_context);
        out.render_cache = std::move(transient->render_cache);
    } else if (own_) {
        out.gen_task_context = own_->gen_task_context;
        out.render_cache = own_->render_cache;
    } else {
        co_return std::unexpected(cp::CheckpointError{ce::NotFound{std::move(task_id)}});
    }
    co_return out;
}

}  // namespace corvo::agent_v3

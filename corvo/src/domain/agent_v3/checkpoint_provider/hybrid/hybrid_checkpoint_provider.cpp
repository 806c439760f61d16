/*
 * Saves and loads checkpoints in two halves joined by task id: a service stores the content
 * durably, and a map in memory holds the render cache and task input. A save writes the durable
 * half first and files the other only if that worked; a load reads the durable half, picks the
 * filed entry or the fallback, and puts it back into the state and configuration. The mutex guards
 * only the map and is not held across an await.
 */
#include "domain/agent_v3/checkpoint_provider/hybrid/hybrid_checkpoint_provider.hpp"

#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "infrastructure/util/object_id.hpp"

namespace corvo::agent_v3::checkpoint_provider {

namespace asio = boost::asio;
namespace cp = framework::agent::checkpoint;
namespace ce = framework::core::checkpoint_error;
using framework::core::CheckpointError;

namespace {

// A render cache of its own: the filed part keeps the renderings of its save, each load gets its own.
std::optional<RenderCache> snapshot(const std::optional<RenderCache>& cache) {
    // Both empty forms pass through as they are: no cache at all, and an optional holding a null
    // one. Only a real cache has entries to copy.
    if (!cache || !*cache) return cache;
    return make_render_cache((*cache)->entries());
}

}  // namespace

std::expected<TransientCheckpoint, std::string> transient_part_of(const cp::CheckPoint& checkpoint) {
    const auto* state = checkpoint.state.state.get<UserState>();
    if (!state) return std::unexpected(std::string(framework::dyn_type_mismatch));
    const auto* config = checkpoint.config ? checkpoint.config->get<V2RunTaskConfig>() : nullptr;
    if (!config) return std::unexpected(std::string(framework::dyn_type_mismatch));
    TransientCheckpoint part;
    // This is still the state's own cache; file_transient makes the separate copy when the part is
    // filed.
    part.render_cache = state->render_cache;
    // The checkpoint's configuration is never changed: the part points into it.
    part.gen_task_context = std::shared_ptr<const GenTaskContext>(checkpoint.config, &config->gen_task_context);
    return part;
}

std::expected<void, std::string> fill_transient_part(cp::CheckPoint& checkpoint, const TransientCheckpoint& transient) {
    const auto* state = checkpoint.state.state.get<UserState>();
    if (!state) return std::unexpected(std::string(framework::dyn_type_mismatch));
    const auto* config = checkpoint.config ? checkpoint.config->get<V2RunTaskConfig>() : nullptr;
    if (!config) return std::unexpected(std::string(framework::dyn_type_mismatch));
    // State and configuration are edited as copies and then put in whole, because the
    // configuration is shared const data that a part made by transient_part_of may still point
    // into. Both type checks come first, so a mismatch leaves the checkpoint untouched.
    UserState filled_state = *state;
    filled_state.render_cache = transient.render_cache;
    V2RunTaskConfig filled_config = *config;
    // A part without a task input leaves the configuration's own in place, whereas the render
    // cache above is overwritten even by an empty one.
    if (transient.gen_task_context) filled_config.gen_task_context = *transient.gen_task_context;
    checkpoint.state.state = framework::DynData::of(std::move(filled_state));
    checkpoint.config = std::make_shared<const framework::DynData>(framework::DynData::of(std::move(filled_config)));
    return {};
}

asio::awaitable<std::expected<void, CheckpointError>> HybridCheckpointProvider::save(cp::CheckPoint checkpoint) {
    // Has to run before the checkpoint is moved into the entity. A type mismatch found here does
    // not stop the durable write; it is returned after it.
    auto transient = transient_part_of(checkpoint);
    checkpoint::CheckPointEntity entity;
    entity.checkpoint_id = std::string(checkpoint_id_prefix) + util::new_object_id();
    entity.chat_session_id = checkpoint.session_id;
    entity.task_id = checkpoint.task_id;
    entity.created_at = clock_();
    entity.updated_at = entity.created_at;
    entity.content = std::move(checkpoint);
    // Kept as a copy because the entity is moved into the durable save, while the id is needed
    // afterwards to file the transient part.
    const std::string task_id = entity.task_id;
    auto saved = co_await durable_->save(std::move(entity));
    // Returning here leaves an earlier transient entry of the task in place, so a failed write
    // does not replace it.
    if (!saved) co_return std::unexpected(CheckpointError(ce::IOError{std::move(saved.error())}));
    if (!transient) co_return std::unexpected(CheckpointError(ce::IOError{std::move(transient.error())}));
    file_transient(task_id, std::move(*transient));
    co_return std::expected<void, CheckpointError>{};
}

asio::awaitable<std::expected<cp::CheckPoint, CheckpointError>> HybridCheckpointProvider::load(std::string task_id) {
    auto found = co_await durable_->get_by_task_id(task_id);
    if (!found) co_return std::unexpected(CheckpointError(ce::IOError{std::move(found.error())}));
    if (!*found) co_return std::unexpected(CheckpointError(ce::NotFound{std::move(task_id)}));
    cp::CheckPoint checkpoint = std::move((*found)->content);

    // The key is the task id inside the stored content, the same field that save files under.
    std::optional<Filed> entry = filed(checkpoint.task_id);
    std::optional<TransientCheckpoint> transient;
    if (entry) {
        if (auto* part = std::get_if<TransientCheckpoint>(&*entry)) {
            transient = std::move(*part);
            // The copy from filed() still shares its cache with the entry. A fresh snapshot keeps
            // what the resumed run renders out of the entry, so a second load starts from the same
            // renderings.
            transient->render_cache = snapshot(transient->render_cache);
        } else {
            auto read = json::from_text<TransientCheckpoint>(std::get<std::string>(*entry));
            if (!read) co_return std::unexpected(CheckpointError(ce::DeserializeError{read.error().message}));
            transient = std::move(*read);
        }
    } else if (fallback_) {
        // Reached only when no entry exists: an unreadable entry fails the load above and does not
        // fall through to the fallback.
        transient = *fallback_;
    } else {
        co_return std::unexpected(CheckpointError(ce::NotFound{std::move(task_id)}));
    }
    if (auto filled = fill_transient_part(checkpoint, *transient); !filled)
        co_return std::unexpected(CheckpointError(ce::DeserializeError{std::move(filled.error())}));
    co_return checkpoint;
}

void HybridCheckpointProvider::file_transient(const std::string& task_id, TransientCheckpoint part) {
    // Copied before the lock is taken, so the mutex covers just the insert.
    part.render_cache = snapshot(part.render_cache);
    std::lock_guard lock(mutex_);
    transient_.insert_or_assign(task_id, Filed(std::move(part)));
}

void HybridCheckpointProvider::file_transient(const std::string& task_id, std::string text) {
    // Parsing happens at filing time and outside the lock; text that reads is stored as a part, so
    // later loads need not parse it.
    auto read = json::from_text<TransientCheckpoint>(text);
    Filed entry = read ? Filed(std::move(*read)) : Filed(std::move(text));
    std::lock_guard lock(mutex_);
    transient_.insert_or_assign(task_id, std::move(entry));
}

std::optional<HybridCheckpointProvider::Filed> HybridCheckpointProvider::filed(const std::string& task_id) const {
    std::lock_guard lock(mutex_);
    auto it = transient_.find(task_id);
    if (it == transient_.end()) return std::nullopt;
    // Returned by value, so the caller can go on using it after the lock is released, even if
    // another filing replaces the entry.
    return it->second;
}

std::optional<std::string> HybridCheckpointProvider::transient_entry(const std::string& task_id) const {
    auto entry = filed(task_id);
    if (!entry) return std::nullopt;
    // A part is written out as JSON on request; text that could not be read comes back word for
    // word.
    if (const auto* part = std::get_if<TransientCheckpoint>(&*entry)) return json::to_json_text(*part);
    return std::get<std::string>(*entry);
}

}  // namespace corvo::agent_v3::checkpoint_provider

#pragma once
// The process-wide model manager: the catalogue lists the back end served, kept per user,
// environment and scene. Its state sits behind an asynchronous read-write lock; lookups run
// with the read lock held by their caller and answer copies, so the caller may keep using them
// after the lock is gone.

#include "corvo/base/async_rw_lock.hpp"
#include "domain/chat/agent_context.hpp"
#include "domain/model/model_catalogue_records.hpp"
#include "domain/model/raw_chat_function.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvo::model {

// The user and environment of a request: the user id as it is, and the request's environment
// name, or "*" when it has none (an empty name stays empty).
struct ModelUserKey {
    std::string user;
    std::string environment;
    bool operator==(const ModelUserKey&) const = default;
};
ModelUserKey model_user_key(const chat::AgentContext& context);

struct ModelSceneKey {
    std::string user;
    std::string environment;
    AgentScene scene = AgentScene::unknown;
    bool operator==(const ModelSceneKey&) const = default;
};
ModelSceneKey model_scene_key(const chat::AgentContext& context, AgentScene scene);

struct ModelSceneKeyHash {
    std::size_t operator()(const ModelSceneKey& key) const;
};

struct ModelManager {
    // Each scene's catalogue entries in the order the back end listed them; storing a list under
    // a key replaces the one kept there.
    std::unordered_map<ModelSceneKey, std::vector<ModelConfigInfo>, ModelSceneKeyHash> scene_models;
};

using SharedModelManager = base::AsyncRwLock<ModelManager>;

// Created empty on first use; lives until the process ends.
SharedModelManager& model_mgr_instance();

// A copy of the list kept for the request's user and environment and `scene` (an empty list
// stays empty), or nothing when none is kept.
std::optional<std::vector<ModelConfigInfo>> get_scene_models(const ModelManager& state,
                                                             const chat::AgentContext& context, AgentScene scene);

// Whether a list is kept for every one of `scenes` (true for no scenes), checked in order up to
// the first scene without one. Never waits for the lock: false while a writer holds it.
bool scene_models_present(SharedModelManager& manager, const chat::AgentContext& context,
                          std::span<const AgentScene> scenes);

}  // namespace corvo::model

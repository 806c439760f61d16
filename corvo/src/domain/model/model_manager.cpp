#include "domain/model/model_manager.hpp"

#include <functional>

namespace corvo::model {

namespace {

const std::vector<ModelConfigInfo>* find_scene_models(const ModelManager& state, const chat::AgentContext& context,
                                                      AgentScene scene) {
    if (state.scene_models.empty()) return nullptr;
    auto it = state.scene_models.find(model_scene_key(context, scene));
    return it == state.scene_models.end() ? nullptr : &it->second;
}

}  // namespace

ModelUserKey model_user_key(const chat::AgentContext& context) {
    return {context.user_info.user_id, context.ruvo_env_name.value_or("*")};
}

ModelSceneKey model_scene_key(const chat::AgentContext& context, AgentScene scene) {
    auto user = model_user_key(context);
    return {std::move(user.user), std::move(user.environment), scene};
}

std::size_t ModelSceneKeyHash::operator()(const ModelSceneKey& key) const {
    std::size_t h = std::hash<std::string>{}(key.user);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(key.environment));
    mix(static_cast<std::size_t>(key.scene));
    return h;
}

SharedModelManager& model_mgr_instance() {
    static SharedModelManager* manager = new SharedModelManager();
    return *manager;
}

std::optional<std::vector<ModelConfigInfo>> get_scene_models(const ModelManager& state,
                                                             const chat::AgentContext& context, AgentScene scene) {
    const auto* list = find_scene_models(state, context, scene);
    if (!list) return std::nullopt;
    return *list;
}

bool scene_models_present(SharedModelManager& manager, const chat::AgentContext& context,
                          std::span<const AgentScene> scenes) {
    auto state = manager.try_read();
    if (!state) return false;
    for (AgentScene scene : scenes)
        if (!find_scene_models(**state, context, scene)) return false;
    return true;
}

}  // namespace corvo::model

/*
 * Builds the keys of the model maps, merges fresh maps into the kept ones and answers lookups from
 * them. The keys of both writers and readers come from the same builders, so user and environment
 * are derived in one way. A model lookup goes from a configuration name, given or taken from a
 * usage list, to its model names, lets a pick choose one, and then gathers what the maps hold for
 * that pair. Most lookups take a ModelManager and rely on the caller's read lock; the two that
 * take a SharedModelManager obtain the lock themselves.
 */
#include "domain/model/model_manager.hpp"

#include "domain/model/model_config_builder.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <functional>

namespace corvo::model {

namespace {

// Folds one more value into the running hash. The shifted copies of `h` make the result depend on
// the order of the calls, so the same parts mixed in another order usually hash differently.
void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

std::size_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The common start of the key hashes, as each key begins with these two fields.
std::size_t user_hash(const std::string& user, const std::string& environment) {
    std::size_t h = hash_of(user);
    mix(h, hash_of(environment));
    return h;
}

// A request without an environment name shares its entries with one whose environment is literally
// "*".
std::string environment_of(const chat::AgentContext& context) { return context.ruvo_env_name.value_or("*"); }

// Moves every entry in; an entry replaces the one under the same key.
template <class K, class V>
void move_entries(ModelMap<K, V>& target, ModelMap<K, V>& incoming) {
    if (incoming.empty()) return;
    // A guess that about half of the incoming keys are already there: 100 kept and 40 incoming
    // reserve room for 120, while an empty target reserves all 40. A wrong guess costs a rehash,
    // not correctness.
    target.reserve(target.size() + (target.empty() ? incoming.size() : incoming.size() / 2));
    // Map keys are const, so the key is copied and only the value is moved out.
    for (auto& [key, value] : incoming) target.insert_or_assign(key, std::move(value));
}

// The pointer refers into the map. It survives a rehash, but a later merge may assign a new value
// through the same entry, so it must not be used once the read lock is released.
template <class K, class V>
const V* find_in(const ModelMap<K, V>& map, const K& key) {
    if (map.empty()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The compiled pattern sits behind a shared pointer, so copying a pick does not compile it again.
ModelPick pattern_pick(const char* pattern) {
    return ModelPick{std::shared_ptr<const re2::RE2>(std::make_shared<re2::RE2>(pattern))};
}

}  // namespace

std::size_t ModelKeyHash::operator()(const ModelUserKey& k) const { return user_hash(k.user, k.environment); }

std::size_t ModelKeyHash::operator()(const ModelFunctionKey& k) const {
    std::size_t h = user_hash(k.user, k.environment);
    mix(h, static_cast<std::size_t>(k.function));
    return h;
}

// Takes in the same fields as the key's equality, so equal keys hash alike. A field added to the
// key should be added here too, or keys that differ only in it will collide.
std::size_t ModelKeyHash::operator()(const ModelConfigKey& k) const {
    std::size_t h = user_hash(k.user, k.environment);
    mix(h, static_cast<std::size_t>(k.function));
    mix(h, hash_of(k.config_name));
    mix(h, k.exact ? 1 : 0);
    return h;
}

std::size_t ModelKeyHash::operator()(const ModelUsageKey& k) const {
    std::size_t h = user_hash(k.user, k.environment);
    mix(h, static_cast<std::size_t>(k.function));
    mix(h, static_cast<std::size_t>(k.usage));
    mix(h, k.exact ? 1 : 0);
    return h;
}

std::size_t ModelKeyHash::operator()(const ModelPromptConfigKey& k) const {
    std::size_t h = user_hash(k.user, k.environment);
    mix(h, static_cast<std::size_t>(k.function));
    mix(h, hash_of(k.config_name));
    mix(h, hash_of(k.model_name));
    mix(h, k.exact ? 1 : 0);
    return h;
}

ModelUserKey model_user_key(const chat::AgentContext& context) {
    return {context.user_info.user_id, environment_of(context)};
}

ModelFunctionKey model_function_key(const chat::AgentContext& context, RawChatFunction function) {
    return {context.user_info.user_id, environment_of(context), function};
}

ModelConfigKey model_config_key(const chat::AgentContext& context, RawChatFunction function, std::string config_name,
                                bool exact) {
    return {context.user_info.user_id, environment_of(context), function, std::move(config_name), exact};
}

ModelUsageKey model_usage_key(const chat::AgentContext& context, RawChatFunction function, ModelUsage usage,
                              bool exact) {
    return {context.user_info.user_id, environment_of(context), function, usage, exact};
}

ModelPromptConfigKey model_prompt_config_key(const chat::AgentContext& context, RawChatFunction function,
                                             std::string config_name, std::string model_name, bool exact) {
    return {context.user_info.user_id, environment_of(context), function, std::move(config_name),
            std::move(model_name), exact};
}

ModelMaps new_model_maps() { return ModelMaps{}; }

// Does no locking, so the caller must hold the write lock. Fifteen maps follow the replace rule of
// move_entries; the usage lists are merged name by name below.
void ModelManager::merge(ModelMaps incoming) {
    move_entries(maps.user_entries, incoming.user_entries);
    move_entries(maps.prompt_configs, incoming.prompt_configs);
    move_entries(maps.prompt_template_sets, incoming.prompt_template_sets);
    move_entries(maps.model_flags, incoming.model_flags);
    move_entries(maps.config_entries, incoming.config_entries);
    move_entries(maps.model_details, incoming.model_details);
    move_entries(maps.config_models, incoming.config_models);
    move_entries(maps.config_lists, incoming.config_lists);
    move_entries(maps.tool_descriptions, incoming.tool_descriptions);
    move_entries(maps.scene_entries, incoming.scene_entries);
    move_entries(maps.prompt_templates, incoming.prompt_templates);
    move_entries(maps.prompt_templates_builder, incoming.prompt_templates_builder);
    move_entries(maps.config_limits, incoming.config_limits);
    move_entries(maps.model_extras_a, incoming.model_extras_a);
    move_entries(maps.model_extras_b, incoming.model_extras_b);

    auto& usage = maps.usage_configs;
    if (!incoming.usage_configs.empty())
        usage.reserve(usage.size() + (usage.empty() ? incoming.usage_configs.size() : incoming.usage_configs.size() / 2));
    // For an ordinary usage, kept [a, b] and incoming [b, c] give [a, b, c]. For the default
    // usage, kept [a] and incoming [b, c] end as [c], since each name overwrites the one before. A
    // key with an empty incoming list changes nothing and creates no entry.
    for (auto& [key, names] : incoming.usage_configs) {
        for (auto& name : names) {
            // Looked up again for each name, because the first name may have just created the
            // entry that the next one has to extend.
            auto it = usage.find(key);
            if (it == usage.end()) {
                usage.emplace(key, std::vector<std::string>{name});
            } else if (key.usage == ModelUsage::default_) {
                it->second = std::vector<std::string>{name};
            } else if (std::find(it->second.begin(), it->second.end(), name) == it->second.end()) {
                it->second.push_back(name);
            }
        }
    }
}

// Compiled once, on the first call; initialising a local static is thread-safe, and each caller
// gets a copy that shares the pattern. The "$" ties the match to the end: "a__v2" matches,
// "a__v2_b" does not.
ModelPick v2_model_pick() {
    static const ModelPick pick = pattern_pick("__v2$");
    return pick;
}

ModelPick dev_model_pick() {
    static const ModelPick pick = pattern_pick("__dev$");
    return pick;
}

ModelPick max_model_pick() {
    static const ModelPick pick = pattern_pick("__max$");
    return pick;
}

// Compiles on each call, unlike the three fixed picks, so a caller in a loop should keep the
// result. RE2 does not throw on a malformed pattern; such a pick simply matches no name.
ModelPick pattern_model_pick(std::string_view pattern) {
    return ModelPick{std::shared_ptr<const re2::RE2>(std::make_shared<re2::RE2>(pattern))};
}

// An index past the end, which includes any index into an empty list, answers nothing. A pattern
// answers the first match in list order, so the order of `names` matters when several match.
std::optional<std::string> pick_model_name(const ModelPick& pick, std::span<const std::string> names) {
    if (const auto* index = std::get_if<std::size_t>(&pick.how)) {
        if (*index < names.size()) return names[*index];
        return std::nullopt;
    }
    const auto& pattern = std::get<std::shared_ptr<const re2::RE2>>(pick.how);
    if (!pattern) return std::nullopt;
    for (const auto& name : names)
        if (re2::RE2::PartialMatch(name, *pattern)) return name;
    return std::nullopt;
}

ModelPick model_lookup_filter(const CustomModel& model) {
    const std::string& name = model.is_preset ? model.model_name : model.config_name;
    // A name can end in only one of the three suffixes, so the order of the tries does not affect
    // the result. The std::get below relies on these picks holding a pattern; on an index pick it
    // would throw.
    for (auto pick : {max_model_pick(), dev_model_pick(), v2_model_pick()}) {
        const auto& pattern = std::get<std::shared_ptr<const re2::RE2>>(pick.how);
        if (pattern && re2::RE2::PartialMatch(name, *pattern)) return pick;
    }
    // The default pick, index 0: a name with none of the suffixes leads to the first variant.
    return ModelPick{};
}

// Joins the entries of five maps. The model detail and the display settings are required and their
// absence ends the lookup; the extra settings, the source and the user's application switches are
// optional and are passed on as absent.
std::optional<CustomModel> build_model_config(const ModelManager& manager, const chat::AgentContext& context,
                                              RawChatFunction function, const std::string& config_name,
                                              const std::string& model_name, bool exact) {
    const auto& maps = manager.maps;
    auto prompt_key = model_prompt_config_key(context, function, config_name, model_name, exact);
    const auto* detail = find_in(maps.prompt_configs, prompt_key);
    auto config_key = model_config_key(context, function, config_name, exact);
    const auto* display = find_in(maps.config_entries, config_key);
    if (!detail || !display) return std::nullopt;
    const auto* settings = find_in(maps.model_details, prompt_key);
    // The number kept in config_limits is what goes out as the configuration source.
    const auto* source = find_in(maps.config_limits, config_key);
    const auto* application = find_in(maps.user_entries, model_user_key(context));
    std::optional<std::int32_t> config_source;
    if (source) config_source = static_cast<std::int32_t>(*source);
    return custom_model_from_catalogue_entry(
        config_name, *detail, *display, settings ? std::optional<ModelExtraConfig>(*settings) : std::nullopt,
        application ? std::optional<ApplicationConfig>(*application) : std::nullopt, config_source);
}

// Fails at the first missing step: no model list for the configuration, no name chosen by the
// pick, or no complete entry for the chosen model.
std::optional<CustomModel> get_model_config_by_name(const ModelManager& manager, const chat::AgentContext& context,
                                                    RawChatFunction function, const std::string& config_name,
                                                    const ModelPick& pick, bool exact) {
    const auto* models = find_in(manager.maps.config_models, model_config_key(context, function, config_name, exact));
    if (!models) return std::nullopt;
    auto model_name = pick_model_name(pick, *models);
    if (!model_name) return std::nullopt;
    return build_model_config(manager, context, function, config_name, *model_name, exact);
}

// Uses exact keys throughout, so entries stored with `exact` false are not considered here.
std::optional<CustomModel> get_model_config_by_kind(const ModelManager& manager, const chat::AgentContext& context,
                                                    RawChatFunction function, ModelUsage usage,
                                                    const std::optional<ModelPick>& pick) {
    const auto* names = find_in(manager.maps.usage_configs, model_usage_key(context, function, usage, true));
    if (!names || names->empty()) return std::nullopt;
    // merge appends to ordinary usage lists, so the front is the name that was added first; for
    // the default usage it is the latest name, the only one kept.
    const std::string& config_name = names->front();
    const auto* models = find_in(manager.maps.config_models, model_config_key(context, function, config_name, true));
    if (!models) return std::nullopt;
    // Without a pick the first model of the configuration is taken.
    auto model_name = pick_model_name(pick.value_or(ModelPick{}), *models);
    if (!model_name) return std::nullopt;
    return build_model_config(manager, context, function, config_name, *model_name, true);
}

std::uint8_t access_type_of(const chat::AgentContext& context) {
    return static_cast<std::uint8_t>(context.request_client_type);
}

// Answers nothing at the first unmet condition: a function outside the list below, no selected
// configuration, or a selection that config_entries does not hold for this user, environment and
// function.
std::optional<DetailParamRequest> build_detail_param_request(const ModelManager& manager,
                                                             const chat::AgentContext& context,
                                                             RawChatFunction function) {
    switch (function) {
        case RawChatFunction::chat:
        case RawChatFunction::builder:
        case RawChatFunction::inline_chat:
        case RawChatFunction::ui_builder_v2:
        case RawChatFunction::vond_coder:
        case RawChatFunction::chat_v3:
        case RawChatFunction::builder_v3: break;
        default: return std::nullopt;
    }
    if (!manager.current_config_name) return std::nullopt;
    // The display settings are needed for the custom-model flag of the request, so a selected name
    // alone is not enough.
    const auto* display =
        find_in(manager.maps.config_entries, model_config_key(context, function, *manager.current_config_name, true));
    if (!display) return std::nullopt;
    DetailParamRequest request;
    request.function = raw_chat_function_to_string(function);
    request.need_prompt = true;
    request.poly_prompt = true;
    request.current_config_info = CurrentConfigInfo{*manager.current_config_name, display->is_custom_model.value_or(false)};
    request.mode_type = manager.mode_type;
    if (manager.agent_type) request.agent_type = std::string(agent_v3::agent_type_as_str(*manager.agent_type));
    // The two test fields are filled only when the context carries evaluation traffic control;
    // otherwise they keep their defaults.
    if (context.evaluation_traffic_control) {
        request.ab_force_vids = context.evaluation_traffic_control->ab_force_vids;
        request.ab_autotest_advanced_mode = context.evaluation_traffic_control->ab_autotest_advanced_mode;
    }
    request.access_type = access_type_of(context);
    return request;
}

// The context is taken by value because the coroutine may suspend while waiting for the lock, and
// a reference could outlive the caller's object. The manager is held by reference and must outlive
// the call.
boost::asio::awaitable<std::expected<ApplicationConfig, ModelManagerError>> get_user_model_entry(
    SharedModelManager& manager, chat::AgentContext context) {
    auto state = co_await manager.read();
    const auto* entry = find_in(state->maps.user_entries, model_user_key(context));
    if (!entry)
        co_return std::unexpected(ModelManagerError{ModelManagerError::Kind::ApplicationConfigNotSet, "not set"});
    // The entry is copied into the result while `state` still holds the read lock; the pointer
    // itself must not leave this function.
    co_return *entry;
}

std::optional<std::vector<ModelConfigInfo>> get_scene_models(const ModelManager& manager,
                                                             const chat::AgentContext& context, AgentScene scene) {
    // The scene serves directly as the function part of the key.
    const auto* list = find_in(manager.maps.config_lists, model_function_key(context, scene));
    if (!list) return std::nullopt;
    return *list;
}

// False has two meanings, a missing list or a lock that was not free, so it does not prove that a
// list is absent.
bool scene_models_present(SharedModelManager& manager, const chat::AgentContext& context,
                          std::span<const AgentScene> scenes) {
    // One guard covers the whole loop, so the scenes are checked against the same state, with no
    // merge in between.
    auto state = manager.try_read();
    if (!state) return false;
    for (AgentScene scene : scenes)
        if (!find_in((*state)->maps.config_lists, model_function_key(context, scene))) return false;
    return true;
}

}  // namespace corvo::model

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::model::ModelMaps, ModelMaps);

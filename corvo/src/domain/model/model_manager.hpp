#pragma once
// The model manager: the catalogue of model configurations per user, environment and
// model-call function, in sixteen maps under five key shapes. The catalogue sync fills a fresh
// set of maps outside any lock and `merge` moves it in under the write lock; lookups run with the
// read lock held by their caller and answer copies, so the caller may keep using them after the
// lock is gone. A lookup that finds nothing answers absent; the caller decides what to do.

#include "corvo/base/async_rw_lock.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/model_extra_config.hpp"
#include "domain/records/model/model_manager_error.hpp"
#include "domain/records/model/raw_chat_function.hpp"
#include "domain/records/model/vond_templates.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace corvo::model {

// ---- keys: every key begins with the user id and the environment of the request ----

// The user id as it is, and the request's environment name, or "*" when it has none (an empty
// name stays empty).
struct ModelUserKey {
    std::string user;
    std::string environment;
    bool operator==(const ModelUserKey&) const = default;
};

struct ModelFunctionKey {
    std::string user;
    std::string environment;
    RawChatFunction function = RawChatFunction::unknown;
    bool operator==(const ModelFunctionKey&) const = default;
};

// `exact` is true for the catalogue's own configurations and models and false for the user's
// custom ones.
struct ModelConfigKey {
    std::string user;
    std::string environment;
    RawChatFunction function = RawChatFunction::unknown;
    std::string config_name;
    bool exact = true;
    bool operator==(const ModelConfigKey&) const = default;
};

struct ModelUsageKey {
    std::string user;
    std::string environment;
    RawChatFunction function = RawChatFunction::unknown;
    ModelUsage usage = ModelUsage::unknown;
    bool exact = true;
    bool operator==(const ModelUsageKey&) const = default;
};

struct ModelPromptConfigKey {
    std::string user;
    std::string environment;
    RawChatFunction function = RawChatFunction::unknown;
    std::string config_name;
    std::string model_name;
    bool exact = true;
    bool operator==(const ModelPromptConfigKey&) const = default;
};

struct ModelKeyHash {
    std::size_t operator()(const ModelUserKey& k) const;
    std::size_t operator()(const ModelFunctionKey& k) const;
    std::size_t operator()(const ModelConfigKey& k) const;
    std::size_t operator()(const ModelUsageKey& k) const;
    std::size_t operator()(const ModelPromptConfigKey& k) const;
};

ModelUserKey model_user_key(const chat::AgentContext& context);
ModelFunctionKey model_function_key(const chat::AgentContext& context, RawChatFunction function);
ModelConfigKey model_config_key(const chat::AgentContext& context, RawChatFunction function,
                                std::string config_name, bool exact);
ModelUsageKey model_usage_key(const chat::AgentContext& context, RawChatFunction function, ModelUsage usage,
                              bool exact);
ModelPromptConfigKey model_prompt_config_key(const chat::AgentContext& context, RawChatFunction function,
                                             std::string config_name, std::string model_name, bool exact);

// ---- prompt material per model (written by the per-model prompt assembly) ----

// Part code to text, and scene code to such a map.
using PromptTemplateMap = std::map<std::uint8_t, std::string>;
using PromptTemplateSets = std::map<std::uint8_t, PromptTemplateMap>;

// One tool's description for the model: its text, the optional loading-group text and the
// optional JSON form of its parameters.
struct ToolPromptEntry {
    std::string description;
    std::optional<std::string> defer_loading_group_name;
    std::optional<boost::json::value> params;
    bool operator==(const ToolPromptEntry&) const = default;
};
using ToolDescriptions = std::map<std::uint8_t, ToolPromptEntry>;

// The response schema of an agent, as the JSON form of its YAML document; by agent code.
using SceneEntries = std::map<std::uint8_t, boost::json::value>;

// The agents of the vond coder: 0 master_agent, 1 search_agent, 2 compact_prompt, 3 custom_sub_agent.
struct VondCoderAgentPrompt {
    std::string system;
    std::vector<std::string> user;
    std::optional<boost::json::value> sub_agent_tool_prompt_info;
    std::optional<std::string> sub_agent_result;
    bool operator==(const VondCoderAgentPrompt&) const = default;
};
struct VondCoderPrompts {
    std::map<std::uint8_t, VondCoderAgentPrompt> agents;
    std::map<std::string, std::string> templates;  // template key to text
    bool operator==(const VondCoderPrompts&) const = default;
};

// The agents of the vond builder: 0 master_agent, 1 search_agent, 2 document_agent,
// 3 project_preparation_agent, 4 web_development_agent, 5 compact_prompt.
struct VondBuilderPrompts {
    std::map<std::uint8_t, VondBuilderAgentPrompt> agents;
    std::map<std::string, std::string> templates;
    bool operator==(const VondBuilderPrompts&) const = default;
};

struct CustomAgentGenerationPrompt {
    std::string system;
    std::vector<std::string> user;
    bool operator==(const CustomAgentGenerationPrompt&) const = default;
};

struct FastApplyPrompt {
    std::string system;
    std::string user;
    bool operator==(const FastApplyPrompt&) const = default;
};

// ---- the sixteen maps ----

template <class K, class V>
using ModelMap = std::unordered_map<K, V, ModelKeyHash>;

struct ModelMaps {
    ModelMap<ModelUserKey, ApplicationConfig> user_entries;
    ModelMap<ModelPromptConfigKey, ModelDetailInfo> prompt_configs;
    ModelMap<ModelPromptConfigKey, PromptTemplateSets> prompt_template_sets;
    ModelMap<ModelConfigKey, ConfigExtraConfig> model_flags;
    ModelMap<ModelConfigKey, ModelDisplayConfig> config_entries;
    ModelMap<ModelPromptConfigKey, ModelExtraConfig> model_details;
    ModelMap<ModelConfigKey, std::vector<std::string>> config_models;
    ModelMap<ModelUsageKey, std::vector<std::string>> usage_configs;
    ModelMap<ModelFunctionKey, std::vector<ModelConfigInfo>> config_lists;
    ModelMap<ModelPromptConfigKey, ToolDescriptions> tool_descriptions;
    ModelMap<ModelPromptConfigKey, SceneEntries> scene_entries;
    ModelMap<ModelPromptConfigKey, VondCoderPrompts> prompt_templates;
    ModelMap<ModelPromptConfigKey, VondBuilderPrompts> prompt_templates_builder;
    ModelMap<ModelConfigKey, std::uint32_t> config_limits;
    ModelMap<ModelPromptConfigKey, CustomAgentGenerationPrompt> model_extras_a;
    ModelMap<ModelPromptConfigKey, FastApplyPrompt> model_extras_b;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(ModelMaps);
};

// An empty set, for the catalogue sync to fill before `merge`.
ModelMaps new_model_maps();

struct ModelManager {
    ModelMaps maps;
    // The user's current selection, sent with catalogue requests; absent until it is set.
    std::optional<std::string> current_config_name;
    std::optional<ModelSmartSelectionMode> mode_type;
    std::optional<agent_v3::AgentType> agent_type;

    // Moves every entry of `incoming` in: an entry replaces the one under the same key (a list
    // is replaced whole), except the usage lists, which take the names one by one (the "default"
    // usage keeps only the latest name, the others append names they lack). Nothing is removed.
    void merge(ModelMaps incoming);
};

// The one of the process is made by start-up and handed to the components that read or merge it.
using SharedModelManager = base::AsyncRwLock<ModelManager>;

// ---- picks ----

// How a model is chosen from a list of names: the first name a pattern matches, or the name at an
// index. The default pick is index 0.
struct ModelPick {
    std::variant<std::size_t, std::shared_ptr<const re2::RE2>> how = std::size_t{0};
};
// The three process-wide patterns: a name ending in "__v2", "__dev" or "__max".
ModelPick v2_model_pick();
ModelPick dev_model_pick();
ModelPick max_model_pick();
// A pick by a pattern of the caller's.
ModelPick pattern_model_pick(std::string_view pattern);

std::optional<std::string> pick_model_name(const ModelPick& pick, std::span<const std::string> names);

// The pick that finds, among the variants of a configuration, the variant of the same kind as
// `model`: the max, dev or v2 pattern that its name (the model name of a preset, else the
// configuration name) matches, else the first variant.
ModelPick model_lookup_filter(const CustomModel& model);

// ---- lookups (the caller holds the read lock) ----

std::optional<CustomModel> build_model_config(const ModelManager& manager, const chat::AgentContext& context,
                                              RawChatFunction function, const std::string& config_name,
                                              const std::string& model_name, bool exact);
std::optional<CustomModel> get_model_config_by_name(const ModelManager& manager, const chat::AgentContext& context,
                                                    RawChatFunction function, const std::string& config_name,
                                                    const ModelPick& pick, bool exact);
std::optional<CustomModel> get_model_config_by_kind(const ModelManager& manager, const chat::AgentContext& context,
                                                    RawChatFunction function, ModelUsage usage,
                                                    const std::optional<ModelPick>& pick = std::nullopt);
// The request for the function's current configuration; only for chat, builder, inline_chat,
// ui_builder_v2, vond_coder, chat_v3 and builder_v3, and only once a configuration is selected.
std::optional<DetailParamRequest> build_detail_param_request(const ModelManager& manager,
                                                             const chat::AgentContext& context,
                                                             RawChatFunction function);

// A copy of the user's application switches; takes the read lock itself.
boost::asio::awaitable<std::expected<ApplicationConfig, ModelManagerError>> get_user_model_entry(
    SharedModelManager& manager, chat::AgentContext context);

// A copy of the function's configuration list for the request's user and environment (an empty
// list stays empty), or nothing when none is kept.
std::optional<std::vector<ModelConfigInfo>> get_scene_models(const ModelManager& manager,
                                                             const chat::AgentContext& context, AgentScene scene);

// Whether a list is kept for every one of `scenes` (true for no scenes), checked in order up to
// the first scene without one. Never waits for the lock: false while a writer holds it.
bool scene_models_present(SharedModelManager& manager, const chat::AgentContext& context,
                          std::span<const AgentScene> scenes);

// The access type a request sends: the number of its client type.
std::uint8_t access_type_of(const chat::AgentContext& context);

}  // namespace corvo::model

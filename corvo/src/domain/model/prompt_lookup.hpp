#pragma once
// Reading the prompt material the model catalogue brings per model: template tables by template
// key, tool prompts by tool, template sets by scene. Every lookup is for one configuration and one
// model of one function; for user-configured models (exact flag off) most fall back to the entry
// of the placeholder model the catalogue provides. A miss is nothing, never an error: the caller
// then uses its built-in text.
//
// The lookups read the model manager through `ModelPromptMaps`, which the caller holds read-locked
// for the call; they copy what they return.

#include "domain/chat/agent_context.hpp"
#include "domain/model/model_catalogue_records.hpp"
#include "domain/model/raw_chat_function.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvo::model {

inline constexpr std::string_view placeholder_config_name = "custom_model_placeholder";
inline constexpr std::string_view placeholder_model_name = "custom_model_placeholder__dev";
// The scene whose template set the history summary uses.
inline constexpr std::uint8_t summary_scene_code = 6;

// A model's template table by template key (the vond coder's and the vond builder's).
using PromptTemplateTable = std::unordered_map<std::string, std::string>;
// One scene's templates by part code, and a model's scenes by scene code.
using PromptPartTemplates = std::unordered_map<std::uint8_t, std::string>;
using PromptTemplateSets = std::unordered_map<std::uint8_t, PromptPartTemplates>;

// A tool's prompt entry as the catalogue sync reads it from the tool's YAML: its text, an optional
// text and a further record. Copied out whole.
struct ToolPromptEntry {
    std::string prompt;
    std::optional<std::string> example;
    boost::json::value schema;
    friend bool operator==(const ToolPromptEntry&, const ToolPromptEntry&) = default;
};
using ToolPromptTable = std::unordered_map<std::uint8_t, ToolPromptEntry>;

// The parts of a per-model key (its user and environment come from the context).
struct ModelPromptRef {
    const chat::AgentContext& context;
    RawChatFunction function;
    std::string_view config_name;
    std::string_view model_name;
    bool exact;
};

// The parts of a per-configuration key.
struct ModelConfigRef {
    const chat::AgentContext& context;
    RawChatFunction function;
    std::string_view config_name;
    bool exact;
};

// What the lookups read of the model manager's maps; pointers stay valid while the caller holds
// the manager's read lock.
class ModelPromptMaps {
public:
    virtual ~ModelPromptMaps() = default;
    virtual const PromptTemplateTable* prompt_templates(const ModelPromptRef& key) const = 0;
    virtual const PromptTemplateTable* prompt_templates_builder(const ModelPromptRef& key) const = 0;
    virtual const ToolPromptTable* tool_descriptions(const ModelPromptRef& key) const = 0;
    virtual const PromptTemplateSets* prompt_template_sets(const ModelPromptRef& key) const = 0;
    // The `model_name` of the model's `ModelDetailInfo`, when the catalogue has one.
    virtual std::optional<std::string> prompt_config_model_name(const ModelPromptRef& key) const = 0;
    // Whether the configuration has its display record.
    virtual bool has_config_entry(const ModelConfigRef& key) const = 0;
    // The configuration's model names, in catalogue order.
    virtual const std::vector<std::string>* config_models(const ModelConfigRef& key) const = 0;
    // The names of the configurations that serve the usage, exact flag set.
    virtual const std::vector<std::string>* usage_configs(const chat::AgentContext& context, RawChatFunction function,
                                                          ModelUsage usage) const = 0;
};

// The template under `template_key` in the model's vond coder table (function vond_coder when none
// is given); without it, and with the exact flag off, the placeholder model's.
std::optional<std::string> get_prompt_template_for_model(const ModelPromptMaps& maps, const chat::AgentContext& context,
                                                         std::optional<RawChatFunction> function,
                                                         std::string_view config_name, std::string_view model_name,
                                                         std::string template_key, bool exact);

// The same over the vond builder tables (function vond_builder when none is given).
std::optional<std::string> get_builder_prompt_template_for_model(const ModelPromptMaps& maps,
                                                                 const chat::AgentContext& context,
                                                                 std::optional<RawChatFunction> function,
                                                                 std::string_view config_name,
                                                                 std::string_view model_name,
                                                                 std::string template_key, bool exact);

// The tool's prompt entry from the model's tool table; the placeholder model's table only when the
// model has none (and the exact flag is off), never for a tool the model's table lacks.
std::optional<ToolPromptEntry> get_tool_prompt_for_model(const ModelPromptMaps& maps, const chat::AgentContext& context,
                                                         RawChatFunction function, std::string_view config_name,
                                                         std::string_view model_name, std::uint8_t tool_code,
                                                         bool exact);

// The summary scene's templates of the function's "summary" model (its first configuration, the
// first of its models whose name ends in "__v2"); nothing when any step finds nothing, or when
// DISABLE_QUELLON_PROMPT is on (logged).
std::optional<PromptPartTemplates> get_summary_prompt_templates(const ModelPromptMaps& maps,
                                                                const chat::AgentContext& context,
                                                                RawChatFunction function);

// The code apply service's fix prompt: the built-in text, read once.
const std::string& fast_apply_fix_prompt();

}  // namespace corvo::model

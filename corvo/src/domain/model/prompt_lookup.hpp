#pragma once
// Reading the prompt material the model catalogue brings per model: template tables by template
// key, tool prompts by tool, template sets by scene. Every lookup is for one configuration and one
// model of one function; for user-configured models (exact flag off) most fall back to the entry
// of the placeholder model the catalogue provides. A miss is nothing, never an error: the caller
// then uses its built-in text.
//
// The lookups read the model manager, which the caller holds read-locked for the call; they copy
// what they return.

#include "domain/records/chat/agent_context.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/model/raw_chat_function.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::model {

inline constexpr std::string_view placeholder_config_name = "custom_model_placeholder";
inline constexpr std::string_view placeholder_model_name = "custom_model_placeholder__dev";
// The scene whose template set the history summary uses.
inline constexpr std::uint8_t summary_scene_code = 6;

// The template under `template_key` in the model's vond coder table (function vond_coder when none
// is given); without it, and with the exact flag off, the placeholder model's.
std::optional<std::string> get_prompt_template_for_model(const ModelManager& manager, const chat::AgentContext& context,
                                                         std::optional<RawChatFunction> function,
                                                         std::string_view config_name, std::string_view model_name,
                                                         std::string template_key, bool exact);

// The same over the vond builder tables (function vond_builder when none is given).
std::optional<std::string> get_builder_prompt_template_for_model(const ModelManager& manager,
                                                                 const chat::AgentContext& context,
                                                                 std::optional<RawChatFunction> function,
                                                                 std::string_view config_name,
                                                                 std::string_view model_name,
                                                                 std::string template_key, bool exact);

// The model's own templates for one vond coder agent kind (prompt kind, 0 to 3) from its vond coder
// table (function vond_coder when none is given); without them, and with the exact flag off, the
// placeholder model's.
std::optional<VondCoderAgentPrompt> get_agent_prompt_config_for_model(const ModelManager& manager,
                                                                      const chat::AgentContext& context,
                                                                      std::optional<RawChatFunction> function,
                                                                      std::string_view config_name,
                                                                      std::string_view model_name,
                                                                      std::uint8_t prompt_kind, bool exact);

// The same over the vond builder tables, for a vond builder prompt type (0 to 5; function
// vond_builder when none is given), with the same placeholder retry.
std::optional<VondBuilderAgentPrompt> get_builder_agent_prompt_config_for_model(const ModelManager& manager,
                                                                              const chat::AgentContext& context,
                                                                              std::optional<RawChatFunction> function,
                                                                              std::string_view config_name,
                                                                              std::string_view model_name,
                                                                              std::uint8_t prompt_type, bool exact);

// The server's prompt record of one agent kind (agent type code) for the model, as the JSON form of
// its document ("description", "params", "response"); only under the model's own key.
std::optional<boost::json::value> get_agent_prompt_info_for_model(const ModelManager& manager,
                                                                  const chat::AgentContext& context,
                                                                  RawChatFunction function,
                                                                  std::string_view config_name,
                                                                  std::string_view model_name,
                                                                  std::uint8_t agent_code, bool exact);

// The tool's prompt entry from the model's tool table; the placeholder model's table only when the
// model has none (and the exact flag is off), never for a tool the model's table lacks.
std::optional<ToolPromptEntry> get_tool_prompt_for_model(const ModelManager& manager, const chat::AgentContext& context,
                                                         RawChatFunction function, std::string_view config_name,
                                                         std::string_view model_name, std::uint8_t tool_code,
                                                         bool exact);

// The summary scene's templates of the function's "summary" model (its first configuration, the
// first of its models whose name ends in "__v2"); nothing when any step finds nothing, or when
// DISABLE_QUELLON_PROMPT is on (logged).
std::optional<PromptTemplateMap> get_summary_prompt_templates(const ModelManager& manager,
                                                                const chat::AgentContext& context,
                                                                RawChatFunction function);

// The code apply service's fix prompt: the built-in text, read once.
const std::string& fast_apply_fix_prompt();

}  // namespace corvo::model

#pragma once
// The prompt material of one catalogue model: the templates its `prompt_config_list` names are
// taken from the sync's prompt stash, sorted by kind and scene, and stored in the fresh map set
// under the model's key. A template that cannot be used is logged and skipped; nothing here fails
// the sync.

#include "domain/records/chat/agent_context.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/prompt_renderer.hpp"
#include "domain/model/prompt_stash.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvo::model {

// Part codes of a template map.
namespace prompt_part {
inline constexpr std::uint8_t system = 0;
inline constexpr std::uint8_t system_ext = 1;
inline constexpr std::uint8_t custom_agent_system = 2;
inline constexpr std::uint8_t custom_agent_system_ext = 3;
inline constexpr std::uint8_t history = 4;
inline constexpr std::uint8_t snippet = 5;
inline constexpr std::uint8_t browser_selection_snippet = 6;
inline constexpr std::uint8_t document_snippet = 7;
inline constexpr std::uint8_t user_input = 8;
inline constexpr std::uint8_t user_input_str = 10;
inline constexpr std::uint8_t rules = 11;
inline constexpr std::uint8_t relevant_contexts_workspace = 12;
inline constexpr std::uint8_t relevant_contexts_current_file = 13;
inline constexpr std::uint8_t relevant_context_documents = 15;
inline constexpr std::uint8_t relevant_contexts = 17;
inline constexpr std::uint8_t history_user_input = 18;
inline constexpr std::uint8_t assistant_response = 21;
inline constexpr std::uint8_t assistant_response_extra_code_change = 22;
inline constexpr std::uint8_t available_instructions = 23;
inline constexpr std::uint8_t custom_user_rules = 24;
inline constexpr std::uint8_t web_reference = 25;
inline constexpr std::uint8_t relevant_web_search_contents = 26;
inline constexpr std::uint8_t modified_file_changes = 27;
inline constexpr std::uint8_t user_files_changes = 28;
inline constexpr std::uint8_t response = 29;
inline constexpr std::uint8_t toolcall_result = 30;
inline constexpr std::uint8_t final_input = 31;
inline constexpr std::uint8_t response_yaml = 32;
inline constexpr std::uint8_t log_message_snippet = 33;
inline constexpr std::uint8_t environment_contexts = 34;
inline constexpr std::uint8_t lint_error_mention_snippet = 35;
}  // namespace prompt_part

// The scenes every model's template sets start with, empty, in this order.
inline constexpr std::uint8_t initial_prompt_scenes[] = {0, 1, 3, 6, 2, 9, 12, 11, 10, 8, 18};

// The one-byte code of a tool name; 36 for a text that names no tool.
std::uint8_t tool_name_code(std::string_view name);


// The built-in prompt of the agent generation: the base prompt and the user-input template cut at
// each "\n---\n", looked up and cut once per process and shared read-only afterwards.
const CustomAgentGenerationPrompt& custom_agent_generation_prompt();

// What the pieces of the stash's templates read as, kept for one sync: a template is named by many
// models, and its pieces read the same for each.
struct PromptAssemblyCache {
    std::unordered_map<const void*, std::expected<PromptRenderer, std::string>> renderers;
    std::unordered_map<const void*, std::optional<ToolPromptEntry>> tools[2];  // by "keep the raw text"
    std::unordered_map<const void*, std::expected<boost::json::value, std::string>> documents[2];  // by "render first"
    std::unordered_map<const void*, std::expected<std::vector<std::pair<std::string, std::string>>, std::string>> misc;
};

// Fills the model's working set from the stash, stores it in `maps` under the model's key and
// returns the templates that were applied, in order.
std::vector<ModelPromptConfig> assemble_model_prompts(ModelMaps& maps, const PromptStash& stash,
                                                      const chat::AgentContext& context, RawChatFunction function,
                                                      const std::string& config_name, const std::string& model_name,
                                                      bool exact, std::span<const ModelPromptConfig> prompt_configs,
                                                      PromptAssemblyCache* cache = nullptr);

}  // namespace corvo::model

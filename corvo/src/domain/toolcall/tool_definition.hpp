#pragma once
// How a tool of the snake_case family (and most PascalCase and browser tools) is described to the
// model: its definition, built from its name and the built-in tool prompt under its key, and the
// per-model tool prompt that replaces the built-in one when the model configuration has one.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/records/toolcall/toolcall_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::toolcall {

struct ToolDefinition {
    std::string name;
    std::string description;
    std::string result_template;
    std::optional<std::string> defer_loading_group_name;
    boost::json::value parameters;
    std::string further_text_a;
    std::string further_text_b;
    bool extra_flag = false;  // never offered to the model nor rendered
    bool non_mutating = true;
    std::uint8_t category = 0;
    ToolName tool = ToolName::unknown;
};

struct ToolPrompt {
    std::string description;
    boost::json::value params;
    std::optional<std::string> defer_loading_group_name;
};

// Reads a rendered tool prompt text: YAML with a required `description`, optional `params` (any
// value, as JSON) and `defer_loading_group_name`; a repeated key fails.
std::expected<ToolPrompt, std::string> parse_tool_prompt(std::string_view text);

// The built-in prompt under `key` (rendered with system_type "macos", the raw text when that
// fails), read as above. A missing or unreadable prompt is a defect of the built-in data: logged,
// and the caller's turn ends with a system error.
std::expected<ToolPrompt, ToolcallError> builtin_tool_prompt(std::string_view key);

// An empty key gives an empty description and parameters {}; category 9 is stored as 8.
std::expected<ToolDefinition, ToolcallError> new_tool_definition(ToolName tool, std::string_view prompt_key,
                                                                 bool non_mutating, std::uint8_t category);

// The constructor values of each tool: its prompt key ("toolcall_..."), non-mutating flag and
// category, and the name and result template the constructor sets. Nothing for the tools that
// have no definition of this kind (view_file, edit_file_search_replace, search_by_keyword,
// browser_lock, browser_unlock).
struct ToolDefinitionSpec {
    std::string prompt_key;
    bool non_mutating = true;
    std::uint8_t category = 0;  // as passed; 9 is stored as 8
    std::optional<std::string> name;
    std::string result_template;
    bool extra_flag = false;
};
std::optional<ToolDefinitionSpec> tool_definition_spec(ToolName tool);
// For the six tools that also have a definition under another name (edit_product_document_update,
// edit_product_document_update_fc, edit_product_document_fast_apply, write_to_product_document,
// Edit, ExitPlanMode): that name and its template.
std::optional<std::pair<std::string, std::string>> alternate_definition_name(ToolName tool);

// The definition a tool's constructor builds.
std::expected<ToolDefinition, ToolcallError> build_tool_definition(ToolName tool, bool alternate = false);

// Which entry of the model configuration's prompt tables a turn reads.
struct ToolPromptSelection {
    std::string prompt_config;
    bool exact = false;
};

// What the tool-list builders read of the model configuration, valid while it lives: the model
// configuration's read lock is held for as long.
class ModelConfigView {
public:
    virtual ~ModelConfigView() = default;
    virtual std::optional<ToolPrompt> tool_prompt(const model::CustomModel& model, const ToolPromptSelection& selection,
                                                  ToolName tool) const = 0;
    // The per-model flag of the model's configuration record (function kind 2); nothing without one.
    virtual std::optional<bool> model_flag(const chat::AgentContext& context, std::string_view model_name,
                                           bool fallback) const = 0;
};

class ModelConfigReader {
public:
    virtual ~ModelConfigReader() = default;
    virtual boost::asio::awaitable<std::shared_ptr<const ModelConfigView>> read() = 0;
};

// The reader used when none is given. The model catalogue holds no per-model tool prompts or flags
// yet, so there is nothing to read and its views answer nothing.
std::shared_ptr<ModelConfigReader> default_model_config_reader();

// The per-model prompt when the view has one, else the definition's own (logged at warn).
ToolPrompt get_tool_prompt(const ToolDefinition& definition, const model::CustomModel& model,
                           const ToolPromptSelection& selection, const ModelConfigView* view);

}  // namespace corvo::toolcall

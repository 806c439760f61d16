#pragma once
// The plan side's prompt rendering: the tool texts of a turn, the response schema, and one part of
// the prompt (the system sections or the user sections) rendered by the agent renderer from the
// filled plan prompt variables.

#include "domain/model/model_manager.hpp"
#include "domain/plan/prompt_render/plan_prompt_variables.hpp"
#include "domain/prompt/base_sections.hpp"
#include "domain/prompt/render_input.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/raw_chat_function.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan::prompt_render {

// The accepted section sets without a custom render configuration: the system part and the user
// part, and the pair used when the user message is simplified (response and rules move to the
// system part).
prompt::PromptSectionRenderOptions system_sections();             // system, session_context
prompt::PromptSectionRenderOptions user_sections();               // all but system and session_context
prompt::PromptSectionRenderOptions simplified_system_sections();  // system, response, rules, session_context
prompt::PromptSectionRenderOptions simplified_user_sections();    // relevant_contexts, user_input, history, final_input

bool same_options(const prompt::PromptSectionRenderOptions& a, const prompt::PromptSectionRenderOptions& b);
// "PromptSectionRenderOptions { system: true, relevant_contexts: false, ... }".
std::string debug_form(const prompt::PromptSectionRenderOptions& options);

// The model function a remote prompt configuration of the agent type is keyed by.
model::RawChatFunction model_function_for_agent(agent_v3::AgentType type);

struct ToolTexts {
    std::string tool_list;
    std::string available_tool_names;
};

struct PromptTool {
    std::string name;
    std::string description;
    boost::json::value params;
};
// Each tool as "<tool>\n" + {"description","name","params"} compact + "\n</tool>", blocks joined by
// a blank line; the names as "  - name" lines.
ToolTexts format_tool_for_prompt(const std::vector<PromptTool>& tools);
// The descriptions joined by a blank line, and the "  - name" lines.
ToolTexts build_tool_texts(const std::vector<std::pair<std::string, std::string>>& names_and_descriptions);

// The built-in response schema: the stored YAML document as compact JSON, built once.
const std::string& default_response_schema();
// Tools that must not run beside others, in order (write_to_file is added when the schema is
// rendered).
const std::vector<std::string>& not_allowed_concurrently_tools();

struct ResponseSchemaInputs {
    std::string finish_tool_name;
    std::string agent_name;
    std::string locale;
    // The wire names of the not-allowed-concurrently tools, write_to_file last.
    std::vector<std::string> not_allow_concurrent_tools;
};
// Two passes: the schema template with the agent's values, then its output with the tool list.
std::expected<std::string, std::string> render_response_schema(std::string_view schema_template,
                                                                const ResponseSchemaInputs& inputs);

// The filled variables in the renderer's input form: the map, the render context and the user's
// text (the first text part).
prompt::RenderInput convert_prompt_variables(const PlanPromptVariables& variables);

struct RenderedSystemBlock {
    std::string id;
    std::string text;
};

struct RenderedPlanPrompt {
    std::vector<RenderedSystemBlock> system_blocks;
    std::vector<prompt::Message> messages;  // every rendered message in order, system ones included
    boost::json::object token_usage;
    boost::json::value render_input;
};

struct RenderWithOptionsRequest {
    chat::AgentContext agent_context;
    model::CustomModel model;
    PlanPromptContext context;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    // Written into the model copy the renderer reads as its prompt token limit.
    std::optional<std::int32_t> prompt_token_limit;
    prompt::PromptSectionRenderOptions options;
    // With one, any section set renders.
    bool custom_render_config = false;
};

// "[PlanPromptRenderServiceImpl] wrong render options ..." for another section set without a
// custom configuration; a user set without its final input is accepted. The system part's blocks become "init_system_block_0", "_1", ...
boost::asio::awaitable<std::expected<RenderedPlanPrompt, std::string>> render_with_options(
    model::SharedModelManager* manager, RenderWithOptionsRequest request);

}  // namespace corvo::plan::prompt_render

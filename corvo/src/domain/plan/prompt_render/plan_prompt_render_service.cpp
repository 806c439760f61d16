/*
 * Supplies the building blocks of plan prompt rendering: the section sets a render may ask for,
 * the tool and response schema texts, and the render of a chosen set through the agent renderer.
 * `render_with_options` checks the requested sections, fills the variables, looks up templates if
 * it has a model manager, renders, and numbers the system messages as blocks. The section sets
 * decide both which requests are accepted and how the blocks are named, so a change to one affects
 * both.
 */
#include "domain/plan/prompt_render/plan_prompt_render_service.hpp"

#include "domain/model/auto_mode.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/prompt/agent_render.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"
#include "infrastructure/yaml/yaml_reader.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/serialize.hpp>

namespace corvo::plan::prompt_render {

namespace {

using Options = prompt::PromptSectionRenderOptions;

// Clears the flags by position, so the sets below do not depend on the struct's own defaults.
Options none_set() { return Options{false, false, false, false, false, false, false, false}; }

}  // namespace

// This exact set also makes `render_with_options` give its blocks the "init_" ids.
Options system_sections() {
    Options o = none_set();
    o.system = o.session_context = true;
    return o;
}

// Complements `system_sections`: between them the two sets cover all eight sections, with none in
// both.
Options user_sections() {
    Options o = none_set();
    o.relevant_contexts = o.user_input = o.history = o.response = o.final_input = o.rules = true;
    return o;
}

// The simplified pair splits the same eight sections differently: `response` and `rules` move from
// the user part to the system part. Moving a section in one set of the pair calls for the opposite
// change in the other.
Options simplified_system_sections() {
    Options o = system_sections();
    o.response = o.rules = true;
    return o;
}

Options simplified_user_sections() {
    Options o = none_set();
    o.relevant_contexts = o.user_input = o.history = o.final_input = true;
    return o;
}

// Compares flag by flag. A flag added to the struct must be added here too, or two sets that
// differ only in it would count as equal.
bool same_options(const Options& a, const Options& b) {
    return a.system == b.system && a.relevant_contexts == b.relevant_contexts && a.user_input == b.user_input &&
           a.history == b.history && a.response == b.response && a.final_input == b.final_input &&
           a.rules == b.rules && a.session_context == b.session_context;
}

std::string debug_form(const Options& o) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    return std::string("PromptSectionRenderOptions { system: ") + flag(o.system) +
           ", relevant_contexts: " + flag(o.relevant_contexts) + ", user_input: " + flag(o.user_input) +
           ", history: " + flag(o.history) + ", response: " + flag(o.response) +
           ", final_input: " + flag(o.final_input) + ", rules: " + flag(o.rules) +
           ", session_context: " + flag(o.session_context) + " }";
}

model::RawChatFunction model_function_for_agent(agent_v3::AgentType type) {
    return model::raw_chat_function_of_agent_type(type);
}

// Each tool becomes a JSON block with description, name and parameters between tool tags, with a
// blank line between blocks. The names go into a second text, one per line, so a tool "read" gives
// the line "  - read". Separators are written only before later entries, so no text ends in one,
// and an empty list gives two empty texts.
ToolTexts format_tool_for_prompt(const std::vector<PromptTool>& tools) {
    ToolTexts out;
    for (const auto& tool : tools) {
        boost::json::object block;
        block["description"] = tool.description;
        block["name"] = tool.name;
        block["params"] = tool.params;
        if (!out.tool_list.empty()) out.tool_list += "\n\n";
        out.tool_list += "<tool>\n" + boost::json::serialize(block) + "\n</tool>";
        if (!out.available_tool_names.empty()) out.available_tool_names += "\n";
        out.available_tool_names += "  - " + tool.name;
    }
    return out;
}

// Unlike `format_tool_for_prompt`, puts each description into the list as it stands, without JSON
// or tags. The name appears only in the names text unless the description itself mentions it.
ToolTexts build_tool_texts(const std::vector<std::pair<std::string, std::string>>& names_and_descriptions) {
    ToolTexts out;
    for (const auto& [name, description] : names_and_descriptions) {
        if (!out.tool_list.empty()) out.tool_list += "\n\n";
        out.tool_list += description;
        if (!out.available_tool_names.empty()) out.available_tool_names += "\n";
        out.available_tool_names += "  - " + name;
    }
    return out;
}

// The schema is read and converted on the first call and then kept. A failure is kept as well: it
// is logged once, and later calls return the same empty text without trying again.
const std::string& default_response_schema() {
    static const std::string schema = [] {
        const std::string text = util::get_string("prompt_template_plan_v2_response_default");
        auto document = yaml::parse_document(text);
        if (!document) {
            CORVO_LOG_ERROR("[PlanPromptRenderServiceImpl] default response schema unreadable: {}",
                            document.error().message);
            return std::string();
        }
        return boost::json::serialize(yaml::to_json(**document));
    }();
    return schema;
}

// The entries are literal names, so `run_command` and `RunCommand` are separate entries.
const std::vector<std::string>& not_allowed_concurrently_tools() {
    static const std::vector<std::string> tools = {"run_command",   "RunCommand",         "delete_file",
                                                   "run_mcp",       "supabase_apply_migration", "ExitPlanMode",
                                                   "DeleteFile",    "AskUserQuestion",    "NotifyUser"};
    return tools;
}

// Renders in two passes: the text from the first is the template of the second, which sees the
// same values plus the joined tool names. A failure in either pass returns that pass's message.
std::expected<std::string, std::string> render_response_schema(std::string_view schema_template,
                                                                const ResponseSchemaInputs& inputs) {
    boost::json::object values;
    values["finish_tool_name"] = inputs.finish_tool_name;
    values["has_agent_prompt"] = true;
    values["agent_name"] = inputs.agent_name;
    values["locale"] = inputs.locale;
    // Passes a copy of `values`, because the second pass adds to the same object.
    auto first = util::render_prompt_template(schema_template, boost::json::value(values));
    if (!first) return std::unexpected(first.error().message);
    std::string tools;
    // Joins with a comma and a space, so two names read "run_command, DeleteFile"; an empty list
    // gives the empty text.
    for (const auto& name : inputs.not_allow_concurrent_tools) {
        if (!tools.empty()) tools += ", ";
        tools += name;
    }
    values["not_allow_concurrent_tools"] = tools;
    auto second = util::render_prompt_template(*first, boost::json::value(std::move(values)));
    if (!second) return std::unexpected(second.error().message);
    return std::move(*second);
}

// Only the first text part becomes the user input: for an image, "a" and "b" it is "a". Without a
// text part `user_input` keeps its default.
prompt::RenderInput convert_prompt_variables(const PlanPromptVariables& variables) {
    prompt::RenderInput input;
    input.variables = variables.variables;
    input.context = variables.render_context;
    for (const auto& part : variables.user_content)
        if (const auto* text = std::get_if<chat::TextPart>(&part)) {
            input.user_input = *text->text_content;
            break;
        }
    return input;
}

boost::asio::awaitable<std::expected<RenderedPlanPrompt, std::string>> render_with_options(
    model::SharedModelManager* manager, RenderWithOptionsRequest request) {
    const Options& o = request.options;
    // A user part may leave out its final input (a turn without one).
    Options with_final_input = o;
    // Setting the flag on a copy lets a user set match with or without its final input. The system
    // sets are compared with the original options, so `system_sections` with `final_input`
    // switched on is still refused.
    with_final_input.final_input = true;
    const bool known = same_options(o, system_sections()) || same_options(with_final_input, user_sections()) ||
                       same_options(o, simplified_system_sections()) ||
                       same_options(with_final_input, simplified_user_sections());
    // A request with a custom render configuration may combine sections freely; otherwise an
    // unknown set fails here, before anything is filled or looked up.
    if (!known && !request.custom_render_config)
        co_return std::unexpected("[PlanPromptRenderServiceImpl] wrong render options " + debug_form(o));
    // Moves the context out of the request, so later lines must use `filled` in its place.
    PlanPromptVariables filled =
        fill_plan_prompt_variables(std::move(request.context), request.agent_context, request.agent_type);
    // A turn without a scene gets the code reserved for an absent one, and both the renderer's
    // configuration and the template lookup use it.
    const auto scene = filled.scene.value_or(static_cast<PromptTemplateScene>(absent_scene_code));

    prompt::AgentRendererConfig config;
    config.model_name = request.model.model_name;
    config.max_mode = model::model_max_mode(request.model);
    config.extra_config = request.model.extra_config;
    config.prompt_token_limit = request.prompt_token_limit;
    // Uses the options as requested; the copy with `final_input` forced on serves only the check
    // above.
    config.options = o;
    config.multi_content = true;
    config.kind = scene;
    std::optional<prompt::PromptTemplateSet> remote;
    // Without a manager `remote` stays empty, and the renderer is built with no template set.
    // `state` lives only inside this block, so it is let go before the render runs.
    if (manager) {
        auto state = co_await manager->read();
        remote = prompt::prompt_templates_for_model(*state, request.agent_context,
                                                    model_function_for_agent(request.agent_type),
                                                    request.model.config_name, request.model.model_name,
                                                    request.model.is_preset, scene);
    }
    prompt::RenderInput input = convert_prompt_variables(filled);
    RenderedPlanPrompt out;
    // Serialized here because `input` is moved into the renderer below.
    out.render_input = prompt::serialize_render_input(input);
    prompt::AgentRenderer renderer(std::move(config), std::move(remote));
    auto rendered = renderer.render(std::move(input));
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    // Only the plain system set gets the "init_" prefix; the simplified one, which also holds
    // system sections, numbers its blocks as "system_block_0" and so on.
    const bool rename = same_options(o, system_sections());
    std::size_t index = 0;
    // The index advances on system messages alone, so the ids have no gaps: the roles system,
    // user, system give blocks 0 and 1.
    for (const auto& message : rendered->messages) {
        if (message.role != "system") continue;
        RenderedSystemBlock block;
        block.id = rename ? "init_system_block_" + std::to_string(index) : "system_block_" + std::to_string(index);
        // Copied, because the messages themselves are moved out after the loop; a system text is
        // therefore found both in its block and in `messages`.
        block.text = message.content;
        out.system_blocks.push_back(std::move(block));
        ++index;
    }
    out.messages = std::move(rendered->messages);
    out.token_usage = std::move(rendered->token_usage);
    co_return out;
}

}  // namespace corvo::plan::prompt_render

#include "domain/agent_v3/tools/skill_tool.hpp"

#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolError;

namespace {

ToolError raw(std::string text) { return ToolError{te::RawError{std::move(text)}}; }

// The run configuration's agent context, else the chat context's (a direct test run has no run
// configuration).
const chat::AgentContext* agent_context_of(const framework::tool::ToolContext& context) {
    if (!context.extensions) return nullptr;
    if (const auto* config = context.extensions->try_get_global<V2RunTaskConfig>())
        return &config->gen_task_context.agent_context;
    if (const auto* entity = context.extensions->try_get_global<chat::SharedChatContextEntity>(); entity && *entity)
        return &(*entity)->agent_context();
    return nullptr;
}

struct Offered {
    std::vector<skill::Skill> skills;
    std::set<std::string, std::less<>> mentioned;
};

boost::asio::awaitable<Offered> offered(skill::SkillListingServices services, framework::tool::ToolContext context) {
    Offered out;
    const chat::AgentContext* agent = agent_context_of(context);
    if (!agent) co_return out;
    auto listed = co_await skill::list_skills_for_tool(services, *agent);
    if (listed) out.skills = std::move(*listed);
    out.mentioned = mentioned_skill_names(*agent);
    co_return out;
}

std::string quoted_names(const std::vector<skill::Skill>& skills) {
    std::string out = "[";
    for (const auto& s : skills) out += (out.size() > 1 ? ", \"" : "\"") + s.name + "\"";
    return out + "]";
}

}  // namespace

std::string_view skill_tool_preamble() {
    static constexpr std::string_view text =
        "Execute a skill within the main conversation\n"
        "<skills_instructions>\n"
        "When users ask you to perform tasks, check if any of the available skills below can help complete the "
        "task more effectively. Skills provide specialized capabilities and domain knowledge.\n"
        "How to use skills:\n"
        "- Invoke skills using this tool with the skill name only (no arguments)\n"
        "- When you invoke a skill, you will see <command-message>The \"{name}\" skill is loading</command-message>\n"
        "- The skill's prompt will expand and provide detailed instructions on how to complete the task\n"
        "- Examples:\n"
        "  - `command: \"pdf\"` - invoke the pdf skill\n"
        "  - `command: \"xlsx\"` - invoke the xlsx skill\n"
        "  - `command: \"ms-office-suite:pdf\"` - invoke using fully qualified name\n"
        "Important:\n"
        "- When a skill is relevant, you must invoke this tool IMMEDIATELY as your first action\n"
        "- NEVER just announce or mention a skill in your text response without actually calling this tool\n"
        "- This is a BLOCKING REQUIREMENT: invoke the relevant Skill tool BEFORE generating any other response "
        "about the task\n"
        "- Only use skills listed in <available_skills> below\n"
        "- Do not invoke a skill that is already running\n"
        "- Do not use this tool for built-in CLI commands (like /help, /clear, etc.)\n"
        "</skills_instructions>\n"
        "<available_skills>\n";
    return text;
}

std::string skill_blocks(const std::vector<skill::Skill>& skills, const std::set<std::string, std::less<>>& mentioned) {
    std::string out;
    for (const auto& s : skills)
        if (skill::is_listed_skill(s, mentioned))
            out += "<skill>\n<name>\n" + s.name + "\n</name>\n<description>\n" + s.description +
                   "\n</description>\n</skill>\n";
    return out;
}

std::set<std::string, std::less<>> mentioned_skill_names(const chat::AgentContext& context) {
    std::set<std::string, std::less<>> out;
    if (context.mention_context && context.mention_context->hash_slash_command)
        for (const auto& c : *context.mention_context->hash_slash_command) out.insert(c.name);
    return out;
}

boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> SkillTool::definitions(
    framework::tool::ToolContext context) const {
    auto remote = co_await remote_definitions(remote_, context, name());
    std::vector<framework::tool::ToolDeclaration> out;
    if (remote && !remote->empty()) {
        framework::tool::ToolDeclaration declaration = std::move(remote->front());
        Offered o = co_await offered(services_, context);
        CORVO_LOG_INFO("[SkillTool] using remote definition, skills={}", quoted_names(o.skills));
        boost::json::object variables;
        variables["skills"] = skill_blocks(o.skills, o.mentioned);
        auto rendered = util::render_prompt_template(declaration.description, boost::json::value(variables));
        if (rendered) declaration.description = std::move(*rendered);
        out.push_back(std::move(declaration));
        co_return out;
    }
    CORVO_LOG_INFO("[SkillTool] fallback to local definition");
    Offered o = co_await offered(services_, context);
    std::string text = o.skills.empty() ? std::string(skill_tool_description)
                                        : std::string(skill_tool_preamble()) + skill_blocks(o.skills, o.mentioned) +
                                              "</available_skills>";
    out.push_back(framework::tool::ToolDeclaration{name(), std::move(text), std::nullopt, framework::tool::tag::Plain{},
                                                   parameters()});
    co_return out;
}

boost::asio::awaitable<std::expected<SkillOutput, ToolError>> SkillTool::call(framework::tool::ToolContext context,
                                                                              std::optional<SkillParams> params) const {
    const std::string name = params ? params->name : std::string();
    const chat::AgentContext* agent = agent_context_of(context);
    if (!agent) co_return std::unexpected(raw("Unable to get V2Config from context"));
    const std::vector<std::string> folders = agent->workspace_folders.value_or(std::vector<std::string>{});
    if (folders.empty()) co_return std::unexpected(raw("No workspace folder"));
    auto listed = co_await skill::list_skills_for_tool(services_, *agent);
    if (!listed) co_return std::unexpected(raw(std::move(listed.error())));
    const auto mentioned = mentioned_skill_names(*agent);

    SkillOutput out;
    if (name.empty()) {
        std::vector<skill::Skill> visible;
        for (const auto& s : *listed)
            if (skill::is_listed_skill(s, mentioned)) visible.push_back(s);
        out.data.skill_detail = skill::format_skill_list(visible);
        co_return out;
    }
    const skill::Skill* found = nullptr;
    for (const auto& s : *listed)
        if (s.name == name) {
            found = &s;
            break;
        }
    if (!found) {
        std::string available;
        for (const auto& s : *listed)
            if (skill::is_listed_skill(s, mentioned)) available += (available.empty() ? "" : ", ") + s.name;
        co_return std::unexpected(raw("Skill '" + name + "' not found. Available skills: " + available));
    }
    if (!found->enabled) {
        CORVO_LOG_INFO("[SkillTool] Skill '{}' blocked due to global switch.", name);
        co_return std::unexpected(raw("Skill '" + name + "' is disabled by global config."));
    }
    if (found->disable_model_invocation && !mentioned.contains(name)) {
        CORVO_LOG_INFO("[SkillTool] Skill '{}' blocked for model invocation by frontmatter rule.", name);
        co_return std::unexpected(raw("Skill '" + name + "' is disabled for model invocation."));
    }
    out.data.skill_detail = skill::format_skill_details(*found);
    out.data.skill_type = found->scope == skill::SkillScope::Command ? "command" : "skill";
    std::shared_ptr<skill::SkillIde> ide = services_.ide ? services_.ide : skill::ide_skill_settings();
    auto path = co_await skill::find_skill_path(*ide, folders, *found, *agent);
    if (!path) co_return std::unexpected(raw("Failed to find skill path: " + path.error()));
    out.data.skill_path = std::move(*path);
    co_return out;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> SkillTool::format_result(
    framework::tool::ToolContext, std::optional<SkillParams>, SkillOutput output) const {
    co_return boost::json::value(boost::json::string(skill_result_text(output.data.skill_path, output.data.skill_detail)));
}

std::shared_ptr<framework::tool::Tool> create_skill_tool(RemoteToolDefinitions remote,
                                                          skill::SkillListingServices services) {
    if (!services.ide) services.ide = skill::ide_skill_settings();
    return framework::tool::make_tool<SkillTool>(std::move(remote), std::move(services));
}

}  // namespace corvo::agent_v3::tools

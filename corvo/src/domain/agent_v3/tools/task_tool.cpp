#include "domain/agent_v3/tools/task_tool.hpp"

#include "domain/toolcall/tool_definition.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include <algorithm>
#include <array>

namespace corvo::agent_v3::tools {

namespace {

constexpr std::array<std::string_view, 4> hidden_tools = {"finish", "CompactFake", "agent_finish", "Complete"};

}  // namespace

framework::core::SubAgentInfo task_sub_agent_info(const TaskSubAgent& agent) {
    framework::core::SubAgentInfo info;
    info.name = agent.as_tool ? agent.as_tool->name : agent.name;
    info.description = agent.as_tool ? agent.as_tool->description : agent.description;
    if (agent.tool_names)
        for (const auto& tool : *agent.tool_names)
            if (std::find(hidden_tools.begin(), hidden_tools.end(), tool) == hidden_tools.end())
                info.tools.push_back(tool);
    return info;
}

TaskTool::TaskTool(std::string description, boost::json::value parameters, std::vector<TaskSubAgent> sub_agents,
                   RemoteToolDefinitions remote)
    : description_(std::move(description)), parameters_(std::move(parameters)), remote_(std::move(remote)) {
    for (const auto& agent : sub_agents) sub_agents_.push_back(task_sub_agent_info(agent));
}

std::expected<std::string, std::string> TaskTool::render(std::string_view text) const {
    boost::json::object variables;
    variables["sub_agent_description"] = framework::core::sub_agent_description_text(sub_agents_);
    auto rendered = util::render_prompt_template(text, boost::json::value(std::move(variables)));
    if (!rendered) return std::unexpected(std::move(rendered.error().message));
    return std::move(*rendered);
}

std::string TaskTool::description() const {
    auto rendered = render(description_);
    return rendered ? std::move(*rendered) : description_;
}

boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> TaskTool::definitions(
    framework::tool::ToolContext context) const {
    std::vector<framework::tool::ToolDeclaration> out;
    auto remote = co_await remote_definitions(remote_, std::move(context), name());
    if (remote) {
        framework::tool::ToolDeclaration first = std::move(remote->front());
        auto rendered = render(first.description);
        if (rendered) {
            first.description = std::move(*rendered);
            first.tag = framework::tool::tag::Agent{};
            out.push_back(std::move(first));
            co_return out;
        }
    }
    out.push_back(framework::tool::ToolDeclaration{name(), description(), std::nullopt, framework::tool::tag::Agent{},
                                                   parameters_});
    co_return out;
}

boost::asio::awaitable<std::expected<TaskOutput, framework::tool::ToolError>> TaskTool::call(
    framework::tool::ToolContext, std::optional<TaskArguments>) const {
    co_return TaskOutput();
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> TaskTool::format_result(
    framework::tool::ToolContext, std::optional<TaskArguments>, TaskOutput) const {
    co_return boost::json::value(boost::json::string());
}

std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_task_tool(
    std::vector<TaskSubAgent> sub_agents, RemoteToolDefinitions remote) {
    auto d = toolcall::build_tool_definition(toolcall::ToolName::Task);
    if (!d) return std::unexpected(std::move(d.error()));
    return framework::tool::make_tool<TaskTool>(std::move(d->description), std::move(d->parameters), std::move(sub_agents),
                                                std::move(remote));
}

}  // namespace corvo::agent_v3::tools

#pragma once
// The v3 supervisors' Task tool: its description lists the sub-agents the model may hand work to
// (name, purpose, tools); the supervisor reads the model's call itself, so the call does nothing.

#include "domain/agent_v3/tools/tool_support.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "framework/core/sub_agent_description.hpp"
#include "domain/records/toolcall/toolcall_error.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::tools {

// What the description shows of one sub-agent.
struct TaskSubAgent {
    std::string name;
    std::string description;
    std::optional<framework::tool::ToolDeclaration> as_tool;  // its definition as a tool
    std::optional<std::vector<std::string>> tool_names;       // its tool box, in order
};

// The sub-agent's line: the tool definition's name and description when it has one; its tools
// without "finish", "CompactFake", "agent_finish" and "Complete".
framework::core::SubAgentInfo task_sub_agent_info(const TaskSubAgent& agent);

// Any arguments; the call never reads them.
struct TaskArguments {
    boost::json::value value;
};
CORVO_TOOL_PARAMS(TaskArguments, "corvo::domain::agent_v3::tools::task::TaskParams")
inline std::expected<TaskArguments, std::string> corvo_tool_decode(const boost::json::value& value,
                                                                   const TaskArguments*) {
    return TaskArguments{value};
}
inline boost::json::value corvo_tool_encode(const TaskArguments& arguments) { return arguments.value; }

using TaskOutput = framework::tool::ToolcallResult<framework::tool::NoData>;

class TaskTool final : public framework::tool::TypedTool<TaskArguments, TaskOutput> {
public:
    // The stored description (with `sub_agent_description` where the list belongs) and schema.
    TaskTool(std::string description, boost::json::value parameters, std::vector<TaskSubAgent> sub_agents,
             RemoteToolDefinitions remote);

    std::string name() const override { return std::string(task_tool_name); }
    // The stored description rendered with the list, or unrendered when it does not render.
    std::string description() const override;
    boost::json::value parameters() const override { return parameters_; }

    // The first remote definition rendered, else the local one; tagged with an empty text.
    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext context) const override;

    boost::asio::awaitable<std::expected<TaskOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<TaskArguments> params) const override;

    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<TaskArguments> params, TaskOutput output) const override;

    // The text rendered with the sub-agent list as `sub_agent_description`.
    std::expected<std::string, std::string> render(std::string_view text) const;

private:
    std::string description_;
    boost::json::value parameters_;
    std::vector<framework::core::SubAgentInfo> sub_agents_;
    RemoteToolDefinitions remote_;
};

// The tool with the built-in description and schema of its name, for these sub-agents.
std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_task_tool(
    std::vector<TaskSubAgent> sub_agents, RemoteToolDefinitions remote);

}  // namespace corvo::agent_v3::tools

#pragma once
// The v3 agents' RunMcp tool: one tool object for every MCP tool of the IDE's agent extensions.
// Its definitions name each MCP tool for the model (tagged with the extension and the tool); a
// call of one of those names asks the IDE to run that tool of that extension.

#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/toolcall/mcp_records.hpp"
#include "domain/toolcall/toolcall_entity.hpp"
#include "framework/tool/typed_tool.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

inline constexpr std::chrono::milliseconds run_agent_extension_timeout{660000};

inline constexpr std::string_view run_mcp_skipped_note =
    "\n<toolcall_skipped_note>\nThis run_mcp execution was skipped by user because it was either deemed "
    "unnecessary or had been previously executed successfully.\nYou MUST avoid using similar commands in next "
    "steps.\n</toolcall_skipped_note>\n";

// What one RunMcp step reads of its run.
class McpEnvironment {
public:
    virtual ~McpEnvironment() = default;
    // The servers and their tools for the chat context; nothing when there are none.
    virtual boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>> list_mcp_tools() = 0;
    // The definition the model called this call by.
    virtual std::optional<framework::tool::ToolDeclaration> called_definition() const = 0;
    // "kesto.common.commands.tooling.runAgentExtension" through the IDE command bridge; the error
    // is the bridge's text (an error answer, or none within the time-out).
    virtual boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_agent_extension(
        ide_command::RunAgentExtensionParams params, std::chrono::milliseconds timeout) = 0;
};

using McpEnvironmentFactory = std::function<std::shared_ptr<McpEnvironment>(const framework::tool::ToolContext&)>;

// Cleans an MCP tool's input schema in place for the model.
using McpSchemaCleaner = std::function<void(boost::json::value&)>;

using RunMcpOutput = framework::tool::ToolcallResult<RunAgentExtensionResponseData>;

// The model's text for an MCP result, the template framed by `blanks` blanks on both sides.
std::string mcp_result_text(const RunMcpOutput& result, std::size_t blanks);
// The legacy run_mcp tool's text: its data read as the extension's answer (empty text when it
// does not read), 32 blanks.
std::string legacy_run_mcp_result_text(const toolcall::ToolcallResult& result);

class RunMcpTool final : public framework::tool::TypedTool<RunMcpParams, RunMcpOutput> {
public:
    RunMcpTool(McpEnvironmentFactory environment, McpSchemaCleaner clean = {});

    std::string name() const override { return std::string(run_mcp_tool_name); }
    std::string description() const override { return std::string(run_mcp_tool_description); }
    boost::json::value parameters() const override { return run_mcp_parameters(); }

    // One definition per MCP tool, in server and tool order; a repeated name is skipped.
    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext context) const override;

    boost::asio::awaitable<std::expected<RunMcpOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<RunMcpParams> params) const override;

    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<RunMcpParams> params, RunMcpOutput output) const override;

private:
    McpEnvironmentFactory environment_;
    McpSchemaCleaner clean_;
};

std::shared_ptr<framework::tool::Tool> create_run_mcp_tool(McpEnvironmentFactory environment);

}  // namespace corvo::agent_v3::tools

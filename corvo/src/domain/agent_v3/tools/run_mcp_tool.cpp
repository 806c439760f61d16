#include "domain/agent_v3/tools/run_mcp_tool.hpp"

#include "domain/toolcall/toolcall_service.hpp"
#include "infrastructure/llm_client/tool_schema.hpp"

#include "corvo/base/log.hpp"

#include <set>
#include <string>

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolcallStatus;
using framework::tool::ToolError;

std::string mcp_result_text(const RunMcpOutput& result, std::size_t blanks) {
    if (result.status == ToolcallStatus::skipped) return std::string(run_mcp_skipped_note);
    if (result.status == ToolcallStatus::failed) return "run_mcp failed with error: " + result.error_message;
    const std::string content = boost::json::serialize(result.data.content);
    if (result.data.is_error.value_or(false)) return "The MCP server responded with error: " + content;
    // Put together directly, not through the template engine: a server's answer past the engine's
    // output bound would leave the model an empty text.
    const std::string frame = "\n" + std::string(blanks, ' ');
    std::string text;
    text.reserve(2 * frame.size() + 31 + content.size());
    text += frame;
    text += "The MCP server responded with: ";
    text += content;
    text += frame;
    return text;
}

std::string legacy_run_mcp_result_text(const toolcall::ToolcallResult& result) {
    RunMcpOutput typed;
    typed.status = result.status;
    typed.error_message = result.error_message;
    if (result.status != ToolcallStatus::skipped && result.status != ToolcallStatus::failed) {
        auto data = json::from_value<RunAgentExtensionResponseData>(result.data);
        if (!data) return std::string();
        typed.data = std::move(*data);
    }
    return mcp_result_text(typed, 32);
}

RunMcpTool::RunMcpTool(McpEnvironmentFactory environment, McpSchemaCleaner clean)
    : environment_(std::move(environment)), clean_(std::move(clean)) {
    if (!clean_) clean_ = [](boost::json::value& schema) { llm_client::clean_tool_schema(schema); };
}

boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> RunMcpTool::definitions(
    framework::tool::ToolContext context) const {
    std::vector<framework::tool::ToolDeclaration> out;
    std::shared_ptr<McpEnvironment> environment = environment_(context);
    std::optional<std::vector<toolcall::AgentExtension>> servers = co_await environment->list_mcp_tools();
    if (!servers) co_return out;
    std::set<std::string> names;
    for (const auto& server : *servers) {
        for (const auto& tool : server.tools) {
            boost::json::value schema = tool.input_schema;
            clean_(schema);
            std::string tool_name = toolcall::build_mcp_tool_name(server.label, tool.name).name;
            if (!names.insert(tool_name).second) {
                CORVO_LOG_WARN("MCP tool name {} already exists, skip. (id: {}, label: {}, tool_name: {})", tool_name,
                               server.id, server.label, tool.name);
                continue;
            }
            out.push_back(framework::tool::ToolDeclaration{std::move(tool_name), tool.description, std::nullopt,
                                                           framework::tool::tag::Mcp{server.id, tool.name},
                                                           std::move(schema)});
        }
    }
    co_return out;
}

boost::asio::awaitable<std::expected<RunMcpOutput, ToolError>> RunMcpTool::call(
    framework::tool::ToolContext context, std::optional<RunMcpParams> params) const {
    if (!params) co_return std::unexpected(ToolError{te::ValidateError{"Missing parameters"}});
    std::shared_ptr<McpEnvironment> environment = environment_(context);
    std::optional<framework::tool::ToolDeclaration> called = environment->called_definition();
    const auto* mcp = called ? std::get_if<framework::tool::tag::Mcp>(&called->tag) : nullptr;
    if (!mcp) co_return std::unexpected(ToolError{te::ValidateError{"Tool definition tag is not MCP type"}});
    ide_command::RunAgentExtensionParams request;
    request.extension_id = mcp->server;
    request.tool_name = mcp->tool;
    request.args = std::move(params->arguments);
    auto answer = co_await environment->run_agent_extension(std::move(request), run_agent_extension_timeout);
    if (!answer) co_return std::unexpected(ToolError{te::MCPError{mcp->server, mcp->tool, std::move(answer.error())}});
    RunMcpOutput out;
    if (const auto* fields = answer->if_object()) {
        if (const auto* content = fields->if_contains("content")) out.data.content = *content;
        if (const auto* is_error = fields->if_contains("isError"); is_error && is_error->is_bool())
            out.data.is_error = is_error->get_bool();
    }
    co_return out;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> RunMcpTool::format_result(
    framework::tool::ToolContext, std::optional<RunMcpParams>, RunMcpOutput output) const {
    co_return boost::json::value(boost::json::string(mcp_result_text(output, 24)));
}

std::shared_ptr<framework::tool::Tool> create_run_mcp_tool(McpEnvironmentFactory environment) {
    return framework::tool::make_tool<RunMcpTool>(std::move(environment));
}

}  // namespace corvo::agent_v3::tools

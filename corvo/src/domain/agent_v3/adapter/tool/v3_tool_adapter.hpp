#pragma once
// Runs a snake_case tool of the tool-call layer as a framework tool: every operation of the
// framework's tool interface is answered from the one shared tool it holds.

#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "framework/tool/tool.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::adapter {

// Builds the tool-call context of one call from the framework's call context; the v3 tool
// execution puts it into the run's extensions.
using ToolcallContextSource =
    std::function<std::shared_ptr<toolcall::ToolcallContext>(const framework::tool::ToolContext& context)>;

class V3ToolAdapter final : public framework::tool::Tool {
public:
    explicit V3ToolAdapter(toolcall::SharedTool tool, std::optional<std::string> alias = std::nullopt)
        : tool_(std::move(tool)), alias_(std::move(alias)) {}

    std::string name() const override;
    std::string description() const override;
    // The bridged call: an error becomes a failed output with the error's text; a success gives
    // the text for the model, the result and parameters for display and the raw result.
    boost::asio::awaitable<framework::tool::ToolResult> call(
        framework::tool::ToolContext context, std::optional<boost::json::value> arguments) const override;
    boost::asio::awaitable<framework::tool::ToolResult> call_after_error(
        framework::tool::ToolContext context, std::optional<boost::json::value> arguments,
        framework::tool::LLMError error) const override;
    // Completes at once; both inputs are ignored.
    boost::asio::awaitable<std::expected<void, framework::tool::ToolError>> call_stream(
        framework::tool::ToolContext context, std::unique_ptr<framework::tool::ArgumentStream> stream) const override;
    std::optional<std::vector<std::string>> aliases() const override;
    boost::json::value parameters() const override;
    // One declaration with the run's description of the tool; "finish" and "agent_finish" carry
    // the finish tag.
    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext context) const override;

    const toolcall::SharedTool& bridged() const { return tool_; }
    const toolcall::ToolDefinition& definition() const { return tool_->definition(); }

private:
    toolcall::SharedTool tool_;
    std::optional<std::string> alias_;
};

// The process-wide core memory tool, made on first use.
std::shared_ptr<framework::tool::Tool> manage_core_memory_tool();

}  // namespace corvo::agent_v3::adapter

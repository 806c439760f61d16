#pragma once
// The v3 agents' Complete tool: the agent declares its work done. It runs the snake_case finish
// tool with the conclusion as the summary and returns that tool's result; the model is answered
// with an empty JSON object.

#include "domain/agent_v3/tools/legacy_tool_context.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

namespace corvo::agent_v3::tools {

class CompleteTool final : public framework::tool::TypedTool<CompleteParams, toolcall::ToolcallResult> {
public:
    // `finish`: the finish tool, run with the run's text it expects as its run argument.
    CompleteTool(std::string description, boost::json::value parameters, LegacyToolRun finish)
        : description_(std::move(description)), parameters_(std::move(parameters)), finish_(std::move(finish)) {}

    std::string name() const override { return std::string(complete_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    boost::asio::awaitable<std::expected<toolcall::ToolcallResult, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<CompleteParams> params) const override;
    // Always {}.
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<CompleteParams> params,
        toolcall::ToolcallResult result) const override;

private:
    std::string description_;
    boost::json::value parameters_;
    LegacyToolRun finish_;
};

std::shared_ptr<framework::tool::Tool> make_complete_tool(std::string description, boost::json::value parameters,
                                                          LegacyToolRun finish);

// The run text of the call's tool run configuration, the finish tool's run argument ("" without one).
std::string finish_run_argument(const framework::tool::ToolContext& context);

}  // namespace corvo::agent_v3::tools

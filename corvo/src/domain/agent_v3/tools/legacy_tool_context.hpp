#pragma once
// The v3 tools that stand in front of the snake_case tools run them in the legacy tool-call context
// of the same call and read their JSON result back; the composition root says how a context is
// made from a v3 call's context.

#include "domain/agent_v3/model/toolcall_result_reading.hpp"
#include "domain/agent_v3/tools/apply_patch_tool.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "framework/tool/tool.hpp"
#include "framework/tool/tool_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace corvo::agent_v3::tools {

// The legacy tool-call context of one v3 call, built from its tool context; the error says why
// none could be made and is shown as the call's failure.
using LegacyContextBuilder =
    std::function<std::expected<toolcall::SharedToolcallContext, std::string>(const framework::tool::ToolContext&)>;

// The text a snake_case tool receives as its run argument (the finish tool's, for one).
using LegacyRunArgument = std::function<std::string(const framework::tool::ToolContext&)>;

// One snake_case tool run for v3 calls.
class LegacyToolRun {
public:
    LegacyToolRun(toolcall::SharedTool tool, LegacyContextBuilder contexts, LegacyRunArgument run_argument = {})
        : tool_(std::move(tool)), contexts_(std::move(contexts)), run_argument_(std::move(run_argument)) {}

    const toolcall::ToolDefinition& definition() const { return tool_->definition(); }

    // Logs "call params: ", runs the tool and reads its result, the data as `Data`. A failure is a
    // RawError with the text of why no context could be made, the display text of the tool's
    // error, or the decoder's message for a result that does not read.
    template <class Data = boost::json::value>
    boost::asio::awaitable<std::expected<framework::tool::ToolcallResult<Data>, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, boost::json::value params) const {
        auto output = co_await run(std::move(context), std::move(params));
        if (!output) co_return std::unexpected(std::move(output.error()));
        auto result = read_toolcall_result<Data>(*output);
        if (!result) co_return std::unexpected(failure(std::move(result.error())));
        co_return std::move(*result);
    }
    // The tool's own text for the model; the error says why no context could be made.
    boost::asio::awaitable<std::expected<std::string, std::string>> format(framework::tool::ToolContext context,
                                                                           boost::json::value params,
                                                                           toolcall::ToolcallResult result) const;

private:
    static framework::tool::ToolError failure(std::string text);
    boost::asio::awaitable<std::expected<boost::json::value, framework::tool::ToolError>> run(
        framework::tool::ToolContext context, boost::json::value params) const;

    toolcall::SharedTool tool_;
    LegacyContextBuilder contexts_;
    LegacyRunArgument run_argument_;
};

// ApplyPatch over a legacy tool-call context: the IDE's read, write and delete commands, the run's
// snapshot, the model's fuzzy switch and the file tools' summary of the result.
std::shared_ptr<ApplyPatchEnvironment> apply_patch_environment_over(toolcall::SharedToolcallContext context);
ApplyPatchEnvironmentFactory apply_patch_environments(LegacyContextBuilder contexts);

}  // namespace corvo::agent_v3::tools

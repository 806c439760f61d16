#pragma once
// The v3 tools that stand in front of the snake_case tools run them in the legacy tool-call context
// of the same call; the composition root says how one is made from a v3 call's context.

#include "domain/agent_v3/tools/apply_patch_tool.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "framework/tool/tool_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace corvo::agent_v3::tools {

using LegacyToolcallContextFactory =
    std::function<toolcall::SharedToolcallContext(const framework::tool::ToolContext&)>;

// The text a snake_case tool receives as its run argument (the finish tool's, for one).
using LegacyRunArgument = std::function<std::string(const framework::tool::ToolContext&)>;

// One snake_case tool run for v3 calls: its JSON result read back as a ToolcallResult.
class LegacyToolRun {
public:
    LegacyToolRun(toolcall::SharedTool tool, LegacyToolcallContextFactory contexts, LegacyRunArgument run_argument = {})
        : tool_(std::move(tool)), contexts_(std::move(contexts)), run_argument_(std::move(run_argument)) {}

    // The error is the display text of the tool's error, or the reader's message for a result
    // that does not read.
    boost::asio::awaitable<std::expected<toolcall::ToolcallResult, std::string>> call(
        framework::tool::ToolContext context, boost::json::value params) const;
    // The tool's own text for the model.
    boost::asio::awaitable<std::string> format(framework::tool::ToolContext context, boost::json::value params,
                                               toolcall::ToolcallResult result) const;

private:
    toolcall::SharedTool tool_;
    LegacyToolcallContextFactory contexts_;
    LegacyRunArgument run_argument_;
};

// ApplyPatch over a legacy tool-call context: the IDE's read, write and delete commands, the run's
// snapshot, the model's fuzzy switch and the file tools' summary of the result.
std::shared_ptr<ApplyPatchEnvironment> apply_patch_environment_over(toolcall::SharedToolcallContext context);
ApplyPatchEnvironmentFactory apply_patch_environments(LegacyToolcallContextFactory contexts);

}  // namespace corvo::agent_v3::tools

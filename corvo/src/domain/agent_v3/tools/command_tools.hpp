#pragma once
// The v3 agents' command tools, fronts over the snake_case command tools: RunCommand starts a
// command in an IDE terminal, CheckCommandStatus looks at one that is running (its output cut to a
// budget and, when asked, to the lines matching a filter), StopCommand stops it.

#include "domain/agent_v3/tools/legacy_tool_context.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::tools {

// The lines of `output` that match `filter` as a regular expression (anywhere in the line), or
// that contain it literally when it is not a valid expression; joined with "\n".
std::string filter_output_lines(std::string_view output, const std::string& filter);

// What the three share: the snake_case tool they run, with the v3 call's name, description and
// schema; the call hands the parameters over as JSON.
template <class P>
class CommandFrontTool : public framework::tool::TypedTool<P, toolcall::ToolcallResult> {
public:
    CommandFrontTool(std::string_view name, std::string description, boost::json::value parameters,
                     LegacyToolRun runner)
        : name_(name), description_(std::move(description)), parameters_(std::move(parameters)),
          runner_(std::move(runner)) {}

    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    boost::asio::awaitable<std::expected<toolcall::ToolcallResult, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<P> params) const override;
    // The snake_case tool's own text for the model.
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<P> params, toolcall::ToolcallResult result) const override;

protected:
    // Shapes a successful result further; by default unchanged.
    virtual toolcall::ToolcallResult finish(const P&, toolcall::ToolcallResult result) const { return result; }
    // Whether a result the snake_case tool has no text for is shown as its status, error message
    // and data.
    virtual bool shows_plain_result() const { return false; }

private:
    std::string name_;
    std::string description_;
    boost::json::value parameters_;
    LegacyToolRun runner_;
};

class RunCommandTool final : public CommandFrontTool<toolcall::RunCommandParams> {
public:
    RunCommandTool(std::string description, boost::json::value parameters, LegacyToolRun runner)
        : CommandFrontTool(run_command_tool_name, std::move(description), std::move(parameters), std::move(runner)) {}
};

class StopCommandTool final : public CommandFrontTool<toolcall::StopCommandParams> {
public:
    StopCommandTool(std::string description, boost::json::value parameters, LegacyToolRun runner)
        : CommandFrontTool(stop_command_tool_name, std::move(description), std::move(parameters), std::move(runner)) {}

protected:
    bool shows_plain_result() const override { return true; }
};

class CheckCommandStatusTool final : public CommandFrontTool<CheckCommandStatusV3Params> {
public:
    CheckCommandStatusTool(std::string description, boost::json::value parameters, LegacyToolRun runner)
        : CommandFrontTool(check_command_status_tool_name, std::move(description), std::move(parameters),
                           std::move(runner)) {}

protected:
    toolcall::ToolcallResult finish(const CheckCommandStatusV3Params& params,
                                    toolcall::ToolcallResult result) const override;
};

// Each over its snake_case tool (run_command, stop_command, check_command_status).
std::shared_ptr<framework::tool::Tool> make_run_command_tool(std::string description, boost::json::value parameters,
                                                             LegacyToolRun run_command);
std::shared_ptr<framework::tool::Tool> make_stop_command_tool(std::string description, boost::json::value parameters,
                                                              LegacyToolRun stop_command);
std::shared_ptr<framework::tool::Tool> make_check_command_status_tool(std::string description,
                                                                      boost::json::value parameters,
                                                                      LegacyToolRun check_command_status);

}  // namespace corvo::agent_v3::tools

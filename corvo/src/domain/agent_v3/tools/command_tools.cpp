/*
 * Runs the command tools by handing each call's parameters, encoded as JSON, to a LegacyToolRun
 * and adapting what comes back. CommandFrontTool::call passes a successful result through the
 * virtual finish, where CheckCommandStatusTool narrows stdout to the lines filter_output_lines
 * keeps. format_result then asks the same runner for the model's text and falls back to plain JSON
 * for a tool that allows it. The template's members are defined here, so the explicit
 * instantiations decide which parameter types link elsewhere.
 */
#include "domain/agent_v3/tools/command_tools.hpp"

#include <boost/json/serialize.hpp>
#include <re2/re2.h>

namespace corvo::agent_v3::tools {

namespace bj = boost::json;
namespace te = framework::core::tool_error;
using framework::tool::ToolError;

// Splits at "\n" only, so a carriage return stays part of its line. The output "ok\nerr 1\nerr
// 2\n" with the filter "err" gives "err 1\nerr 2", without a closing line break.
std::string filter_output_lines(std::string_view output, const std::string& filter) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 pattern(filter, options);
    std::string out;
    bool any = false;
    std::size_t at = 0;
    // `at` may equal the size: after a closing line break one last empty line is still tested. An
    // empty filter keeps it too and so returns the output unchanged.
    while (at <= output.size()) {
        auto nl = output.find('\n', at);
        std::string_view line = output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        const bool keep = pattern.ok() ? RE2::PartialMatch(line, pattern) : line.find(filter) != std::string_view::npos;
        if (keep) {
            // A flag rather than out.empty(), since a kept first line may itself be empty and
            // still needs its break.
            if (any) out += '\n';
            out.append(line);
            any = true;
        }
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

template <class P>
boost::asio::awaitable<std::expected<toolcall::ToolcallResult, ToolError>> CommandFrontTool<P>::call(
    framework::tool::ToolContext context, std::optional<P> params) const {
    if (!params) co_return std::unexpected(ToolError{te::RawError{"params is None"}});
    auto result = co_await runner_.call(std::move(context), framework::tool::encode_params(*params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return finish(*params, std::move(*result));
}

template <class P>
boost::asio::awaitable<std::expected<bj::value, std::string>> CommandFrontTool<P>::format_result(
    framework::tool::ToolContext context, std::optional<P> params, toolcall::ToolcallResult result) const {
    bj::value json = params ? framework::tool::encode_params(*params) : bj::value(nullptr);
    // Filled before the runner's format takes the result by move; afterwards its fields could no
    // longer be relied on.
    bj::object plain;
    if (shows_plain_result()) {
        plain["status"] = bj::string(framework::tool::toolcall_status_text(result.status));
        plain["error_message"] = bj::string(result.error_message);
        plain["data"] = result.data;
    }
    auto text = co_await runner_.format(std::move(context), std::move(json), std::move(result));
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (text->empty() && shows_plain_result()) *text = bj::serialize(plain);
    co_return bj::value(bj::string(*text));
}

template class CommandFrontTool<toolcall::RunCommandParams>;
template class CommandFrontTool<toolcall::StopCommandParams>;
template class CommandFrontTool<CheckCommandStatusV3Params>;

toolcall::ToolcallResult CheckCommandStatusTool::finish(const CheckCommandStatusV3Params& params,
                                                        toolcall::ToolcallResult result) const {
    // Only a string under "stdout" in an object is filtered; a result of another shape, or a call
    // without a filter, passes through as it came.
    if (!params.filter) return result;
    auto* data = result.data.if_object();
    if (!data) return result;
    auto it = data->find("stdout");
    if (it == data->end() || !it->value().is_string()) return result;
    it->value() = bj::string(filter_output_lines(it->value().as_string(), *params.filter));
    return result;
}

std::shared_ptr<framework::tool::Tool> make_run_command_tool(std::string description, bj::value parameters,
                                                             LegacyToolRun run_command) {
    return framework::tool::make_tool<RunCommandTool>(std::move(description), std::move(parameters),
                                                      std::move(run_command));
}

std::shared_ptr<framework::tool::Tool> make_stop_command_tool(std::string description, bj::value parameters,
                                                              LegacyToolRun stop_command) {
    return framework::tool::make_tool<StopCommandTool>(std::move(description), std::move(parameters),
                                                       std::move(stop_command));
}

std::shared_ptr<framework::tool::Tool> make_check_command_status_tool(std::string description, bj::value parameters,
                                                                      LegacyToolRun check_command_status) {
    return framework::tool::make_tool<CheckCommandStatusTool>(std::move(description), std::move(parameters),
                                                              std::move(check_command_status));
}

}  // namespace corvo::agent_v3::tools

/*
 * Builds the arguments for the IDE's diagnostics command and awaits its reply through
 * invoke_tool_command. Both functions send the same command name; they differ in the argument
 * object and in the record type the reply is read into.
 */
#include "domain/ide_command/diagnostics_commands.hpp"

#include "domain/ide_command/tool_command.hpp"

namespace corvo::ide_command {

namespace bj = boost::json;

boost::asio::awaitable<
    std::expected<ToolCommandResponse<std::optional<std::vector<context::Diagnostic>>>, IdeCommandError>>
invoke_get_diagnostics(chat::AgentContext context, std::optional<std::string> uri,
                       std::optional<framework::tool::EditorRange> range) {
    // Both keys are set whether or not the caller gave a value, so an absent uri or range goes out
    // as null rather than being left out.
    bj::object args;
    args["uri"] = uri ? bj::value(*uri) : bj::value(nullptr);
    args["range"] = range ? json::encode(*range) : bj::value(nullptr);
    co_return co_await invoke_tool_command<std::optional<std::vector<context::Diagnostic>>>(
        std::move(context), std::string(cmd_get_diagnostics), bj::value(std::move(args)));
}

boost::asio::awaitable<std::expected<
    ToolCommandResponse<std::optional<std::vector<framework::tool::GetDiagnosticsRightResult>>>, IdeCommandError>>
invoke_get_diagnostics_by_uri(chat::AgentContext context, bj::value uri) {
    bj::object args;
    // The value is forwarded in whatever JSON form the caller chose, with no check here.
    args["uri"] = std::move(uri);
    co_return co_await invoke_tool_command<std::optional<std::vector<framework::tool::GetDiagnosticsRightResult>>>(
        std::move(context), std::string(cmd_get_diagnostics), bj::value(std::move(args)));
}

}  // namespace corvo::ide_command

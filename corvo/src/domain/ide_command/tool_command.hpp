#pragma once
// The wrapper every IDE tool command goes through: the arguments get the session keys, the call
// gets 60000 ms unless its caller names a time-out, and the reply's code is checked.

#include "domain/ide_command/ide_command_adapter.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"

namespace corvo::ide_command {

inline constexpr std::uint64_t tool_command_timeout_ms = 60000;

// Null becomes an object; an object gets "chatSessionId" (the chat session, or "") and, in a
// worktree with a first workspace folder, "targetFolderPath", overwriting keys already there;
// any other value (an array of files) is sent as it is.
boost::json::value prepare_tool_command_args(const chat::AgentContext& context, boost::json::value args);

// A failed exchange becomes the kind IDECommandError; a reply with a code other than 0 becomes
// the error of that code; code 0 yields the reply.
template <class Data>
boost::asio::awaitable<std::expected<ToolCommandResponse<Data>, IdeCommandError>> invoke_tool_command(
    chat::AgentContext context, std::string command_id, boost::json::value args,
    std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    std::string args_text = json::to_text(prepare_tool_command_args(context, std::move(args)));
    std::optional<std::uint64_t> timeout = timeout_ms.value_or(tool_command_timeout_ms);
    std::optional<ToolCommandResponse<Data>> reply;
    PayloadReader read = [&reply](std::string_view payload) -> std::optional<std::string> {
        auto r = deserialize_tool_command_response<Data>(payload);
        if (!r) return std::move(r.error().message);
        reply.emplace(std::move(*r));
        return std::nullopt;
    };
    std::optional<std::string> args_sent = std::move(args_text);
    std::optional<bool> disable_log;
    auto outcome = co_await invoke_command_text(std::move(context), std::move(command_id), std::move(args_sent), timeout,
                                                disable_log, std::move(read));
    if (!outcome) co_return std::unexpected(from_invoke_error(std::move(outcome.error())));
    if (auto error = ide_command_error_from_code(reply->code, reply->error_message))
        co_return std::unexpected(std::move(*error));
    co_return std::move(*reply);
}

}  // namespace corvo::ide_command

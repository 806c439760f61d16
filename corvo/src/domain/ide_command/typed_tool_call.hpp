#pragma once
// The call through the tool-command wrapper that the units of the typed commands share: the
// reply's data, or the error.

#include "domain/ide_command/typed_commands.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::ide_command {

template <class Data>
ToolCommandResult<Data> tool_call(chat::AgentContext context, std::string command_id, boost::json::value args,
                                  std::optional<std::uint64_t> timeout_ms) {
    auto reply = co_await invoke_tool_command<Data>(std::move(context), std::move(command_id), std::move(args), timeout_ms);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->data);
}

}  // namespace corvo::ide_command

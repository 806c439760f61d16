#pragma once
// The result helpers of the tools that do their work through one IDE tool command: the error a
// failed command becomes, and the successful result such a tool answers. A failure of the exchange
// itself keeps its own name and text; an error code of the IDE's reply is told in the context of
// what the tool was doing.

#include "domain/records/toolcall/toolcall_error.hpp"
#include "framework/tool/toolcall_result.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"

#include <optional>
#include <string>
#include <utility>

namespace corvo::toolcall {

// IDECommandError(name, message) -> UnexpectError(name, message), the context dropped; any other
// kind -> CommandError(kind name, context + ", the err is: " + display text).
ToolcallError ide_error_to_toolcall_error(std::string context, const ide_command::IdeCommandError& error);

// Status success, the message or "", the record or its default; nothing else set.
template <class Data>
framework::tool::ToolcallResult<Data> toolcall_result_success(std::optional<std::string> error_message,
                                                              std::optional<Data> data) {
    framework::tool::ToolcallResult<Data> result;
    result.status = framework::tool::ToolcallStatus::success;
    result.error_message = std::move(error_message).value_or(std::string());
    result.data = std::move(data).value_or(Data{});
    return result;
}

}  // namespace corvo::toolcall

#pragma once
// The one mapping from a failed IDE tool command to the error a tool answers with: a failure of
// the exchange itself keeps its own name and text, an error code of the IDE's reply is told in the
// context of what the tool was doing.

#include "domain/records/toolcall/toolcall_error.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"

#include <string>

namespace corvo::toolcall {

// IDECommandError(name, message) -> UnexpectError(name, message), the context dropped; any other
// kind -> CommandError(kind name, context + ", the err is: " + display text).
ToolcallError format_ide_tool_error(std::string context, const ide_command::IdeCommandError& error);

}  // namespace corvo::toolcall

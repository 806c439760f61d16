#include "domain/toolcall/tools/ide_tool_error.hpp"

#include "domain/toolcall/tools/command_tools.hpp"

namespace corvo::toolcall {

ToolcallError ide_error_to_toolcall_error(std::string context, const ide_command::IdeCommandError& error) {
    if (error.kind == ide_command::IdeCommandError::Kind::IDECommandError)
        return ToolcallError::unexpect(error.name, error.message);
    return ide_failure_to_tool_error(error, std::move(context));
}

}  // namespace corvo::toolcall

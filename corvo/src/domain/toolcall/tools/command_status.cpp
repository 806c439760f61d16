#include "domain/toolcall/tools/command_status.hpp"

#include "domain/toolcall/toolcall_entity.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"

namespace corvo::toolcall {

agent_v3::tools::RunCommandResult run_command_result_of(const ide_command::RunTerminalResult& t) {
    agent_v3::tools::RunCommandResult r;
    r.terminal_id = t.terminal_id;
    r.command_id = t.command_id;
    r.pid = t.pid;
    r.std_out = t.stdout_text;
    r.status = t.status;
    r.exit_code = t.exit_code;
    r.cwd = t.cwd;
    r.shell_type = t.shell_type;
    r.command = t.command;
    r.sandbox_trace_file = t.sandbox_trace_file;
    r.toolcall_output_path = t.tool_call_result_file_path;
    return r;
}

CommandStatusConversion convert_command_status_response(
    const ide_command::ToolCommandResponse<ide_command::RunTerminalResult>& reply) {
    CommandStatusConversion out;
    auto data = run_command_result_of(reply.data);
    ToolcallResult result;
    if (auto error = ide_command::ide_command_error_from_code(reply.code, reply.error_message)) {
        result = make_toolcall_result(ToolcallStatus::failed, error->display(), json::encode(data));
    } else {
        result = make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data));
    }
    out.status = result.status;
    out.still_running = data.status == ide_command::TerminalCommandStatus::Running;
    out.result = json::encode(result);
    return out;
}

CommandStatusConversion convert_command_status_response(const ide_command::RunTerminalResult& terminal) {
    ide_command::ToolCommandResponse<ide_command::RunTerminalResult> reply;
    reply.data = terminal;
    return convert_command_status_response(reply);
}

}  // namespace corvo::toolcall

#include "domain/toolcall/tools/command_status.hpp"

#include "domain/toolcall/toolcall_entity.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"

namespace corvo::toolcall {

agent_v3::tools::RunCommandResult run_command_result_of(const ide_command::RunTerminalResult& t) {
    using agent_v3::tools::TerminalStatus;
    agent_v3::tools::RunCommandResult r;
    if (t.terminal_id && t.terminal_id->is_uint64()) r.terminal_id = t.terminal_id->get_uint64();
    else if (t.terminal_id && t.terminal_id->is_int64() && t.terminal_id->get_int64() >= 0)
        r.terminal_id = static_cast<std::uint64_t>(t.terminal_id->get_int64());
    r.command_id = t.command_id.value_or("");
    if (t.pid && *t.pid >= 0) r.pid = static_cast<std::uint64_t>(*t.pid);
    r.std_out = t.stdout_text;
    if (t.status) {
        static constexpr std::pair<std::string_view, TerminalStatus> names[] = {
            {"Init", TerminalStatus::Init}, {"Running", TerminalStatus::Running}, {"Exited", TerminalStatus::Exited},
            {"RunningSkipped", TerminalStatus::RunningSkipped}, {"CommandIdNotFound", TerminalStatus::CommandIdNotFound}};
        for (auto [n, s] : names)
            if (*t.status == n) r.status = s;
    }
    if (t.exit_code) r.exit_code = *t.exit_code;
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
    out.still_running = data.status == agent_v3::tools::TerminalStatus::Running;
    out.result = json::encode(result);
    return out;
}

CommandStatusConversion convert_command_status_response(const ide_command::RunTerminalResult& terminal) {
    ide_command::ToolCommandResponse<ide_command::RunTerminalResult> reply;
    reply.data = terminal;
    return convert_command_status_response(reply);
}

}  // namespace corvo::toolcall

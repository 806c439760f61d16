// The terminal commands of the workspace: a command is started and answered at once; its status,
// input and end are reached later by its command id.

#include "workspace_commands.hpp"
#include "workspace_replies.hpp"

#include <fmt/core.h>

#include <unistd.h>

namespace corvo::host {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace replies;

namespace {

json::value terminal_reply(const TerminalState& state) {
    json::object out;
    out["shellType"] = "bash";
    out["status"] = state.running ? "Running" : "Exited";
    out["exitCode"] = state.exit_code ? json::value(*state.exit_code) : json::value(nullptr);
    out["stdout"] = state.output;
    out["terminalMode"] = "normal";
    out["pid"] = static_cast<std::int64_t>(state.pid);
    out["terminalCursor"] = std::to_string(state.cursor);
    out["commandId"] = state.command_id;
    out["command"] = state.command;
    out["toolCallResultFilePath"] = state.result_file ? json::value(*state.result_file) : json::value(nullptr);
    out["cwd"] = state.cwd;
    out["terminalId"] = state.terminal_id;
    out["sandboxTraceFile"] = nullptr;
    return out;
}

// Where a command's whole output goes when the caller asks for a result file.
std::string result_file_for(std::string_view tool_call_id, std::uint64_t serial) {
    auto dir = fs::temp_directory_path() / "corvo-host" / "command-output";
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    std::string name;
    for (char c : tool_call_id) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    return (dir / fmt::format("{}-{}-{}.log", ::getpid(), serial, name.empty() ? "command" : name)).string();
}

}  // namespace

json::value WorkspaceCommands::run_command(const json::object& args) const {
    TerminalStart start;
    start.command = string_member(args, "command");
    if (start.command.empty()) return failure(params_missing, "Missing params.");
    if (const auto* list = args.if_contains("args"); list && list->is_array())
        for (const auto& a : list->as_array())
            if (a.is_string()) start.args.emplace_back(a.as_string());
    const auto* shell = args.if_contains("isShell");
    start.shell = shell && shell->is_bool() ? shell->as_bool() : start.args.empty();
    if (start.shell && !start.args.empty()) {
        for (const auto& a : start.args) start.command += " " + a;
        start.args.clear();
    }
    auto cwd_text = string_member(args, "cwd");
    auto cwd = judge(cwd_text.empty() ? root_.string() : cwd_text, false);
    if (!cwd) return failure(cwd.error());
    std::error_code ec;
    if (!fs::is_directory(*cwd, ec)) return failure(path_not_found, "File does not exist.");
    start.cwd = cwd->string();
    if (const auto* env = args.if_contains("env"); env && env->is_object())
        for (const auto& [name, value] : env->as_object())
            if (value.is_string()) start.env.emplace_back(std::string(name), std::string(value.as_string()));
    if (string_member(args, "execEnv") == "sandbox") {
        auto storage = string_member(args, "sandboxStoragePath");
        auto config = string_member(args, "sandboxConfigName");
        if (storage.empty() || config.empty()) return failure(params_missing, "Missing params.");
        start.sandbox = std::make_pair(std::move(storage), std::move(config));
    }
    if (bool_member(args, "enableToolCallResultFile")) {
        static std::atomic<std::uint64_t> serial{0};
        start.result_file = result_file_for(string_member(args, "toolCallId"), ++serial);
        start.result_file_threshold = optional_number(args, "toolCallResultFileThreshold");
    }
    auto state = terminals_->start(start);
    if (!state) return failure(1, "Execute command failed: " + state.error());
    return ok(terminal_reply(*state));
}

json::value WorkspaceCommands::check_command(const json::object& args) const {
    auto id = string_member(args, "commandId");
    if (id.empty()) return failure(command_id_missing, "Command ID is required.");
    auto end = string_member(args, "outputPriority") == "top" ? OutputEnd::top : OutputEnd::bottom;
    auto state = terminals_->status(id, optional_number(args, "outputCharacterCount"), end);
    if (!state) {
        TerminalState unknown;
        unknown.command_id = id;
        auto reply = terminal_reply(unknown);
        reply.as_object()["status"] = "CommandIdNotFound";
        return ok(std::move(reply));
    }
    return ok(terminal_reply(*state));
}

json::value WorkspaceCommands::send_to_command(const json::object& args) const {
    auto id = string_member(args, "commandId");
    if (id.empty()) return failure(command_id_missing, "Command ID is required.");
    auto sent = terminals_->send(id, string_member(args, "text"));
    if (!sent && sent.error() == TerminalSessions::InputError::unknown)
        return failure(command_not_found, "Command is not found.");
    if (!sent) return failure(process_not_alive, "The command is not alive.");
    return ok(json::object{{"status", "success"}});
}

json::value WorkspaceCommands::kill_command(const json::object& args) const {
    auto id = string_member(args, "commandId");
    if (id.empty()) return failure(command_id_missing, "Command ID is required.");
    if (!terminals_->kill(id)) return failure(command_not_found, "Command is not found.");
    return ok(nullptr);
}

}  // namespace corvo::host

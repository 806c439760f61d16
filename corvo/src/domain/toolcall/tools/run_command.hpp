#pragma once
// The run_command tool: starts a command in one of the IDE's terminals, then waits for it to end
// (blocking) or returns after a short wait while it goes on (non-blocking). A command left running
// is remembered for its tool call so that the status check can find it later.

#include "domain/toolcall/base_tool.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::chat {
struct AgentContext;
}
namespace corvo::ide_command {
struct RunTerminalResult;
}

namespace corvo::toolcall {

// The time the tool waits by; the tests hand in a clock that only moves when the tool sleeps.
class RunCommandClock {
public:
    virtual ~RunCommandClock() = default;
    // Monotonic time.
    virtual std::chrono::milliseconds now() = 0;
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// steady_clock and a timer on the running coroutine's executor.
std::shared_ptr<RunCommandClock> steady_run_command_clock();

inline constexpr std::string_view run_command_skipped_note =
    "\n<toolcall_skipped_note>\nThis command execution was skipped by user because it was either deemed unnecessary "
    "or had been previously executed successfully.\nYou MUST avoid using similar commands in next steps.\n"
    "</toolcall_skipped_note>\n";

// Whether the output, unchanged for a while, ends in what an interactive program prints while it
// waits for an answer.
bool looks_like_interactive_prompt(std::string_view output);

// What a sandbox launcher's output says about the run.
enum class SandboxErrorType { None, HitRestricted, CreateSandboxFailed, SdkCrash, ProcessLaunchFailed, ProcessCrashed, InitFailed };

struct SandboxOutcome {
    SandboxErrorType type = SandboxErrorType::None;
    std::string restricted_type = "none";  // "none", "file", "network", "file_and_network", "unknown"
    std::optional<std::string> restricted_log;
    std::optional<std::string> internal_error_log;
};

// The markers of the sandbox launcher in the output of a sandboxed command; the first marker of
// the fixed order that is present decides.
SandboxOutcome analyse_sandbox_output(std::string_view output);

// What the safe-delete wrapper printed when it refused a command.
struct SafeDeleteRefusal {
    std::string command;
    std::string shell;
    std::optional<std::string> path;
    std::optional<std::string> list_mode;  // "denylist" or "allowlist"
    std::optional<std::string> list;
};
std::optional<SafeDeleteRefusal> find_safe_delete_refusal(std::string_view output);

// Writes the terminal of a reply into the chat's list of the IDE's terminals: its entry is replaced
// (or added) with the command's state ("Running" or "Exit"), shell and folder.
void update_latest_available_terminals(const chat::AgentContext& context, const ide_command::RunTerminalResult& reply,
                                       std::uint64_t terminal_id);

class RunCommandTool final : public BaseTool {
public:
    // `reader`: where the model's background switch is read (the model configuration by default).
    explicit RunCommandTool(ToolDefinition definition, std::shared_ptr<RunCommandClock> clock = steady_run_command_clock(),
                            std::shared_ptr<ModelConfigReader> reader = nullptr)
        : BaseTool(std::move(definition)), clock_(std::move(clock)), reader_(std::move(reader)) {}

    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;

private:
    std::shared_ptr<RunCommandClock> clock_;
    std::shared_ptr<ModelConfigReader> reader_;
};

}  // namespace corvo::toolcall

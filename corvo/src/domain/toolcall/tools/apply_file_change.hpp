#pragma once
// The last step of every file tool: the change carried out through the IDE (created, renamed,
// patched as a chat snapshot), then, when the edit-file linter check is on, the file's errors
// after the linters had time to settle, written into the change; finally the file-diff count.

#include "domain/diagnostic/diagnostic_service.hpp"
#include "domain/toolcall/toolcall_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

namespace corvo::toolcall {

// A wait of the linter step; a cancelled call ends it early (it then throws as the timer does).
using LinterSleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
// A timer of the current executor, bound to the caller's cancellation.
LinterSleep linter_timer_sleep();

// Whether the old errors are read before the change and how long (seconds, at least 0) to wait
// for the linters after it: the environment first, then the model's settings.
struct LinterWaitSettings {
    bool read_old = false;
    std::int64_t wait_seconds = 0;
};
LinterWaitSettings linter_wait_settings(const model::ModelExtraConfig* model);

boost::asio::awaitable<bool> if_should_enable_edit_file_linter_error(ToolcallContext context);

// Waits as the settings say, reads the errors of `path` and writes the linter fields of `change`
// (unchanged when the read fails). `old` is the read before the change, when one was made.
boost::asio::awaitable<void> collect_edit_file_linter_errors(
    diagnostic::DiagnosticService* service, chat::AgentContext request, std::string path,
    std::optional<std::vector<framework::tool::GetDiagnosticsRightResult>> old, std::int64_t wait_seconds,
    FileToolcallDataChange& change, LinterSleep sleep);

// The change as the IDE carries it out, with the linter fields filled in when the check is on.
// Fails with "Unsupported file action" for a deletion or no change, and with the IDE's error of
// the step that failed.
boost::asio::awaitable<std::expected<void, ToolcallError>> apply_file_change_via_ide(
    ToolcallContext context, FileToolcallDataChange& change, LinterSleep sleep = linter_timer_sleep());

}  // namespace corvo::toolcall

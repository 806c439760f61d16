/*
 * Runs a terminal command through the IDE and reports how it went. RunCommandTool::call starts the
 * command, wait_for_command polls its status until it ends, goes to the background or takes too
 * long, and call then searches the output for sandbox and deletion refusals, builds the result and
 * sends telemetry. Calls share the chat's key-value store: some values are left there for one
 * toolcall id and removed when read, others, such as the terminal list and the output cursor, are
 * written for later calls. Access to the store is made under its lock.
 */
#include "domain/toolcall/tools/run_command.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/sandbox/sandbox_cells.hpp"
#include "domain/sandbox/sandbox_config.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/base_util.hpp"
#include "domain/toolcall/tools/command_status.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "framework/core/interrupt.hpp"
#include "infrastructure/context/context_store.hpp"
#include "infrastructure/protocol/request_records.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <re2/re2.h>

#include <algorithm>
#include <climits>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using agent_v3::tools::RunCommandResult;
using ide_command::TerminalCommandStatus;
using ide_command::IdeCommandError;
using ide_command::RunTerminalResult;

// Bounds for the pause a non-blocking run makes before its first status request: a wish for 500
// becomes 2000 ms, one for 60000 becomes 10000 ms.
constexpr auto min_async_wait = 2000ms;
constexpr auto max_async_wait = 10000ms;
// Upper bound of the same pause when the settings remove blocking. There is no lower bound in that
// mode, so a timeout of 0 goes straight to the first request.
constexpr auto max_removed_blocking_wait = 600000ms;
constexpr auto quick_poll_pause = 5ms;
constexpr int quick_ask_count = 10;
constexpr auto poll_interval = 1000ms;
// How long the IDE may keep answering that it finds no output for the command before the run gives
// up. Earlier answers of that kind are retried.
constexpr auto unknown_command_limit = 10000ms;
// Output has to stay the same for longer than this before a prompt-like ending counts as waiting
// for input; a text that ends in a colon may just be between two lines.
constexpr auto quiet_output_limit = 3000ms;
// Each status request asks for this much from the end of the output, so later searches of the text
// see no more than such a reply holds.
constexpr std::uint64_t poll_output_chars = 1000;

// The real clock behind the RunCommandClock interface. It is monotonic, so a change of the system
// time can't stretch or cut a wait.
class SteadyClock final : public RunCommandClock {
public:
    std::chrono::milliseconds now() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    }
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
        // The timer lives in the coroutine frame and so outlasts the suspension. Awaiting it frees
        // the thread, which a plain thread sleep would hold.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

// The pauses between a command's status requests: every 5 ms for the first 50 ms, in which most
// quick commands end (a sandbox's start included), then doubling up to the one-second cadence of
// long ones.
class PollPacing {
public:
    // Ten pauses of 5 ms come first, then 10, 20, 40, 80, 160, 320 and 640 ms, and from there on
    // 1000 ms, because 1280 is cut to poll_interval.
    std::chrono::milliseconds next() {
        if (quick_asks_ < quick_ask_count) {
            ++quick_asks_;
            return quick_poll_pause;
        }
        const auto pause = pause_;
        pause_ = std::min(pause_ * 2, poll_interval);
        return pause;
    }

private:
    int quick_asks_ = 0;
    std::chrono::milliseconds pause_ = 2 * quick_poll_pause;
};

// ---- the agent context's shared values ----

std::optional<std::string> text_of(const bj::value& v) {
    // A string is returned bare; serializing it would add quotes and break comparisons such as the
    // one with "in_sandbox". Other values come back as their JSON text.
    if (const auto* s = v.if_string()) return std::string(*s);
    return bj::serialize(v);
}

// Removes the value under prefix + id, or when that key is absent the bare prefix's, and answers it.
std::optional<std::string> take_keyed_value(const chat::AgentContext& context, std::string_view prefix,
                                            const std::string& id) {
    // A value counts for one reader: a second call with the same id finds nothing unless it was
    // put again. A value under the bare prefix goes to whichever call asks first.
    if (!context.kv_store) return std::nullopt;
    std::lock_guard lock(context.kv_store->m);
    auto& values = context.kv_store->values;
    auto it = values.find(std::string(prefix) + id);
    if (it == values.end()) it = values.find(std::string(prefix));
    if (it == values.end()) return std::nullopt;
    // The text is copied out before the erase, which invalidates the iterator.
    auto out = text_of(it->second);
    values.erase(it);
    return out;
}

// Replaces an earlier value under the same key, and does nothing when the chat has no store.
void put_value(const chat::AgentContext& context, std::string key, std::string value) {
    if (!context.kv_store) return;
    std::lock_guard lock(context.kv_store->m);
    context.kv_store->values.insert_or_assign(std::move(key), bj::value(std::move(value)));
}

// ---- settings of the model's extra configuration ----

struct RunSettings {
    // When set, the model's own blocking wish is ignored and the command is watched for one
    // timeout, then left in the background if it still runs.
    bool remove_blocking = false;
    std::optional<std::uint64_t> default_timeout_ms;
    // Thirty minutes, unless the model's configuration sets another limit.
    std::chrono::milliseconds max_blocking{1800000};
    std::uint64_t output_chars = 2000;
    std::optional<model::SaveToolcallResultItemConfig> save_config;
};

// Without a model, or for settings the model doesn't have, the defaults above hold.
RunSettings settings_of(const model::CustomModel* m) {
    RunSettings s;
    if (!m) return s;
    using P1 = model::ModelExtraConfigPart1;
    using P3 = model::ModelExtraConfigPart3;
    s.remove_blocking = model::extra_setting(*m, &P1::run_command_remove_blocking).value_or(false);
    s.default_timeout_ms = model::extra_setting(*m, &P1::run_command_default_timeout_ms);
    if (auto max = model::extra_setting(*m, &P1::run_command_max_blocking_ms)) {
        // The configured value is 128 bits wide. It is capped before the cast, since a larger
        // number would not fit the signed 64-bit count and could turn negative.
        constexpr unsigned __int128 cap = std::numeric_limits<std::int64_t>::max();
        s.max_blocking = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(max->value, cap)));
    }
    s.output_chars = model::extra_setting(*m, &P1::run_command_output_char_count).value_or(2000);
    // The save settings are keyed by tool name; without an entry for this one, save_config stays
    // unset and the start request leaves its file options alone.
    if (auto save = model::extra_setting(*m, &P3::save_toolcall_result_config))
        if (auto it = save->find("RunCommand"); it != save->end()) s.save_config = it->second;
    return s;
}

// `command`, a blank, and the arguments joined with blanks.
std::string command_line_of(const RunCommandParams& p) {
    // The blank is added even without arguments. call depends on that when it cuts the argument
    // text out of the line again.
    std::string line = p.command + " ";
    if (p.args)
        for (std::size_t i = 0; i < p.args->size(); ++i) line += (i ? " " : "") + (*p.args)[i];
    return line;
}

// The cast matters: std::isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string rtrim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// The output from the marker's first occurrence on, cut to 200 characters.
std::string excerpt_at(std::string_view output, std::size_t at) {
    std::string_view rest = output.substr(at);
    std::size_t chars = 0;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
        // Only bytes that start a UTF-8 character are counted, and the loop stops at the start of
        // the 201st, so no character is cut in half.
        if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) {
            if (chars == 200) break;
            ++chars;
        }
    }
    return std::string(rest.substr(0, i));
}

std::string_view sandbox_error_type_name(SandboxErrorType t) {
    switch (t) {
        case SandboxErrorType::None: return "None";
        case SandboxErrorType::HitRestricted: return "HitRestricted";
        case SandboxErrorType::CreateSandboxFailed: return "CreateSandboxFailed";
        case SandboxErrorType::SdkCrash: return "SdkCrash";
        case SandboxErrorType::ProcessLaunchFailed: return "ProcessLaunchFailed";
        case SandboxErrorType::ProcessCrashed: return "ProcessCrashed";
        case SandboxErrorType::InitFailed: return "InitFailed";
    }
    return "None";
}

// Names for internal sandbox failures only. None and HitRestricted give an empty text, and the
// telemetry code asks only after ruling both out.
std::string_view sandbox_error_wire_name(SandboxErrorType t) {
    switch (t) {
        case SandboxErrorType::CreateSandboxFailed: return "create_sandbox_failed";
        case SandboxErrorType::SdkCrash: return "sdk_crash";
        case SandboxErrorType::ProcessLaunchFailed: return "process_launch_failed";
        case SandboxErrorType::ProcessCrashed: return "process_crashed";
        case SandboxErrorType::InitFailed: return "init_failed";
        default: return "";
    }
}

}  // namespace

// Writes the terminal of a reply into the chat's list of the IDE's terminals: its entry is replaced
// (or added) with the command's state ("Running" or "Exit"), shell and folder.
void update_latest_available_terminals(const chat::AgentContext& context, const ide_command::RunTerminalResult& reply,
                                       std::uint64_t terminal_id) {
    // Terminal id 0 means the reply named no terminal, so there is no entry to write.
    if (!context.kv_store || terminal_id == 0) return;
    // Held over the whole read, change and write, so two commands ending together can't lose each
    // other's entry. put_value takes the same lock and therefore isn't used here.
    std::lock_guard lock(context.kv_store->m);
    auto& values = context.kv_store->values;
    std::vector<protocol::TerminalInfoItem> terminals;
    if (auto it = values.find(std::string(context::latest_available_terminals_key)); it != values.end()) {
        bj::value stored = it->second;
        // The list may be stored as JSON text or as a JSON value. Text that doesn't parse becomes
        // null, which yields an empty list, and the update goes on from there.
        if (const auto* text = stored.if_string()) {
            boost::system::error_code ec;
            stored = bj::parse(*text, ec);
            if (ec) stored = nullptr;
        }
        if (auto read = json::from_value<std::vector<protocol::TerminalInfoItem>>(stored)) terminals = std::move(*read);
    }
    protocol::TerminalInfoItem item;
    // The record holds a 32-bit id, so larger ids are cut to INT32_MAX instead of wrapping to a
    // negative number.
    item.terminal_id = static_cast<std::int32_t>(std::min<std::uint64_t>(terminal_id, INT32_MAX));
    // Anything but Running, RunningSkipped included, is listed as "Exit".
    item.status = reply.status == TerminalCommandStatus::Running ? "Running" : "Exit";
    item.command = reply.command;
    item.command_id = reply.command_id;
    item.cwd = reply.cwd.value_or("");
    item.shell_type = reply.shell_type.value_or("");
    auto same = std::ranges::find(terminals, item.terminal_id, &protocol::TerminalInfoItem::terminal_id);
    if (same != terminals.end()) *same = std::move(item);
    else terminals.push_back(std::move(item));
    values.insert_or_assign(std::string(context::latest_available_terminals_key), json::encode(terminals));
}


// Guesses from the text alone whether a program waits for input. Some signs must end the output,
// others may stand anywhere in it. "Project name: " matches through its colon, but so would a log
// ending in "Building:", which is why the caller also waits for the output to stay quiet.
bool looks_like_interactive_prompt(std::string_view output) {
    static const RE2 diamond("\xE2\x97\x86  .*:\\s*\n");
    // Prompts often leave a blank after the colon, which would hide the ending if it were not
    // trimmed.
    std::string trimmed = rtrim(output);
    return trimmed.ends_with(':') || output.find("Press ^C at any time to quit.") != std::string_view::npos ||
           trimmed.ends_with("press h to show help, press q to quit") || trimmed.ends_with("Ok to proceed? (y)") ||
           RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), diamond);
}

// One shared instance is enough, since the clock keeps no state.
std::shared_ptr<RunCommandClock> steady_run_command_clock() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

// Recognises sandbox trouble by fixed phrases in the output. The order of the table decides, not
// the position in the text: HitRestricted comes last, so an internal error wins when both appear.
SandboxOutcome analyse_sandbox_output(std::string_view output) {
    static constexpr std::pair<std::string_view, SandboxErrorType> markers[] = {
        {"VEMO Sandbox Error: init failed", SandboxErrorType::InitFailed},
        {"VEMO Sandbox Error: create_sandbox failed", SandboxErrorType::CreateSandboxFailed},
        {"VEMO Sandbox Error: sdk crash with code", SandboxErrorType::SdkCrash},
        {"VEMO Sandbox Error: process launch failed", SandboxErrorType::ProcessLaunchFailed},
        {"VEMO Sandbox Error: process crashed", SandboxErrorType::ProcessCrashed},
        {"VEMO Sandbox Error: hit restricted", SandboxErrorType::HitRestricted},
    };
    SandboxOutcome out;
    for (auto [marker, type] : markers) {
        auto at = output.find(marker);
        if (at == std::string_view::npos) continue;
        out.type = type;
        if (type != SandboxErrorType::HitRestricted) {
            out.internal_error_log = excerpt_at(output, at);
            return out;
        }
        out.restricted_log = excerpt_at(output, at);
        // The details are searched in the whole output, not in the excerpt, which ends after 200
        // characters. A file and a udp line together give "file_and_network"; neither gives
        // "unknown".
        bool file = output.find("Not allow operate files:") != std::string_view::npos;
        bool network = output.find("Not allow tcp network access:") != std::string_view::npos ||
                       output.find("Not allow udp network access:") != std::string_view::npos;
        out.restricted_type = file && network ? "file_and_network" : file ? "file" : network ? "network" : "unknown";
        return out;
    }
    return out;
}

// Finds the message of a refused deletion. "Execute 'rm' via zsh: operation not permitted" gives
// command rm and shell zsh; without such a line there is no refusal. The path and list lines are
// extras and may be missing.
std::optional<SafeDeleteRefusal> find_safe_delete_refusal(std::string_view output) {
    // The patterns are static so that each is compiled once; matching with a const RE2 is allowed
    // from several threads at a time.
    static const RE2 refusal("Execute '([^']+)' via ([^:]+): operation not permitted");
    static const RE2 path_line("Refuse to delete or operate '([^']+)': path (in|not in) (\\w+)");
    static const RE2 deny_line(
        "Not allowed to delete or operate files under these paths and their subdirectories: '([^']+)'");
    static const RE2 allow_line(
        "Only allowed to delete or operate files under these paths and their subdirectories: '([^']+)'");
    SafeDeleteRefusal out;
    const re2::StringPiece text(output.data(), output.size());
    if (!RE2::PartialMatch(text, refusal, &out.command, &out.shell)) return std::nullopt;
    std::string path, where, list_name;
    if (RE2::PartialMatch(text, path_line, &path, &where, &list_name)) {
        out.path = path;
        // "path in" means a listed path was hit, hence the denylist; "path not in" means the path
        // is outside the allowlist. The mode then picks which of the two list lines to look for.
        out.list_mode = where == "in" ? "denylist" : "allowlist";
        std::string list;
        if (RE2::PartialMatch(text, *out.list_mode == "denylist" ? deny_line : allow_line, &list)) out.list = list;
    }
    return out;
}

namespace {

// What the IDE is asked to start: the command, where it runs (in the sandbox or on the host) and
// how its output is kept.
ide_command::RunTerminalParams start_params_of(const RunCommandParams& p, const std::string& id, bool sandboxed,
                                               const chat::AgentContext& request, const RunSettings& settings) {
    ide_command::RunTerminalParams start;
    start.tool_call_id = id;
    start.command = p.command;
    start.args = p.args.value_or(std::vector<std::string>{});
    start.cwd = p.cwd;
    // Absent args mean that command is a whole shell line. An empty args list is something else: a
    // program started without arguments.
    start.is_shell = !p.args.has_value();
    start.target_terminal = p.target_terminal;
    // The choice was made before this call and arrives as a flag taken from the store; nothing
    // here decides it.
    start.exec_env = bj::value(sandboxed ? "sandbox" : "host");
    start.sandbox_storage_path = sandbox_cells::sandbox_config_storage_path();
    start.sandbox_config_name = request.project_id.value_or("");
    start.sandbox_log_dir = base::read_env_var(base::env::manager_log_dir);
    // With blocking removed the IDE is told so explicitly; otherwise the model's value is passed
    // on, absent if it was absent.
    if (settings.remove_blocking) start.blocking = false;
    else start.blocking = p.blocking;
    if (settings.save_config) {
        start.enable_tool_call_result_file = settings.save_config->enable;
        start.tool_call_result_file_threshold = settings.save_config->threshold;
    }
    return start;
}

// How the wait for a started command ended: its last status and what it said on the way.
struct CommandWait {
    // Replaced at every poll and reset to an empty reply when a poll fails, so whatever must
    // survive that is kept in the other fields.
    RunTerminalResult current;
    std::uint64_t terminal_id = 0;
    std::optional<std::string> output_path;
    // Set only when a running command is handed to the background, to "timeout" or
    // "interactive_command".
    std::optional<std::string> bg_reason;
    // Stays true once seen, even when the command runs normally afterwards.
    bool installing_powershell = false;
};

// Asks the IDE for the command's status until it ends, goes to the background, or waits too long.
boost::asio::awaitable<std::expected<CommandWait, ToolcallError>> wait_for_command(
    std::shared_ptr<RunCommandClock> clock, std::shared_ptr<ModelConfigReader> reader, SharedToolcallContext context,
    RunCommandParams p, std::string line, std::string command_id, bool blocking, RunSettings settings,
    std::shared_ptr<const model::CustomModel> model, std::chrono::milliseconds start_time, CommandWait w) {
    // The arguments came in by value because the coroutine starts only when awaited and then lives
    // across suspensions; its frame owns them. This reference is valid as long as the frame holds
    // context.
    const chat::AgentContext& request = context->request_context();

    // Stopping the wait early makes sense only if the model can answer the prompt, so it needs
    // both the send_to_command tool and the model's feature flag.
    bool background_switch = false;
    {
        bool offers_send = false;
        {
            // The lock ends with this block, before the flag is awaited; holding a mutex over a
            // suspension could stall other users of the state.
            std::lock_guard lock(context->state->mutex);
            offers_send = std::ranges::find(context->state->tool_names, ToolName::send_to_command) !=
                          context->state->tool_names.end();
        }
        if (offers_send && model) {
            bool flag = co_await model_feature_flag(model->config_name, request, std::nullopt, false, reader);
            background_switch = flag;
            if (flag) CORVO_LOG_INFO("send_to_command tool has enabled, will enable switch command to background");
        }
    }

    std::optional<std::string> last_output;
    std::chrono::milliseconds output_since{0};
    PollPacing pacing;
    for (;;) {
        ide_command::CheckCommandStatusParams ask{command_id, poll_output_chars, "bottom"};
        auto polled = co_await ide_command::invoke_check_run_command_status_command(request, ask);
        const auto elapsed = clock->now() - start_time;
        if (!polled) {
            const IdeCommandError& e = polled.error();
            CORVO_LOG_ERROR("[Toolcall] check command status failed with err: {}", e.display());
            // The old reply is dropped. Errors other than the two kinds below fall through to the
            // ordinary checks and are asked again in a blocking run until the time limit.
            w.current = RunTerminalResult{};
            // The continue skips the checks below, so even a non-blocking run keeps asking while
            // PowerShell is being installed.
            if (e.kind == IdeCommandError::Kind::WindowsPowerShellInstalling) {
                w.installing_powershell = true;
                co_await clock->sleep(pacing.next());
                continue;
            }
            if (e.kind == IdeCommandError::Kind::CommandOutputNotFoundError) {
                // At 8000 ms the request is repeated; past 10000 ms the run ends with an error
                // that names the command and the time spent.
                if (elapsed > unknown_command_limit) {
                    std::string text =
                        "command " + line + " wait too long, cost: " + std::to_string(elapsed.count()) + "ms";
                    CORVO_LOG_ERROR("{}", text);
                    co_return std::unexpected(ToolcallError::of(ToolcallError::Kind::InvalidCommand, std::move(text)));
                }
                co_await clock->sleep(pacing.next());
                continue;
            }
        } else {
            w.current = std::move(polled->data);
            // A reply without a terminal id does not overwrite one learnt earlier.
            if (auto t = run_command_result_of(w.current); t.terminal_id != 0) w.terminal_id = t.terminal_id;
            if (w.current.tool_call_result_file_path) w.output_path = w.current.tool_call_result_file_path;
        }

        // A non-blocking run has already had its pause in call, so one answer is enough. It is
        // recorded as a background command here, whatever its status; blocking runs are recorded
        // in call.
        if (!blocking) {
            if (settings.remove_blocking && w.current.status == TerminalCommandStatus::Running) w.bg_reason = "timeout";
            context->record_background_command(command_id, line, p.cwd);
            break;
        }
        if (w.current.status == TerminalCommandStatus::Exited || w.current.status == TerminalCommandStatus::RunningSkipped) break;
        // Checked after the status, so a command that ended in this very poll counts as ended, not
        // as too long.
        if (elapsed > settings.max_blocking) {
            CORVO_LOG_INFO("command {} reach max blocking time, cost: {}ms, max_blocking_time: {}ms", line,
                           elapsed.count(), settings.max_blocking.count());
            break;
        }
        if (w.current.status == TerminalCommandStatus::Running && background_switch) {
            // A program that switched to the alternate screen is taken as interactive at once,
            // without waiting for quiet output.
            if (w.current.terminal_mode && *w.current.terminal_mode == "alternate") {
                CORVO_LOG_INFO("Detected that command  {} may be an interactive command: terminal mode set is alternate",
                               line);
                w.bg_reason = "interactive_command";
                break;
            }
            const std::string output = w.current.stdout_text.value_or("");
            const auto now = clock->now();
            // Any change restarts the quiet period. A prompt first seen at 4000 ms is not accepted
            // at 7000 ms, where exactly 3000 ms have passed, but at the next poll after that.
            if (!last_output || *last_output != output) {
                last_output = output;
                output_since = now;
            } else if (now - output_since > quiet_output_limit && looks_like_interactive_prompt(output)) {
                CORVO_LOG_INFO("Detected that command  {} may be an interactive command: by log", line);
                w.bg_reason = "interactive_command";
                break;
            }
        }
        co_await clock->sleep(pacing.next());
    }
    co_return w;
}

// What the run's telemetry event reports of it.
struct RunReport {
    // Mostly references to locals of call, so a report must not outlive that call;
    // report_command_result uses it up before returning.
    const RunCommandParams& params;
    const std::string& args_text;
    bool blocking;
    const RunCommandResult& data;
    const RunTerminalResult& current;
    const SandboxOutcome& sandbox;
    const std::optional<SafeDeleteRefusal>& refusal;
    const std::string& last_restricted;
    bool has_sandbox_json = false;
    bool has_network_control = false;
};

// Takes the event by value and ends it, so it can be reported once. Its start time was set at the
// beginning of the call.
void report_command_result(telemetry::DrelmEvent event, const ToolcallContext& context,
                           const model::CustomModel* model, const RunReport& r) {
    telemetry::AgentToolRunCommandResultDrelmParams payload;
    payload.has_sandbox_json = r.has_sandbox_json ? "true" : "false";
    payload.has_network_control = r.has_network_control ? "true" : "false";
    payload.chat_model = model ? model->model_name : std::string();
    payload.session_id = context.session_id();
    payload.message_id = context.message_id();
    // Numbers from 31 up are reported as "unknown" and not cast to the enum.
    payload.agent_type = context.agent_type() < 31
                             ? std::string(agent_v3::agent_type_as_str(static_cast<agent_v3::AgentType>(context.agent_type())))
                             : std::string("unknown");
    payload.command = r.params.command;
    payload.args = r.args_text;
    payload.exit_code = telemetry::command_exit_code(r.current.exit_code);
    if (const auto& refusal = r.refusal) {
        payload.safe_rm_alias_hit = true;
        payload.safe_rm_alias_origin_command = refusal->command;
        payload.safe_rm_alias_shell_type = refusal->shell;
        payload.safe_rm_alias_refuse_path = refusal->path;
        payload.safe_rm_alias_hit_list_mode = refusal->list_mode;
        payload.safe_rm_alias_allow_or_deny_list = refusal->list;
    }
    const SandboxOutcome& sandbox = r.sandbox;
    // Hitting a restriction is not an internal error: the command's own status is reported then,
    // while an internal sandbox failure replaces it with its wire name.
    const bool internal_error = sandbox.type != SandboxErrorType::None && sandbox.type != SandboxErrorType::HitRestricted;
    payload.status = internal_error ? std::string(sandbox_error_wire_name(sandbox.type))
                                    : std::string(ide_command::terminal_command_status_name(r.data.status));
    payload.blocking = r.blocking ? "true" : "false";
    payload.now_run_mode = r.data.history_run_mode.value_or("");
    payload.hit_restricted_sandbox = sandbox.type != SandboxErrorType::None ? "true" : "false";
    payload.hit_restricted_type = sandbox.restricted_type;
    payload.last_hit_restricted_type = r.last_restricted;
    payload.sandbox_restricted_log = sandbox.restricted_log;
    payload.sandbox_internal_error_log = sandbox.internal_error_log;
    payload.shell_execute_strategy = telemetry::shell_execute_strategy_of(context.request_context().custom_params);
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(context.request_context()),
                               telemetry::DrelmName::tool_run_command_result, payload);
}

}  // namespace

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> RunCommandTool::call(SharedToolcallContext context,
                                                                                    std::string, bj::value params) {
    auto decoded = deserialize_tool_params<RunCommandParams>(params);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    const RunCommandParams p = std::move(*decoded);
    const chat::AgentContext& request = context->request_context();
    const std::string id = context->toolcall_id();
    const std::string line = command_line_of(p);

    // Only the presence of the key counts, not its value. Reading it removes it, so it applies to
    // this run alone.
    const bool sandboxed = take_keyed_value(request, context::run_command_in_sandbox_key, id).has_value();
    auto model = context->model_handle();
    const RunSettings settings = settings_of(model.get());
    // Taken before this run can write the same key further down; otherwise telemetry would show
    // the new restriction as the previous one.
    const std::string last_restricted =
        take_keyed_value(request, context::last_hit_restricted_type_key, id).value_or("");
    const auto started_at = std::chrono::steady_clock::now();
    telemetry::DrelmEvent event(started_at);

    // This check comes before the start request, so a refused command never reaches a terminal.
    if (util::plan_command_deny_list().contains(p.command))
        co_return std::unexpected(ToolcallError::of(
            ToolcallError::Kind::InvalidCommand,
            "The `" + p.command +
                "` command may cause harmful effects. You are not allowed to execute it; please choose a safer command."));

    ide_command::RunTerminalParams start = start_params_of(p, id, sandboxed, request, settings);

    auto started = co_await ide_command::run_command_in_terminal_command(request, start);
    if (!started)
        co_return std::unexpected(ide_failure_to_tool_error(started.error(), "Execute command `" + line + "` failed"));
    RunTerminalResult current = std::move(*started);
    // Kept apart because current is replaced by later replies: the command id and pid are taken
    // from this first one.
    const RunCommandResult first = run_command_result_of(current);
    std::uint64_t terminal_id = first.terminal_id;
    std::optional<std::string> output_path = first.toolcall_output_path;

    // The waiting mode.
    bool blocking = true;
    std::chrono::milliseconds wait{min_async_wait};
    if (settings.remove_blocking) {
        blocking = false;
        // The call's timeout comes first, then the model's default, then 30000 ms. A timeout of
        // 900000 is cut to 600000.
        std::uint64_t ms = p.timeout.value_or(settings.default_timeout_ms.value_or(30000));
        // The inner minimum cuts the unsigned value to 2147483648 before the cast, so a huge
        // number can't become a negative duration.
        wait = std::min(std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1u << 31))),
                        max_removed_blocking_wait);
    } else {
        // blocking wins over is_blocking, and a call that gives neither waits for the command.
        blocking = p.blocking.value_or(p.is_blocking.value_or(true));
        std::uint64_t ms = p.wait_ms_before_async.value_or(2000);
        wait = std::clamp(std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1u << 31))),
                          min_async_wait, max_async_wait);
    }
    if (!blocking) co_await clock_->sleep(wait);
    // Taken after the pause, so max_blocking and the unknown-command limit don't count the time
    // slept above.
    const auto start_time = clock_->now();
    const std::string command_id = first.command_id;
    CommandWait waited{std::move(current), terminal_id, std::move(output_path)};
    auto waiting = wait_for_command(clock_, reader_, context, p, line, command_id, blocking, settings, model,
                                    start_time, std::move(waited));
    auto ended = co_await std::move(waiting);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    current = std::move(ended->current);
    terminal_id = ended->terminal_id;
    output_path = std::move(ended->output_path);
    const std::optional<std::string> bg_reason = std::move(ended->bg_reason);
    const bool installing_powershell = ended->installing_powershell;

    // Uses the terminal id gathered over all replies, since the last reply may lack one.
    update_latest_available_terminals(request, current, terminal_id);
    const bool still_running = current.status == TerminalCommandStatus::Running;
    // A blocking run that stopped waiting, through the time limit or a prompt, leaves its command
    // running. The non-blocking case was recorded in wait_for_command, so no command is recorded
    // twice.
    if (blocking && still_running) context->record_background_command(command_id, line, p.cwd);
    // A separate event built from the same start time, because the main event is still open and is
    // ended by the final report.
    if (installing_powershell)
        telemetry::end_drelm_event_without_context(
            telemetry::DrelmEvent(started_at), telemetry::DrelmName::toolcall_custom_event,
            telemetry::DrelmToolcallCustomEventParams{telemetry::DrelmToolcallCustomEventKind::runcommandinstallpowershell});

    RunCommandResult data = run_command_result_of(current);
    // Copied before the output is shortened for the model, so that markers outside the kept part
    // are still found.
    const std::string full_output = data.std_out.value_or("");
    // These fields are set again because the last reply may be an empty one left by a failed poll.
    data.terminal_id = terminal_id;
    data.command_id = command_id;
    data.pid = first.pid;
    if (data.std_out) data.std_out = truncate_tool_output(*data.std_out, 0, settings.output_chars, "bottom");
    data.run_command_to_bg_reason = bg_reason;
    data.toolcall_output_path = output_path;

    // The outcome for the run policy and the next calls.
    if (still_running) {
        // Stored under the command's id even when the reply has no cursor; the text is then empty
        // and replaces any older cursor.
        std::string cursor;
        if (current.terminal_cursor) cursor = *current.terminal_cursor;
        put_value(request, std::string(context::command_terminal_cursor_key) + command_id, std::move(cursor));
    }
    SandboxOutcome sandbox;
    // Only sandboxed runs are searched for sandbox markers, so a host command that prints such a
    // phrase is not misjudged. Deletion refusals are looked for in both cases.
    if (sandboxed && !full_output.empty()) sandbox = analyse_sandbox_output(full_output);
    std::optional<SafeDeleteRefusal> refusal;
    if (!full_output.empty()) refusal = find_safe_delete_refusal(full_output);
    // The fallback "manual" means this optional always holds a value, which the later uses of
    // *data.history_run_mode depend on.
    data.history_run_mode = take_keyed_value(request, context::history_run_mode_key, id).value_or("manual");
    data.sandbox_status = take_keyed_value(request, context::history_sandbox_status_key, id);
    // Skips the command and the blank after it: for "git log -n" the command has 3 characters, so
    // the text from 4 on is "log -n". Without arguments the line ends in that blank and the result
    // is empty.
    const std::string args_text = line.substr(p.command.size() + 1);
    CORVO_LOG_INFO(
        "run_command finish, toolcall_id: {}, now_run_mode: {}, hit_safe_rm_alias: {}, is_run_in_sandbox: {} , "
        "sandbox_error_type: {}",
        id, *data.history_run_mode, refusal.has_value(), sandboxed, sandbox_error_type_name(sandbox.type));
    if (refusal)
        CORVO_LOG_INFO("run_command hit_safe_rm_alias info: '{}' via {}, refuse_path: {}, list_mode: {}, list: {}",
                       refusal->command, refusal->shell, refusal->path.value_or(""), refusal->list_mode.value_or(""),
                       refusal->list.value_or(""));
    if (sandbox.type != SandboxErrorType::None || refusal)
        CORVO_LOG_INFO("run_command hit_sandbox_error or hit_safe_rm_alias: command {}, args: {}, sandbox_restricted_log: {}",
                       p.command, args_text, sandbox.restricted_log.value_or(""));

    ToolcallResult result = make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data));
    if (still_running) result.status = ToolcallStatus::running;
    // Restrictions and internal failures alike attach the interrupt, next to the normal status and
    // data. Only a restriction also leaves its kind under this call's id, where another run with
    // the same id picks it up as last_restricted.
    if (sandbox.type != SandboxErrorType::None) {
        if (sandbox.type == SandboxErrorType::HitRestricted)
            put_value(request, std::string(context::last_hit_restricted_type_key) + id, sandbox.restricted_type);
        result.interrupt = framework::core::InterruptReason(
            framework::core::interrupt_reason::RetryManualConfirm{bj::object{}});
    }

    // Whether the user has a sandbox file, and for a sandboxed run whether its permissions control
    // the network.
    auto json_probe = [] { return sandbox_config::has_sandbox_json_file(); };
    // File access goes through run_blocking, away from the coroutine's own flow.
    const bool has_sandbox_json = *co_await base::run_blocking(std::move(json_probe));
    bool has_network_control = false;
    if (*data.history_run_mode == "in_sandbox") {
        auto fetched = co_await dynamic_config::get_dynamic_config_with_fetch(request);
        // Stays empty when the fetch fails; the sandbox configuration is then loaded from the
        // folders with a null section.
        std::optional<dynamic_config::DynamicAutoRunConfig> section;
        if (fetched) section = std::move(fetched->kesto_app.auto_run_config);
        std::vector<std::string> folders = request.workspace_folders.value_or(std::vector<std::string>{});
        // The lambda owns both values by move, and the pointer it passes on refers to its own copy
        // of section.
        auto load = [section = std::move(section), folders = std::move(folders)] {
            return sandbox_config::has_network_permission(
                sandbox_config::load_sandbox_config(section ? &*section : nullptr, folders));
        };
        has_network_control = *co_await base::run_blocking(std::move(load));
    }

    RunReport report{p, args_text, blocking, data, current, sandbox, refusal, last_restricted};
    report.has_sandbox_json = has_sandbox_json;
    report.has_network_control = has_network_control;
    report_command_result(std::move(event), *context, model.get(), report);
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> RunCommandTool::format_result(SharedToolcallContext context, bj::value,
                                                                  ToolcallResult result) {
    // A skipped command has no terminal result to render, so it gets a fixed note.
    if (result.status == ToolcallStatus::skipped) co_return std::string(run_command_skipped_note);
    co_return render_terminal_result(telemetry::drelm_context_of(context->request_context()), result.data,
                                     context->agent_type());
}

}  // namespace corvo::toolcall

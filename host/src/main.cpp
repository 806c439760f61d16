// corvo-host: a stand-in for the IDE host. Loads the plug-in library, offers it the host IPC
// tables, and plays one IDE connection over standard input and output.
#include "boot_service.hpp"
#include "ckg_relay.hpp"
#include "chat_command.hpp"
#include "command_table.hpp"
#include "drain_tracker.hpp"
#include "host_process.hpp"
#include "host_tables.hpp"
#include "ide_connection.hpp"
#include "json_file.hpp"
#include "line_output.hpp"
#include "notes.hpp"
#include "options.hpp"
#include "host_network.hpp"
#include "plugin.hpp"
#include "serial_executor.hpp"
#include "sql_command.hpp"
#include "ws_token.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "infrastructure/transport/websocket.hpp"

#include <fmt/core.h>

#include <memory>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <execinfo.h>
#include <unistd.h>
#include <pthread.h>

namespace fs = std::filesystem;
namespace env = corvo::base::env;
using corvo::base::read_env_bytes;
using namespace corvo::host;

namespace {

// A crash writes the stack of the thread that crashed to standard error before the process dies
// of its signal, so that a rare crash leaves more than its exit status.
void report_crash(int signal) {
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    static constexpr char head[] = "corvo-host: fatal signal, stack of the crashing thread:\n";
    (void)!::write(2, head, sizeof head - 1);
    ::backtrace_symbols_fd(frames, n, 2);
    ::raise(signal);
}

void install_crash_report() {
    void* warm[1];
    (void)::backtrace(warm, 1);  // loads the unwinder now, not inside the handler
    struct sigaction action {};
    action.sa_handler = report_crash;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(signal, &action, nullptr);
}

constexpr auto server_start_wait = std::chrono::seconds(5);

// SIGINT and SIGTERM, blocked in every thread (the library's included, as threads inherit the
// mask) so that they reach only the host's own wait for them.
sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

int wait_for_stop_signal() {
    auto signals = stop_signals();
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    return received;
}

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// The address the library's WebSocket server listens on, as it reads HOST0 and PORT0.
std::string websocket_address() {
    auto host = read_env_bytes(env::ws_host).value_or("127.0.0.1");
    auto port = corvo::transport::websocket_port_from(read_env_bytes(env::ws_port));
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return fmt::format("ws://{}:{}", host, port);
}

int run_probe(const Plugin& plugin, const Options& options, LineOutput& output) {
    for (const auto& name : options.probe_names)
        output.write_line(fmt::format("{}: {}", name, plugin.get_interface(name.c_str()) ? "table" : "null"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    install_crash_report();
    if (argc > 1 && std::string_view(argv[1]) == "sql")
        return run_sql_command(std::span<char* const>(argv + 2, static_cast<size_t>(argc - 2)));
    if (argc > 1 && std::string_view(argv[1]) == "chat")
        finish(run_chat_command(std::span<char* const>(argv + 2, static_cast<size_t>(argc - 2))));
    if (argc > 1 && std::string_view(argv[1]) == "revert")
        finish(run_revert_command(std::span<char* const>(argv + 2, static_cast<size_t>(argc - 2))));
    // The host reads messages with the library's own reader, whose copy in this program must not
    // log as if it were the library.
    corvo::base::logger().set_level(spdlog::level::off);
    int stdout_fd = take_standard_output();
    if (stdout_fd < 0) {
        note("cannot set up standard output: {}", std::strerror(errno));
        return 1;
    }
    LineOutput output(stdout_fd);

    auto parsed = parse_options(std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1)));
    if (!parsed) {
        note("{}", parsed.error());
        std::fputs(usage_text().c_str(), stderr);
        finish(exit_bad_input);
    }
    const Options& options = *parsed;
    if (options.help) {
        auto text = usage_text();
        text.pop_back();
        output.write_line(text);
        finish(0);
    }

    const std::string library_path = options.lib.value_or(default_library_path());
    if (options.probe) {
        auto plugin = Plugin::load(library_path);
        if (!plugin) {
            note("{}", plugin.error());
            finish(1);
        }
        finish(run_probe(*plugin, options, output));
    }

    auto ckg_target = use_ckg_option(options.ckg);
    if (!ckg_target) {
        note("{}", ckg_target.error());
        finish(exit_bad_input);
    }
    auto record = BootService::builtin_record();
    if (options.boot_config) {
        auto loaded = read_json_object_file(*options.boot_config);
        if (!loaded) {
            note("--boot-config {}: {}", *options.boot_config, loaded.error());
            finish(exit_bad_input);
        }
        record = std::move(*loaded);
    }
    CommandTable commands;
    std::shared_ptr<const WorkspaceCommands> workspace;
    if (options.commands) {
        auto loaded = CommandTable::load(*options.commands);
        if (!loaded) {
            note("--commands {}: {}", *options.commands, loaded.error());
            finish(exit_bad_input);
        }
        commands = std::move(*loaded);
    }
    if (options.workspace) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*options.workspace, ec)) {
            note("--workspace {}: not a folder", *options.workspace);
            finish(exit_bad_input);
        }
        auto settings = WorkspaceCommands::default_settings();
        settings.terminal.timeout = options.command_timeout;
        if (options.editors) {
            auto editors = read_json_object_file(*options.editors);
            if (!editors) {
                note("--editors {}: {}", *options.editors, editors.error());
                finish(exit_bad_input);
            }
            settings.editors = std::move(*editors);
        }
        workspace = std::make_shared<const WorkspaceCommands>(*options.workspace, std::move(settings));
        commands.set_workspace(workspace);
    }

    // Blocked before the data folder exists, so a signal cannot end the process past its removal;
    // a signal that arrives during start-up waits for the host's wait below.
    auto signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (!options.ws) std::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit fails (EFBIG) and is reported, instead of ending the host.
    std::signal(SIGXFSZ, SIG_IGN);

    auto data_dir = prepare_data_dir(options.data_dir);
    if (!data_dir) {
        note("{}", data_dir.error().text);
        finish(data_dir.error().status);
    }
    note("data folder: {}{}", *data_dir, temporary_data_dir ? " (temporary: removed at exit)" : "");
    export_data_dir(*data_dir);

    std::string token_file;
    if (options.ws) {
        // Another server on the address: the library's could not start, and the token file (of
        // that server, when it shares this data folder) stays as it is.
        const auto ws_host = read_env_bytes(env::ws_host).value_or("127.0.0.1");
        if (auto free = websocket_address_free(ws_host, corvo::transport::websocket_port_from(read_env_bytes(env::ws_port)));
            !free) {
            note("cannot serve WebSocket on {}", free.error());
            finish(1);
        }
        auto kept = read_env_bytes(env::ws_token);
        std::string token;
        if (kept && !kept->empty()) {
            token = std::move(*kept);
        } else {
            auto fresh = random_ws_token();
            if (!fresh) {
                note("{}", fresh.error());
                finish(1);
            }
            token = std::move(*fresh);
            ::setenv("CORVO_WS_TOKEN", token.c_str(), 1);
        }
        token_file = (fs::path(*data_dir) / "ws-token").string();
        if (auto written = write_ws_token_file(token_file, token); !written) {
            note("{}", written.error());
            finish(1);
        }
    }

    auto plugin = Plugin::load(library_path);
    if (!plugin) {
        note("{}", plugin.error());
        finish(1);
    }
    note("loaded {}", library_path);
    const auto* server_callbacks = static_cast<const BP_IpcServerTable*>(plugin->get_interface("BP_IPC_SERVER;1.0"));
    const auto* client_callbacks = static_cast<const BP_IpcClientTable*>(plugin->get_interface("BP_IPC_CLIENT;1.0"));
    if (!options.ws && !server_callbacks) note("the library offers no BP_IPC_SERVER;1.0 table");

    SerialExecutor inbound("ide connection");
    SerialExecutor answers("command answers");
    SerialExecutor boot_calls("boot channel");
    SerialExecutor ckg_frames("code graph");
    SerialExecutor outbound("ide output");
    DrainTracker tracker;

    auto channel = read_env_bytes(env::config_channel).value_or(std::string(default_boot_channel));
    BootService boot(std::move(channel), std::move(record), options.boot_config,
                     client_callbacks, boot_calls);
    IdeConnection ide(output, tracker, std::move(commands), server_callbacks, inbound, answers);
    ide.set_outbound(outbound);
    const auto* network_callbacks = static_cast<const BP_ZukaNetTable*>(plugin->get_interface("BP_ZUKANET_CLIENT;1.0"));
    std::unique_ptr<CkgServer> ckg;
    if (*ckg_target) ckg = std::make_unique<CkgRelay>(std::move(**ckg_target), client_callbacks, ckg_frames);
    install_host_tables(options.ws ? nullptr : &ide, &boot,
                        options.direct_network ? nullptr : host_network_table(network_callbacks), ckg.get());
    boot.start_watching();

    // The end of input and a stop signal may both end the host; the first one to come does.
    std::mutex ending;
    auto end_host = [&](int status) {
        ending.lock();  // never released: the process ends inside
        // A reader that has stopped reading holds no write past the drain time-out.
        output.limit_blocked_writes(options.drain_timeout);
        if (workspace) workspace->stop_commands();
        boot.stop();
        if (ckg) ckg->stop();
        inbound.stop();
        answers.stop();
        boot_calls.stop();
        plugin->shutdown();
        // What the library wrote, to its end, is out before the process ends.
        outbound.wait_idle();
        outbound.stop();
        finish(status);
    };

    int32_t status = plugin->initialize(0, host_interface_getter());
    if (status != 0) {
        note("BP_Initialize returned {}", status);
        end_host(1);
    }

    if (options.ws) {
        note("WebSocket server of the library: {} (token in {}); stop with SIGINT or SIGTERM", websocket_address(),
             token_file);
        note("{}: shutting down", signal_name(wait_for_stop_signal()));
        end_host(0);
    }

    if (!ide.wait_for_server(server_start_wait)) {
        note("the library started no IPC server (start_server was not called)");
        end_host(1);
    }
    ide.open();

    // Never joined: the process ends inside end_host, on whichever thread comes first.
    std::thread signal_watch([&] {
        note("{}: shutting down", signal_name(wait_for_stop_signal()));
        end_host(0);
    });

    // The user's lines, read in as they come. The whole lines of each read go to the library
    // together, in one task of the inbound executor; while some of them wait to be handed over,
    // the library's answers are kept back to go out together. Nothing is kept while a read waits.
    std::string input;
    std::vector<std::string> lines;
    auto take_line = [&lines](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) return;
        lines.push_back(std::move(line));
    };
    for (;;) {
        std::size_t start = 0;
        for (std::size_t end = input.find('\n'); end != std::string::npos;) {
            const std::size_t next = input.find('\n', end + 1);
            if (start == 0 && next == std::string::npos) {
                // The only whole line read in (a long one, often): the buffer itself is handed on.
                std::string rest = input.substr(end + 1);
                input.resize(end);
                take_line(std::exchange(input, std::move(rest)));
                start = 0;
                break;
            }
            take_line(input.substr(start, end - start));
            start = end + 1;
            end = next;
        }
        if (!lines.empty()) ide.send(std::exchange(lines, {}));
        input.erase(0, start);
        char chunk[65536];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.append(chunk, static_cast<std::size_t>(n));
    }
    if (!input.empty()) {  // a last line without its end
        take_line(std::move(input));
        if (!lines.empty()) ide.send(std::move(lines));
    }
    output.limit_blocked_writes(options.drain_timeout);

    inbound.wait_idle();
    if (!tracker.wait_drained(options.drain_timeout)) {
        auto join = [](const std::vector<std::string>& items) {
            std::string text;
            for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
            return text.empty() ? std::string("none") : text;
        };
        note("end of input: gave up waiting after {} ms; no response for ids: {}; unfinished streams: {}",
             options.drain_timeout.count(), join(tracker.pending_ids()), join(tracker.pending_streams()));
    }
    ide.close();
    inbound.wait_idle();
    end_host(0);
}

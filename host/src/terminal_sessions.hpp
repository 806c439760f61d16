#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::host {

struct TerminalLimits {
    std::chrono::milliseconds timeout{1800000};  // a command still running then loses its process group
    std::size_t output_bytes = 1 << 20;           // newest output kept per command
    std::size_t file_bytes = 256u << 20;          // output written to the result file
    std::chrono::milliseconds kill_grace{2000};   // between TERM and KILL
};

struct TerminalStart {
    std::string command;
    std::vector<std::string> args;
    bool shell = true;  // command is a shell command line; else the program, run with args
    std::string cwd;    // an existing folder
    std::vector<std::pair<std::string, std::string>> env;
    // Run through the sandbox launcher with this configuration.
    std::optional<std::pair<std::string, std::string>> sandbox;  // storage path, configuration name
    std::optional<std::string> result_file;  // all of the output (up to file_bytes) goes there
    std::optional<std::uint64_t> result_file_threshold;  // the file is reported once the output passes it
};

struct TerminalState {
    std::string command_id;
    std::uint64_t terminal_id = 0;
    pid_t pid = 0;
    bool running = true;
    std::optional<int> exit_code;  // 128 + the signal for a command ended by one
    std::string output;            // valid UTF-8
    std::uint64_t cursor = 0;      // bytes the command has written so far
    std::string command;
    std::string cwd;
    std::optional<std::string> result_file;
};

enum class OutputEnd { top, bottom };

class TerminalSession;

// The commands the host runs for the IDE: each in its own session and process group on a
// pseudo-terminal, followed by one thread that reads its output and waits for its end.
class TerminalSessions {
public:
    TerminalSessions(TerminalLimits limits, std::string sandbox_program);
    ~TerminalSessions();
    TerminalSessions(const TerminalSessions&) = delete;
    TerminalSessions& operator=(const TerminalSessions&) = delete;

    // Starts the command; the error is the system's reason.
    std::expected<TerminalState, std::string> start(const TerminalStart& request);

    // The state with at most `characters` characters of the kept output from one end; nothing for
    // an unknown id.
    std::optional<TerminalState> status(const std::string& id, std::optional<std::size_t> characters,
                                        OutputEnd end) const;

    enum class InputError { unknown, ended };
    std::expected<void, InputError> send(const std::string& id, const std::string& text);

    // TERM to the command's process group, KILL after the grace time; false for an unknown id.
    bool kill(const std::string& id);

    // Until the command has ended or `timeout` has passed; false then (or for an unknown id).
    bool wait_ended(const std::string& id, std::chrono::milliseconds timeout) const;

    // Every running command loses its process group; returns when they have ended.
    void stop_all();

private:
    TerminalLimits limits_;
    std::string sandbox_program_;
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::string, std::shared_ptr<TerminalSession>> sessions_;
};

// The last (or first) `characters` UTF-8 characters of a text.
std::string utf8_window(std::string_view text, std::size_t characters, OutputEnd end);

}  // namespace corvo::host

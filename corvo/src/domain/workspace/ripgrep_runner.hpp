#pragma once
// The process-wide ripgrep runner: which `rg` executable to start and whether it was found, and
// the two searches started through it: one file read as `rg --json` match lines, and a run of
// `rg` whose standard output is kept within a line and a byte cap.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::workspace {

// One matched line of a file search: the file as it was asked for, the zero-based line, and the
// line's text as ripgrep gives it (with its line break when it has one).
struct RegexLineMatch {
    std::string file_path;
    std::uint64_t line = 0;
    std::string content;
    bool operator==(const RegexLineMatch&) const = default;
};

// What one run of `rg` gave back; `exit_code` is absent for a child ended by a signal, as is the
// one killed at the caps (`truncated`).
struct RgRunOutput {
    std::string stdout_text;
    std::string stderr_text;
    bool success = false;
    std::optional<int> exit_code;
    bool truncated = false;
};

class RipgrepRunner {
public:
    // Available when `executable` exists now; later checks look again.
    explicit RipgrepRunner(std::filesystem::path executable);

    const std::filesystem::path& executable_path() const { return executable_; }
    // Whether `rg` may be started: found at creation and still there.
    bool is_initialized() const;

    // The match lines of `rg --json` over one file, at most `match_limit`, read until `timeout`.
    // Failures: "Ripgrep not initialized", "Failed to capture stdout", the system's text of a
    // failed start, "Search operation timed out" (the child is killed and awaited).
    boost::asio::awaitable<std::expected<std::vector<RegexLineMatch>, std::string>> search_file_by_regex(
        std::string query, std::string file_path, std::chrono::milliseconds timeout, std::size_t match_limit,
        bool ignore_case) const;

    // `rg` run in `working_folder` with both outputs read together; standard output keeps whole
    // lines up to `line_cap` lines and `byte_cap` bytes, and a child that writes past them is
    // killed. Failures: "Ripgrep not initialized", the system's text of a failed start,
    // "Command execution timed out".
    boost::asio::awaitable<std::expected<RgRunOutput, std::string>> run_rg_with_limits(
        std::vector<std::string> args, std::string working_folder, std::chrono::milliseconds timeout,
        std::uint64_t line_cap, std::size_t byte_cap) const;

private:
    std::filesystem::path executable_;
    mutable std::mutex mutex_;
    bool initialized_ = false;
};

// The shared runner, made on first use: `RG_PATH` when set, else Debian's /usr/bin/rg.
const RipgrepRunner& ripgrep_runner();

// The file search's arguments, in ripgrep's order.
std::vector<std::string> file_search_arguments(const std::string& query, const std::string& file_path,
                                               bool ignore_case);

// One line of `rg --json` output read as a match of `file_path`; nothing for a line that is not a
// whole match message.
std::optional<RegexLineMatch> read_match_line(std::string_view line, const std::string& file_path);

// The debug form of an argument list: ["a", "b"].
std::string argument_list_text(const std::vector<std::string>& args);

}  // namespace corvo::workspace

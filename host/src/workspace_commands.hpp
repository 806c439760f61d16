#pragma once

#include "terminal_sessions.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::host {

struct WorkspaceSettings {
    TerminalLimits terminal;
    std::string sandbox_program;  // the vemo-sandbox launcher
    std::string rg_program;       // ripgrep
    // The files open in editors, by path as the library names them: "content" (absent: the file is
    // read from disk), "dirty", "encoding".
    boost::json::object editors;
};

// A command refused with one of the IDE's reply codes.
struct Refusal {
    int code = 1;
    std::string message;
};

// The commands the host performs on its workspace folder as the IDE would
// ("kesto.common.commands.tooling." + name): documents and ranges, reading, creating, writing,
// renaming and deleting files, streamed writes, diff counts, folder listings, file-name and
// ripgrep searches, and commands run in terminals. The reply is the tool command's payload:
// {"code": 0, "data": ...}, or {"code": N, "errorMessage": ...} with the IDE's error codes (4005
// for a path outside the folder, 4004 for a missing file, ...). Relative paths are taken from the
// folder; every path is judged after its symlinks and ".." are resolved.
// Whether the resolved path is the folder or inside it (both canonical).
bool inside_folder(const std::filesystem::path& root, const std::filesystem::path& resolved);

class WorkspaceCommands {
public:
    // The folder must exist; it is made canonical once.
    explicit WorkspaceCommands(std::filesystem::path root, WorkspaceSettings settings = default_settings());
    ~WorkspaceCommands();

    static WorkspaceSettings default_settings();

    const std::filesystem::path& root() const { return root_; }

    // Nothing for a command the workspace does not perform.
    // The arguments are an object, or for "batchReadFiles" an array of {"filePath": path} objects.
    // A command that throws is answered as failed with what it threw: the library waits for
    // every answer.
    std::optional<boost::json::value> perform(std::string_view command_id, const boost::json::value& args) const;

    // Until the command of this id has ended; false after `timeout` or for an unknown id.
    bool wait_command(const std::string& id, std::chrono::milliseconds timeout) const {
        return terminals_->wait_ended(id, timeout);
    }

    // Every command still running loses its process group.
    void stop_commands() const;

    // The path inside the folder, or the refusal (4005 outside unless `allow_outside`).
    std::expected<std::filesystem::path, Refusal> judge(std::string_view path, bool allow_outside) const;

private:
    std::optional<boost::json::value> perform_unguarded(std::string_view command_id, const boost::json::value& args) const;
    boost::json::value get_document_by_uri(const boost::json::object& args) const;
    boost::json::value get_text_by_range(const boost::json::object& args) const;
    boost::json::value list_folder(const boost::json::object& args) const;
    boost::json::value read_file(const boost::json::object& args) const;
    boost::json::value batch_read_files(const boost::json::value& paths) const;
    boost::json::value create_file(const boost::json::object& args) const;
    boost::json::value write_file(const boost::json::object& args) const;
    boost::json::value apply_snapshot_patch(const boost::json::object& args) const;
    boost::json::value delete_files(const boost::json::object& args) const;
    boost::json::value write_sse_file(const boost::json::object& args) const;
    boost::json::value file_search(const boost::json::object& args) const;
    boost::json::value search_global(const boost::json::object& args) const;
    boost::json::value run_command(const boost::json::object& args) const;
    boost::json::value check_command(const boost::json::object& args) const;
    boost::json::value send_to_command(const boost::json::object& args) const;
    boost::json::value kill_command(const boost::json::object& args) const;
    // The files the write commands changed since start: "modified" with a unified diff, or "deleted".
    boost::json::value get_file_diff(const boost::json::object& args) const;
    // Before a write command: the text of each path it names, kept the first time a path is named.
    void keep_original_texts(std::string_view name, const boost::json::object& args) const;

    std::filesystem::path root_;
    WorkspaceSettings settings_;
    std::shared_ptr<TerminalSessions> terminals_;
    struct Original {
        std::filesystem::path path;
        std::optional<std::string> text;  // absent: the file did not exist
    };
    mutable std::mutex originals_mutex_;
    mutable std::vector<Original> originals_;
};

// The unified diff of two texts as one hunk around the lines that differ, with up to three lines of
// context, under "--- a/<name>" and "+++ b/<name>".
std::string unified_diff(std::string_view name, std::string_view old_text, std::string_view new_text);

// Lines added and removed between two texts, as a line diff counts them.
struct LineDiffCount {
    std::uint64_t inserted = 0;
    std::uint64_t deleted = 0;
};
LineDiffCount count_line_diff(std::string_view old_text, std::string_view new_text);

// Whether a path relative to the searched folder matches a file pattern ("*.ts", "src/**/a?.py",
// a bare name, which matches any file whose name contains it).
bool matches_file_pattern(std::string_view pattern, std::string_view relative_path);

}  // namespace corvo::host

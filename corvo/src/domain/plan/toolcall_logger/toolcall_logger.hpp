#pragma once
// The tool-call log of an evaluation run: one JSON line per tool call of the task, in the folder
// "toolcall" of KESTO_MANAGER_LOG_DIR, file "task-<session>-<message>.jsonl", rewritten whole
// (through "<name>.jsonl.tmp" and a rename) after every change. Changes are recorded at once under
// the logger's lock; the rewrites run one at a time on the blocking pool, each writing the newest
// state, so concurrent tool calls of one task never race on the file and no runtime thread waits
// for the disk.

#include "framework/tool/toolcall_result.hpp"

#include <boost/json/value.hpp>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvo::plan {

struct ToolcallLogEntry {
    std::string toolcall_id;
    std::string tool_name;
    boost::json::value params;
    std::optional<std::string> result;
    framework::tool::ToolcallStatus status = framework::tool::ToolcallStatus::running;
    std::string thought;
    std::optional<std::string> reasoning;
    std::string agent_type;
    std::optional<std::string> error_message;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// The entry as one compact JSON line, keys in declaration order, without the line end.
std::string toolcall_log_line(const ToolcallLogEntry& entry);

class ToolcallLogger : public std::enable_shared_from_this<ToolcallLogger> {
public:
    // Where rewrites run; by default the task runtime's blocking pool.
    using Submit = std::function<void(std::function<void()>)>;
    // Milliseconds since the Unix epoch.
    using Clock = std::function<std::int64_t()>;

    // The logger of a task run, or none: KESTO_MANAGER_LOG_DIR unset or empty, its folder not
    // creatable, or an id that could not stay a plain file name.
    static std::shared_ptr<ToolcallLogger> open(std::string_view chat_session_id, std::string_view user_message_id);
    // As `open`, below `log_dir` in place of the variable's folder.
    static std::shared_ptr<ToolcallLogger> open_in(const std::filesystem::path& log_dir,
                                                   std::string_view chat_session_id,
                                                   std::string_view user_message_id, Submit submit = {},
                                                   Clock clock = {});

    ToolcallLogger(std::filesystem::path path, Submit submit, Clock clock);

    void log_toolcall_start(const std::string& toolcall_id, std::string tool_name, boost::json::value params,
                            std::string thought, std::optional<std::string> reasoning, std::string agent_type);
    // Nothing for an id never started. An absent result or error keeps the stored one.
    void update_toolcall(const std::string& toolcall_id, framework::tool::ToolcallStatus status,
                         std::optional<std::string> result, std::optional<std::string> error_message);

    const std::filesystem::path& path() const { return path_; }
    // The file's content for the entries as they are now.
    std::string render() const;
    std::optional<ToolcallLogEntry> entry(const std::string& toolcall_id) const;
    // Blocks until every change made so far has been written (or its write failed).
    void wait_written() const;

private:
    // The line is shared with a rewrite in progress, which writes it without the lock; a change
    // puts a new line in its place.
    using Line = std::shared_ptr<const std::string>;
    struct Slot {
        ToolcallLogEntry entry;
        Line line;  // with its line end
    };
    std::vector<Line> lines_locked() const;
    void changed_locked();
    void write_loop();

    const std::filesystem::path path_;
    const Submit submit_;
    const Clock clock_;
    mutable std::mutex m_;
    mutable std::condition_variable written_cv_;
    std::vector<Slot> slots_;  // in order of first start
    std::unordered_map<std::string, std::size_t> index_;
    std::uint64_t version_ = 0;
    std::uint64_t written_version_ = 0;
    bool writing_ = false;
};

// Writes `text` to `path` through "<path>.tmp" (extension "jsonl" becoming "jsonl.tmp") and a
// rename; on failure the warning is logged, the temporary file removed and false returned.
bool replace_file_contents(const std::filesystem::path& path, std::string_view text);
// The same with the text given as consecutive pieces.
bool replace_file_contents(const std::filesystem::path& path, std::span<const std::string_view> pieces);

}  // namespace corvo::plan

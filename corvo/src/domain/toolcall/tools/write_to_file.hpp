#pragma once
// The streamed write of the file-writing tools: while the model still generates a call's
// arguments, each frame (the arguments so far and a stage) may update the file's snapshots and
// hands the newest full content to a background writer of that path, which sends it to the IDE
// one write at a time with a pause after each, so overtaken contents are never sent.

#include "domain/ide_command/file_commands.hpp"
#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/task_set.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::toolcall {

inline constexpr std::string_view stage_in_progress = "in-progress";
inline constexpr std::string_view stage_finished = "finished";
using ide_command::cmd_write_sse_file;

// Admits at most one frame per path in any window, counted from the last admitted frame.
class FrameThrottle {
public:
    using Clock = std::function<std::uint64_t()>;  // milliseconds since the Unix epoch
    explicit FrameThrottle(Clock now = {}, std::uint64_t window_ms = 200);
    bool try_admit(const std::string& path);
    void remove(const std::string& path);

private:
    std::mutex mutex_;
    Clock now_;
    std::uint64_t window_ms_;
    std::map<std::string, std::uint64_t> admitted_;
};

// The newest content of a path waiting for its writer (absent once the writer took it).
struct PendingStreamWrite {
    std::optional<std::string> content;
    std::string stage;
};

class StreamWriteMailbox {
public:
    // Sets the path's entry; whether it had one before.
    bool set(const std::string& path, PendingStreamWrite entry);
    std::optional<PendingStreamWrite> get(const std::string& path) const;
    bool contains(const std::string& path) const;
    void remove(const std::string& path);
    // The writer's turn: the waiting content (left taken in its place), or nothing when the writer
    // is to end: no entry, or nothing new after five checks in a row (the entry is then removed).
    std::optional<PendingStreamWrite> take_for_writer(const std::string& path);

private:
    mutable std::mutex mutex_;
    std::map<std::string, PendingStreamWrite, std::less<>> entries_;
};

StreamWriteMailbox& stream_write_mailbox();
// The writer tasks, owned here; a test or the shutdown may wait for them.
base::TaskSet& stream_writer_tasks();
// The pause after each write (200 ms).
void set_stream_writer_pause(std::chrono::milliseconds pause);

// Whether the first "file_path" key comes before the first "content" or "text" key; true for a
// value that is not an object.
bool file_path_precedes_content(const boost::json::value& value);
// An object under `key` becomes its pretty-printed JSON text (two-space indent).
void stringify_object_field(boost::json::value& value, std::string_view key);

// The "callContext" of a writeSSEFile command sent for this call, and the user's switch for file
// operations outside the workspace.
struct SseWriteContext {
    ide_command::CallContext call_context;
    bool allow_outside_workspace = false;
};
boost::asio::awaitable<SseWriteContext> sse_write_context(ToolcallContext context);

// write_to_file and write_to_product_document: `call` writes the whole file in one of three modes
// ("rewrite", "streaming create", "non_streaming create"), recording the change in the snapshots
// first and rolling it back when the IDE fails to write; as streaming handlers,
// `lifecycle_on_generating` streams an "in-progress" frame, `lifecycle_on_abort` the "finished" one.
class WriteToFileStreamTool final : public BaseTool, public ToolLifecycle {
public:
    // `log_hooks`: write_to_file logs each hook call, the product document tool does not.
    WriteToFileStreamTool(ToolDefinition definition, bool log_hooks, FrameThrottle::Clock clock = {})
        : BaseTool(std::move(definition)), log_hooks_(log_hooks), throttle_(std::move(clock)) {}

    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<boost::json::value> params_json(boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;

    boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_generating(
        SharedToolcallContext context, boost::json::value params, boost::json::value partial) override;
    boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_abort(
        SharedToolcallContext context, boost::json::value params, boost::json::value partial) override;

    FrameThrottle& throttle() { return throttle_; }

private:
    bool log_hooks_;
    FrameThrottle throttle_;
};

using StreamedWrite = std::optional<std::pair<std::string, std::string>>;  // (path, content) of a new writer

// Acts only in vond mode and when "rewrite" is the JSON boolean false.
boost::asio::awaitable<StreamedWrite> stream_write(WriteToFileStreamTool& tool, SharedToolcallContext context,
                                                   boost::json::value args, std::string stage);
// The same without the mode and "rewrite" tests.
boost::asio::awaitable<StreamedWrite> stream_write_ungated(WriteToFileStreamTool& tool, SharedToolcallContext context,
                                                           boost::json::value args, std::string stage);
boost::asio::awaitable<StreamedWrite> stream_write_frame(WriteToFileStreamTool& tool, SharedToolcallContext context,
                                                         std::string file_path, std::string stage, std::string content);
void clear_stream_write_state(WriteToFileStreamTool& tool, const std::string& path);

// The two streaming write tools with their definitions; nothing when a built-in prompt is missing.
std::expected<std::vector<std::shared_ptr<WriteToFileStreamTool>>, ToolcallError> make_stream_write_tools();

}  // namespace corvo::toolcall

#pragma once
// The v3 agents' Write tool: creates a file or replaces its whole text, through the IDE, and
// records the change in the run's snapshot.

#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::tools {

// Why the IDE could not read a file: only `not_found` means the file is new.
struct FileReadError {
    // undecodable: the file did not decode in the encoding the IDE named (refused for a change)
    enum class Kind { not_found, undecodable, other };
    Kind kind = Kind::other;
    std::string message;
};

// What one Write call needs of its run: the IDE's file commands, the run's snapshot and this
// call's entry in the stream content map. Made per call from the call context.
class WriteToolEnvironment {
public:
    virtual ~WriteToolEnvironment() = default;
    // Whether files are written while the arguments stream in.
    virtual bool streamed_writing() const = 0;
    // The real path of a path as the model gave it.
    virtual boost::asio::awaitable<std::expected<std::string, framework::tool::ToolError>> resolve_path(
        std::string path) = 0;
    virtual boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text(std::string path) = 0;
    // Removes this call's entry from the stream content map: nothing without an entry; an entry
    // holds the file's text from before the streamed write, or nothing for a file that was new.
    virtual std::optional<std::optional<std::string>> take_stream_entry() = 0;
    // The last write of a streamed file, with the whole content; the error is displayable.
    virtual boost::asio::awaitable<std::expected<void, std::string>> finish_streamed_file(std::string path,
                                                                                          std::string content) = 0;
    // Sets the change's inserted and deleted line counts as the IDE counts them.
    virtual boost::asio::awaitable<void> file_diff_count(framework::tool::FileToolcallDataChange& change) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<framework::tool::FileToolcallDataChange> changes) = 0;
    virtual boost::asio::awaitable<void> rollback_snapshot() = 0;
    // Applies the change through the IDE; may add the file's linter errors and diagnostics.
    virtual boost::asio::awaitable<std::expected<void, std::string>> apply_change(
        framework::tool::FileToolcallDataChange& change) = 0;
    virtual boost::asio::awaitable<bool> can_show_diff(std::string path) = 0;
    // For streamed writing: the model's call id, the agent's workspace folders and one
    // "in-progress" write of a frame (its outcome is not looked at).
    virtual std::string call_id() const { return std::string(); }
    virtual std::vector<std::string> workspace_folders() const { return {}; }
    virtual boost::asio::awaitable<void> write_frame(std::string path, std::string content) {
        (void)path;
        (void)content;
        co_return;
    }
};

// The file's text from before a streamed Write, per call id: set at the first frame that names
// the file (nothing for a file that could not be read), taken by the call's final write. A new
// stream of a call id starts without an entry, and a stream that is cancelled, or a call that
// ends with the model's error instead of its body, leaves none behind.
class FirstFrameContents {
public:
    bool contains(const std::string& call_id) const;
    // Keeps the first entry of a call id.
    void insert(const std::string& call_id, std::optional<std::string> content);
    void erase(const std::string& call_id);
    std::optional<std::optional<std::string>> take(const std::string& call_id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>, std::less<>> entries_;
};
FirstFrameContents& first_frame_contents();

// The text shown for a Write result: the skip note, the created-file line, or the numbered new
// content (16000 lines at most).
std::string write_result_text(const std::optional<WriteParams>& params,
                              const framework::tool::ToolcallResult<WriteResult>& result);

using WriteToolEnvironmentFactory =
    std::function<std::shared_ptr<WriteToolEnvironment>(const framework::tool::ToolContext&)>;

// Whether streamed arguments name the file before its content: yes for anything but an object,
// else yes when "file_path" came before "content" or "text".
bool write_args_in_order(const boost::json::value& arguments);

using WriteOutput = framework::tool::ToolcallResult<WriteResult>;

class WriteTool final : public framework::tool::TypedTool<WriteParams, WriteOutput> {
public:
    WriteTool(std::string description, boost::json::value parameters, WriteToolEnvironmentFactory environment)
        : description_(std::move(description)),
          parameters_(std::move(parameters)),
          environment_(std::move(environment)) {}

    std::string name() const override { return std::string(write_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    boost::asio::awaitable<std::expected<WriteOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<WriteParams> params) const override;
    // Drops the call's streamed first-frame content: no body follows.
    boost::asio::awaitable<std::expected<WriteOutput, framework::tool::ToolError>> call_after_error(
        framework::tool::ToolContext context, std::optional<WriteParams> params,
        framework::tool::LLMError error) const override;
    // In vond mode, writes each frame whose arguments name the file first, inside the workspace.
    boost::asio::awaitable<std::expected<void, framework::tool::ToolError>> call_stream(
        framework::tool::ToolContext context, framework::tool::ParamStream<WriteParams> params) const override;
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<WriteParams> params, WriteOutput output) const override;
    // The result without file texts.
    boost::json::value result_to_json(WriteOutput output) const override;

private:
    std::string description_;
    boost::json::value parameters_;
    WriteToolEnvironmentFactory environment_;
};

}  // namespace corvo::agent_v3::tools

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
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::tools {

// Why the IDE could not read a file: only `not_found` means the file is new.
struct FileReadError {
    enum class Kind { not_found, other };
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
    virtual boost::asio::awaitable<void> file_diff_count(framework::tool::FileToolcallDataChange change) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<framework::tool::FileToolcallDataChange> changes) = 0;
    virtual boost::asio::awaitable<void> rollback_snapshot() = 0;
    // Applies the change through the IDE; may add the file's linter errors and diagnostics.
    virtual boost::asio::awaitable<std::expected<void, std::string>> apply_change(
        framework::tool::FileToolcallDataChange& change) = 0;
    virtual boost::asio::awaitable<bool> can_show_diff(std::string path) = 0;
};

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

private:
    std::string description_;
    boost::json::value parameters_;
    WriteToolEnvironmentFactory environment_;
};

}  // namespace corvo::agent_v3::tools

/*
 * Connects the Write tool to the older tool-call context, with one environment that does the work
 * and one that only reports why no context could be built. The factory asks the context builder on
 * each use and picks between them, so the tool gets an environment in both cases. File reads,
 * snapshots and one-step writes go to the patch environment built over the context, while streamed
 * frames go to a shared stream writer. The text saved at the first frame lives in the process-wide
 * map and not in these objects, since the stream and the call body each get a new one.
 */
#include "domain/agent_v3/tools/write_tool_environment.hpp"

#include "domain/agent_v3/tools/file_tool_frame.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"

namespace corvo::agent_v3::tools {

namespace {

using framework::tool::FileToolcallDataChange;
using framework::tool::ToolError;

class LegacyWriteToolEnvironment final : public WriteToolEnvironment {
public:
    LegacyWriteToolEnvironment(toolcall::SharedToolcallContext context,
                               std::shared_ptr<toolcall::WriteToFileStreamTool> writer)
        : context_(std::move(context)), patch_(apply_patch_environment_over(context_)), writer_(std::move(writer)) {}

    bool streamed_writing() const override {
        // Both are needed: a writer to send the frames and the mode switched on in the request,
        // where an unset flag counts as off.
        return writer_ && context_->request_context().is_vond_mode.value_or(false);
    }
    boost::asio::awaitable<std::expected<std::string, ToolError>> resolve_path(std::string path) override {
        return resolve_cfs_path(*patch_, std::move(path));
    }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text(std::string path) override {
        return patch_->read_file_text(std::move(path));
    }
    std::optional<std::optional<std::string>> take_stream_entry() override {
        // Uses the same id under which call_stream stored the entry; with another key the text
        // from before the stream would not be found.
        return first_frame_contents().take(call_id());
    }
    boost::asio::awaitable<std::expected<void, std::string>> finish_streamed_file(std::string path,
                                                                                  std::string content) override {
        // The writer sends the last content with the stage that ends the path's stream; its
        // outcome, like a frame's, is the IDE's to show.
        if (!writer_) co_return std::unexpected(std::string("no streamed writer for ") + path);
        (void)co_await toolcall::stream_write_frame(*writer_, context_, std::move(path),
                                                    std::string(toolcall::stage_finished), std::move(content));
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> file_diff_count(FileToolcallDataChange& change) override {
        return patch_->file_diff_count(change);
    }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<FileToolcallDataChange> changes) override {
        // Recorded under the call id, which rollback_snapshot passes again, so a failed write
        // undoes this call's record and not that of another call.
        return patch_->update_snapshot_info(call_id(), std::move(changes));
    }
    boost::asio::awaitable<void> rollback_snapshot() override { return patch_->rollback_snapshot(call_id()); }
    boost::asio::awaitable<std::expected<void, std::string>> apply_change(FileToolcallDataChange& change) override {
        return patch_->write_change(change);
    }
    boost::asio::awaitable<bool> can_show_diff(std::string path) override {
        return patch_->can_show_diff(std::move(path));
    }
    std::string call_id() const override { return patch_->toolcall_id(); }
    std::vector<std::string> workspace_folders() const override { return patch_->workspace_folders(); }
    boost::asio::awaitable<void> write_frame(std::string path, std::string content) override {
        // call_stream also passes on frames whose path has not arrived yet; they have no target
        // and are dropped here.
        if (path.empty() || !writer_) co_return;
        (void)co_await toolcall::stream_write_frame(*writer_, context_, std::move(path),
                                                    std::string(toolcall::stage_in_progress), std::move(content));
    }

private:
    toolcall::SharedToolcallContext context_;
    // Shared by the reads, the snapshot steps and the one-step write of this call, and the source
    // of the call id as well.
    std::shared_ptr<ApplyPatchEnvironment> patch_;
    std::shared_ptr<toolcall::WriteToFileStreamTool> writer_;
};

// The environment of a call without a legacy context: the call fails with why there is none.
class MissingWriteToolEnvironment final : public WriteToolEnvironment {
public:
    explicit MissingWriteToolEnvironment(std::string why) : why_(std::move(why)) {}

    // False makes call_stream return before it touches the map or reads a frame, and keeps the
    // call body off the streamed route.
    bool streamed_writing() const override { return false; }
    boost::asio::awaitable<std::expected<std::string, ToolError>> resolve_path(std::string) override {
        // The call body meets this error first, right after its parameter checks, so the reason
        // reaches the caller before any lock, read or snapshot.
        co_return std::unexpected(ToolError{framework::core::tool_error::RawError{why_}});
    }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text(std::string) override {
        // The kind is other and not not_found, so a missing context can't pass for a new file.
        co_return std::unexpected(FileReadError{FileReadError::Kind::other, why_});
    }
    // This environment never streams, so there is no entry of its own to hand back.
    std::optional<std::optional<std::string>> take_stream_entry() override { return std::nullopt; }
    boost::asio::awaitable<std::expected<void, std::string>> finish_streamed_file(std::string, std::string) override {
        co_return std::unexpected(why_);
    }
    boost::asio::awaitable<void> file_diff_count(FileToolcallDataChange&) override { co_return; }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<FileToolcallDataChange>) override {
        co_return std::unexpected(why_);
    }
    boost::asio::awaitable<void> rollback_snapshot() override { co_return; }
    boost::asio::awaitable<std::expected<void, std::string>> apply_change(FileToolcallDataChange&) override {
        co_return std::unexpected(why_);
    }
    boost::asio::awaitable<bool> can_show_diff(std::string) override { co_return false; }

private:
    std::string why_;
};

}  // namespace

// Takes a context that has already been built; a null writer is accepted and simply leaves
// streamed writing off.
std::shared_ptr<WriteToolEnvironment> write_tool_environment_over(toolcall::SharedToolcallContext context,
                                                                  std::shared_ptr<toolcall::WriteToFileStreamTool> writer) {
    return std::make_shared<LegacyWriteToolEnvironment>(std::move(context), std::move(writer));
}

// The returned function owns the builder and a share of the writer, so it can outlive this call
// and be used for many tool calls.
WriteToolEnvironmentFactory write_tool_environments(LegacyContextBuilder contexts,
                                                    std::shared_ptr<toolcall::WriteToFileStreamTool> writer) {
    return [contexts = std::move(contexts), writer = std::move(writer)](
               const framework::tool::ToolContext& context) -> std::shared_ptr<WriteToolEnvironment> {
        auto legacy = contexts(context);
        // A failed build still gives an environment, not a null pointer, so the reason travels to
        // the tool's error through the normal path.
        if (!legacy) return std::make_shared<MissingWriteToolEnvironment>(std::move(legacy.error()));
        // The writer is copied, not moved, because later calls use the same one.
        return write_tool_environment_over(std::move(*legacy), writer);
    };
}

}  // namespace corvo::agent_v3::tools

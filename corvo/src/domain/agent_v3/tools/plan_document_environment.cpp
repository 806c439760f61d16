#include "domain/agent_v3/tools/plan_document_environment.hpp"

#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"

namespace corvo::agent_v3::tools {

namespace {

using framework::tool::FileToolcallDataChange;

class LegacyPlanDocumentEnvironment final : public PlanDocumentEnvironment {
public:
    // patch_ is built from the member context_, since the parameter of the same purpose has
    // already been moved from.
    LegacyPlanDocumentEnvironment(toolcall::SharedToolcallContext context,
                                  std::shared_ptr<toolcall::WriteToFileStreamTool> writer)
        : context_(std::move(context)), patch_(apply_patch_environment_over(context_)), writer_(std::move(writer)) {}

    std::string session_id() const override { return context_->session_id(); }
    std::optional<std::string> first_workspace_folder() const override {
        auto folders = patch_->workspace_folders();
        // Checked first because front() on an empty vector is undefined; a session without folders
        // yields nothing.
        if (folders.empty()) return std::nullopt;
        return std::move(folders.front());
    }
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    boost::asio::awaitable<std::expected<std::string, std::string>> read_file_text(std::string path) override {
        auto read = co_await patch_->read_file_text(std::move(path));
        // Only the message of the read error is kept, as this interface reports failures as plain
        // text.
        if (!read) co_return std::unexpected(std::move(read.error().message));
        co_return std::move(*read);
    }
    boost::asio::awaitable<void> write_plan(std::string path, std::string content, std::string status) override {
        // An empty path or a null writer makes the write a no-op. The outcome of the streamed
        // write is dropped, so a caller cannot learn from this method whether the plan was
        // written.
        if (path.empty() || !writer_) co_return;
        (void)co_await toolcall::stream_write_frame(*writer_, context_, std::move(path), std::move(status),
                                                    std::move(content));
    }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<FileToolcallDataChange> changes) override {
        // Hands back the inner awaitable with no coroutine of its own, filling in the tool call's
        // id from the patch environment.
        return patch_->update_snapshot_info(patch_->toolcall_id(), std::move(changes));
    }
    boost::asio::awaitable<void> file_diff_count(FileToolcallDataChange& change) override {
        // The reference is passed straight through, so the caller must keep `change` alive until
        // the returned awaitable has finished.
        return patch_->file_diff_count(change);
    }

private:
    // Must stay declared before patch_: members are initialized in declaration order, and patch_
    // is built from this one.
    toolcall::SharedToolcallContext context_;
    std::shared_ptr<ApplyPatchEnvironment> patch_;
    std::shared_ptr<toolcall::WriteToFileStreamTool> writer_;
};

// Stands in when there is no legacy context. Reads and snapshot updates fail with the stored
// reason, writes and diff counts do nothing, and the session id is empty.
class MissingPlanDocumentEnvironment final : public PlanDocumentEnvironment {
public:
    explicit MissingPlanDocumentEnvironment(std::string why) : why_(std::move(why)) {}

    std::string session_id() const override { return std::string(); }
    std::optional<std::string> first_workspace_folder() const override { return std::nullopt; }
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    boost::asio::awaitable<std::expected<std::string, std::string>> read_file_text(std::string) override {
        // why_ is copied, not moved, so a later read or snapshot update still reports the full
        // text.
        co_return std::unexpected(why_);
    }
    boost::asio::awaitable<void> write_plan(std::string, std::string, std::string) override { co_return; }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<FileToolcallDataChange>) override {
        co_return std::unexpected(why_);
    }
    boost::asio::awaitable<void> file_diff_count(FileToolcallDataChange&) override { co_return; }

private:
    std::string why_;
};

}  // namespace

std::shared_ptr<PlanDocumentEnvironment> plan_document_environment_over(
    toolcall::SharedToolcallContext context, std::shared_ptr<toolcall::WriteToFileStreamTool> writer) {
    return std::make_shared<LegacyPlanDocumentEnvironment>(std::move(context), std::move(writer));
}

PlanDocumentEnvironmentFactory plan_document_environments(LegacyContextBuilder contexts,
                                                          std::shared_ptr<toolcall::WriteToFileStreamTool> writer) {
    return [contexts = std::move(contexts), writer = std::move(writer)](
               const framework::tool::ToolContext& context) -> std::shared_ptr<PlanDocumentEnvironment> {
        auto legacy = contexts(context);
        // The builder's failure does not escape the factory as an error or a null pointer; it
        // surfaces once the environment is used.
        if (!legacy) return std::make_shared<MissingPlanDocumentEnvironment>(std::move(legacy.error()));
        // The writer is copied from the closure, so the environments of all calls share one
        // writer.
        return plan_document_environment_over(std::move(*legacy), writer);
    };
}

}  // namespace corvo::agent_v3::tools

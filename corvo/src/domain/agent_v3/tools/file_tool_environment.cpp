/*
 * Adapts the legacy context of one tool call to the interface the v3 file tools work against.
 * Operations that ApplyPatch also needs are forwarded to an inner environment built over the same
 * context, so both kinds of tool share one implementation of reading, writing and snapshots. The
 * additional operations take the agent's data from the context itself, product URIs from the
 * knowledge-graph client, and folder listings and searches from IDE commands. The factory at the
 * end runs once per call: it has the legacy context built, then wraps it, or passes on the
 * builder's error text.
 */
#include "domain/agent_v3/tools/file_tool_environment.hpp"

#include "domain/ckg/ckg_client.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/toolcall/toolcall_context.hpp"

namespace corvo::agent_v3::tools {

namespace {

namespace bj = boost::json;
using framework::tool::FileToolcallDataChange;

class LegacyFileToolEnvironment final : public FileToolEnvironment {
public:
    // The inner environment is built from the member context_, because the parameter has already
    // been moved from by then. This relies on context_ being declared before patch_: members are
    // initialised in declaration order, whatever the order in this list.
    explicit LegacyFileToolEnvironment(toolcall::SharedToolcallContext context)
        : context_(std::move(context)), patch_(apply_patch_environment_over(context_)) {}

    std::string toolcall_id() const override { return patch_->toolcall_id(); }
    std::vector<std::string> workspace_folders() const override { return patch_->workspace_folders(); }
    boost::asio::awaitable<bool> virtual_paths_enabled() override { return patch_->virtual_paths_enabled(); }
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_virtual_path(std::string path) override {
        // Here and in the forwarders below the inner awaitable is returned directly, without a
        // coroutine of its own, so results and errors reach the caller unchanged.
        return patch_->resolve_virtual_path(std::move(path));
    }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text(std::string path) override {
        return patch_->read_file_text(std::move(path));
    }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text_to_change(std::string path) override {
        return patch_->read_file_text_to_change(std::move(path));
    }
    bool fuzzy_match_enabled() const override { return patch_->fuzzy_match_enabled(); }
    std::optional<std::string> find_similar_block(std::string_view file, std::string_view old_block,
                                                  std::string_view new_block) const override {
        return patch_->find_similar_block(file, old_block, new_block);
    }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::string key, std::vector<FileToolcallDataChange> changes) override {
        return patch_->update_snapshot_info(std::move(key), std::move(changes));
    }
    boost::asio::awaitable<void> rollback_snapshot(std::string key) override {
        return patch_->rollback_snapshot(std::move(key));
    }
    boost::asio::awaitable<bool> can_show_diff(std::string path) override {
        return patch_->can_show_diff(std::move(path));
    }
    boost::asio::awaitable<void> file_diff_count(FileToolcallDataChange& change) override {
        // The change is passed on by reference, so the caller's object must stay alive until the
        // returned awaitable has finished; write_change has the same requirement.
        return patch_->file_diff_count(change);
    }
    boost::asio::awaitable<std::expected<void, std::string>> write_change(FileToolcallDataChange& change) override {
        return patch_->write_change(change);
    }
    boost::asio::awaitable<std::expected<void, std::string>> delete_file(std::string path) override {
        return patch_->delete_file(std::move(path));
    }
    boost::asio::awaitable<std::string> format_result(toolcall::ToolcallResult result) override {
        return patch_->format_result(std::move(result));
    }

    const chat::AgentContext& agent_context() const override { return context_->request_context(); }
    std::shared_ptr<const model::CustomModel> model() const override { return context_->model_handle(); }
    std::string message_id() const override { return context_->message_id(); }
    // A constant: tools running over this environment take their main-agent branch, whatever the
    // context holds.
    bool is_sub_agent() const override { return false; }

    boost::asio::awaitable<std::expected<std::string, std::string>> read_virtual_file(std::string uri) override {
        // Unlike the forwarders above, this is a coroutine whose body starts only when awaited and
        // then uses this object, so the environment must outlive the await.
        co_return co_await ckg::cfs_read(agent_context(), std::move(uri));
    }
    boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, bool>>, std::string>> list_virtual_dir(
        std::string uri) override {
        co_return co_await ckg::cfs_list_dir(agent_context(), std::move(uri));
    }
    boost::asio::awaitable<std::expected<std::vector<ListItem>, std::string>> list_folder(
        std::string path, std::optional<std::string> exclude_pattern) override {
        auto listed = co_await ide_command::invoke_list_folder_command(context_->request_context(), std::move(path), 10,
                                                                       list_folder_max_results, false,
                                                                       std::move(exclude_pattern));
        // The command's structured error is reduced to its display text here, since the interface
        // carries failures as strings.
        if (!listed) co_return std::unexpected(listed.error().display());
        co_return std::move(listed->data);
    }
    boost::asio::awaitable<std::expected<std::vector<FileItem>, std::string>> file_search(
        std::string pattern, std::string folder, std::uint64_t max_results) override {
        auto reply = co_await ide_command::invoke_file_search_command(context_->request_context(), std::move(pattern),
                                                                      std::move(folder), max_results, 20);
        if (!reply) co_return std::unexpected(reply.error().display());
        std::vector<FileItem> out;
        out.reserve(reply->data.size());
        // The loop variable is a non-const reference so that each path can be moved out of the
        // reply, which is not used afterwards. The order of the hits is kept, and a search without
        // hits gives an empty vector, not an error.
        for (auto& hit : reply->data)
            out.push_back(FileItem{std::move(hit.path), hit.size, hit.mtime, hit.line_count});
        co_return out;
    }

private:
    // Must stay above patch_, whose initialiser reads it.
    toolcall::SharedToolcallContext context_;
    std::shared_ptr<ApplyPatchEnvironment> patch_;
};

}  // namespace

std::shared_ptr<FileToolEnvironment> file_tool_environment_over(toolcall::SharedToolcallContext context) {
    return std::make_shared<LegacyFileToolEnvironment>(std::move(context));
}

FileToolEnvironmentFactory file_tool_environments(LegacyContextBuilder contexts) {
    // The lambda owns the builder, so the factory can be stored and copied after this function has
    // returned.
    return [contexts = std::move(contexts)](const framework::tool::ToolContext& context)
               -> std::expected<std::shared_ptr<FileToolEnvironment>, std::string> {
        auto legacy = contexts(context);
        if (!legacy) return std::unexpected(std::move(legacy.error()));
        return file_tool_environment_over(std::move(*legacy));
    };
}

}  // namespace corvo::agent_v3::tools

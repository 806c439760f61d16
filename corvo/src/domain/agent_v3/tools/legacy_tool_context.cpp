/*
 * Lets v3 tools work through a legacy tool-call context, in two ways. LegacyToolRun builds a
 * context for each run or format, hands the legacy tool JSON and turns a failed run into a
 * RawError. LegacyApplyPatchEnvironment instead holds one context for its whole life and answers
 * ApplyPatch's reads, writes, snapshots and deletes from it. The factory at the end joins the two
 * sides by making such an environment from a v3 call's context.
 */
#include "domain/agent_v3/tools/legacy_tool_context.hpp"

#include "domain/ckg/ckg_client.hpp"
#include "domain/memory/chat_memory/chat_memory_gates.hpp"
#include "domain/ide_command/file_commands.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/apply_patch.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/user_configuration/configuration_service.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>

namespace corvo::agent_v3::tools {

namespace {

using framework::tool::FileToolcallDataChange;

// Adapts one legacy context to what ApplyPatch asks for. Errors of the IDE commands and the
// snapshot are flattened to their display text here, so the caller sees strings; reads also keep a
// coarse kind.
class LegacyApplyPatchEnvironment final : public ApplyPatchEnvironment {
public:
    explicit LegacyApplyPatchEnvironment(toolcall::SharedToolcallContext context) : context_(std::move(context)) {}

    std::string toolcall_id() const override { return context_->toolcall_id(); }
    std::vector<std::string> workspace_folders() const override {
        const auto& request = context_->request_context();
        // A request without workspace folders and one with an empty list look the same to the
        // caller.
        if (!request.workspace_folders) return {};
        return std::vector<std::string>(request.workspace_folders->begin(), request.workspace_folders->end());
    }
    boost::asio::awaitable<bool> virtual_paths_enabled() override {
        co_return co_await memory::is_virtual_path_enabled(context_->request_context());
    }
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_virtual_path(std::string path) override {
        co_return co_await ckg::cfs_resolve(context_->request_context(), std::move(path));
    }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text(std::string path) override {
        // This is no coroutine: it returns the awaitable of read_text, which takes the path by
        // value so that its frame owns the string after this function has returned.
        return read_text(std::move(path), false);
    }
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_file_text_to_change(std::string path) override {
        return read_text(std::move(path), true);
    }
    // Shared by both reads. With to_change set, a file whose encoding could not be decoded is
    // refused, since an edit would be based on text that does not match its bytes; a plain read
    // still returns the content.
    boost::asio::awaitable<std::expected<std::string, FileReadError>> read_text(std::string path, bool to_change) {
        auto read = co_await toolcall::file_edit_environment()->read_file_text(context_->request_context(), path);
        if (read && to_change && read->undecodable_encoding)
            co_return std::unexpected(FileReadError{FileReadError::Kind::undecodable,
                                                    toolcall::undecodable_change_text(path, *read->undecodable_encoding)});
        if (read) co_return std::move(read->content);
        FileReadError error;
        // Just a missing path gets a kind of its own; every other IDE error becomes other, with
        // its display text as the message.
        error.kind = read.error().kind == ide_command::IdeCommandError::Kind::PathNotFoundError
                         ? FileReadError::Kind::not_found
                         : FileReadError::Kind::other;
        error.message = read.error().display();
        co_return std::unexpected(std::move(error));
    }
    bool fuzzy_match_enabled() const override {
        auto model = context_->model_handle();
        // Fuzzy matching is on unless the model's setting is explicitly false: no model and an
        // unset value both give true.
        if (!model) return true;
        return model::extra_setting(*model, &model::ModelExtraConfigPart2::enable_edit_tool_fuzzy_match).value_or(true);
    }
    // The third argument is ignored; the match depends on the file and the old block alone.
    std::optional<std::string> find_similar_block(std::string_view file, std::string_view old_block,
                                                  std::string_view) const override {
        return find_block_ignoring_white_space(file, old_block);
    }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::string change_key, std::vector<FileToolcallDataChange> changes) override {
        // Both arguments are moved into the context's snapshot, and the same change_key is what
        // rollback_snapshot later takes to undo it.
        auto noted = co_await context_->update_snapshot(std::move(change_key), std::move(changes));
        if (!noted) co_return std::unexpected(noted.error().display());
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> rollback_snapshot(std::string change_key) override {
        co_await context_->rollback_snapshot_v2(std::move(change_key));
    }
    boost::asio::awaitable<bool> can_show_diff(std::string path) override {
        co_return co_await context_->can_show_diff_for_path(std::move(path));
    }
    // Fills the line counts in place, so the change must outlive the await.
    boost::asio::awaitable<void> file_diff_count(FileToolcallDataChange& change) override {
        ide_command::FileDiffParams diff;
        diff.old_content = change.old_content;
        diff.new_content = change.new_content;
        auto counts = co_await ide_command::file_diff_count_command(context_->request_context(), std::move(diff));
        // A failed count is no error for the patch: diff_info keeps the values it had.
        if (!counts) co_return;
        // Negative counts are raised to 0 before the cast; -1 would otherwise turn into
        // 18446744073709551615 as an unsigned value.
        change.diff_info.insert_line_count = static_cast<std::uint64_t>(std::max<std::int64_t>(counts->insert_line_count, 0));
        change.diff_info.delete_line_count = static_cast<std::uint64_t>(std::max<std::int64_t>(counts->delete_line_count, 0));
    }
    boost::asio::awaitable<std::expected<void, std::string>> write_change(FileToolcallDataChange& change) override {
        // The callee takes a context by move, so it gets a copy; moving from the shared one would
        // empty it for the later calls on this environment.
        toolcall::ToolcallContext copy = *context_;
        auto written = co_await toolcall::file_edit_environment()->collect_edit_file_linter_errors(std::move(copy), change);
        if (!written) co_return std::unexpected(written.error().display());
        // The change is replaced whole by what comes back, so its display path is saved first and
        // put back when the returned change has none. On the error return above, this step has not
        // yet touched it.
        std::optional<std::string> shown = std::move(change.display_path);
        change = std::move(*written);
        if (!change.display_path) change.display_path = std::move(shown);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>> delete_file(std::string path) override {
        const chat::AgentContext& request = context_->request_context();
        // Deleting outside the workspace stays forbidden when there is no configuration service to
        // ask; otherwise the user's setting decides.
        bool allow_outside = false;
        if (const auto& configuration = context_->configuration_service())
            allow_outside = co_await user_configuration::is_file_op_outside_workspace_enabled(*configuration, request);
        std::vector<std::string> paths;
        paths.push_back(std::move(path));
        auto deleted = co_await ide_command::delete_files_command(request, std::move(paths), allow_outside);
        if (!deleted) co_return std::unexpected(deleted.error().display());
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::string> format_result(toolcall::ToolcallResult result) override {
        // An ApplyPatchTool is built just to borrow its formatter, so the text matches the legacy
        // tool's. Without a definition the text is empty.
        auto definition = toolcall::build_tool_definition(toolcall::ToolName::apply_patch);
        if (!definition) co_return std::string();
        toolcall::ApplyPatchTool summary(std::move(*definition));
        // The params go as JSON null. Awaiting here, rather than returning the awaitable, keeps
        // the local summary alive until its text is ready.
        co_return co_await summary.format_result(context_, boost::json::value(), std::move(result));
    }

private:
    // Shared ownership keeps the context alive as long as this environment, whose coroutines hold
    // references into it across awaits.
    toolcall::SharedToolcallContext context_;
};

}  // namespace

framework::tool::ToolError LegacyToolRun::failure(std::string text) {
    return framework::tool::ToolError{framework::core::tool_error::RawError{std::move(text)}};
}

boost::asio::awaitable<std::expected<boost::json::value, framework::tool::ToolError>> LegacyToolRun::run(
    framework::tool::ToolContext context, boost::json::value params) const {
    CORVO_LOG_DEBUG("call params: {}", json::debug_form(params));
    // The context is made before anything else, so when that fails the tool is not run and the
    // builder's text becomes the error.
    auto legacy = contexts_(context);
    if (!legacy) co_return std::unexpected(failure(std::move(legacy.error())));
    // With no run argument function set, the tool receives an empty string.
    std::string argument = run_argument_ ? run_argument_(context) : std::string();
    auto output = co_await tool_->call(std::move(*legacy), std::move(argument), std::move(params));
    if (!output) co_return std::unexpected(failure(output.error().display()));
    co_return std::move(*output);
}

boost::asio::awaitable<std::expected<std::string, std::string>> LegacyToolRun::format(
    framework::tool::ToolContext context, boost::json::value params, toolcall::ToolcallResult result) const {
    // The context is built anew from the v3 one, as run does not keep its own. Formatting can
    // therefore fail here even after a successful run.
    auto legacy = contexts_(context);
    if (!legacy) co_return std::unexpected(std::move(legacy.error()));
    co_return co_await tool_->format_result(std::move(*legacy), std::move(params), std::move(result));
}

std::shared_ptr<ApplyPatchEnvironment> apply_patch_environment_over(toolcall::SharedToolcallContext context) {
    return std::make_shared<LegacyApplyPatchEnvironment>(std::move(context));
}

ApplyPatchEnvironmentFactory apply_patch_environments(LegacyContextBuilder contexts) {
    // The builder is moved into the lambda, so the factory can outlive the caller's copy. Each
    // invocation builds a context of its own, and a builder error is passed on without an
    // environment being made.
    return [contexts = std::move(contexts)](const framework::tool::ToolContext& context)
               -> std::expected<std::shared_ptr<ApplyPatchEnvironment>, std::string> {
        auto legacy = contexts(context);
        if (!legacy) return std::unexpected(std::move(legacy.error()));
        return apply_patch_environment_over(std::move(*legacy));
    };
}

}  // namespace corvo::agent_v3::tools

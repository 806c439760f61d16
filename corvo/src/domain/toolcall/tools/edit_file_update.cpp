/*
 * Applies replacement blocks to one file under a lock on its path. `call` reads the text, has the
 * context apply the blocks, records old and new text in the snapshot and then passes the change on
 * to be written. Up to the snapshot update an error can simply return; after it, a failed write
 * must roll the snapshot back. The storage methods strip the bulky texts from result and params.
 */
#include "domain/toolcall/tools/edit_file_update.hpp"

#include "domain/ide_command/file_read.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/base_util.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/file_change_lock.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"

#include <chrono>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
using framework::tool::FileAction;
using framework::tool::FileToolcallData;

}  // namespace

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> EditFileUpdateTool::call(SharedToolcallContext context,
                                                                                         std::string run_argument,
                                                                                         bj::value params) {
    auto p = deserialize_tool_params<EditFileUpdateParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const chat::AgentContext& request = context->request_context();
    auto env = file_edit_environment();
    auto resolved = co_await env->resolve_cfs_path(request, p->file_path);
    if (!resolved) co_return std::unexpected(ToolcallError::invalid_params(std::move(resolved.error())));
    const std::string path = *resolved;
    // Taken before the read and kept in a local for the rest of the call, so another edit that
    // takes the lock for this path cannot change the file between reading and writing. `hold`
    // normalizes the path, so "/a/./b" and "/a/b" share one lock.
    const FileChangeLock changing = co_await FileChangeLock::hold(ide_command::local_path_of(request, path));
    auto read = co_await env->read_file_text(request, path);
    if (!read) co_return std::unexpected(ide_failure_to_tool_error(read.error(), "Read file " + path + " failed"));
    // Checked before the blocks are applied, so a refused file leaves no snapshot record.
    if (auto refused = undecodable_change_error(*read, path)) co_return std::unexpected(std::move(*refused));

    std::vector<EditBlock> blocks;
    // Moves the strings out of the params; only `p->file_path` is still used after this.
    for (auto& b : p->replace_blocks) blocks.push_back(EditBlock{std::move(b.old_str), std::move(b.new_str)});
    auto applied = co_await context->apply_structure_blocks(path, std::move(*read), std::move(blocks),
                                                            std::move(run_argument),
                                                            apply_scene_of(context->agent_type()));
    // Nothing is recorded yet, so no rollback is needed. The message names the path and tells the
    // model to view the file again, since blocks usually miss when its copy is old.
    if (!applied)
        co_return std::unexpected(ToolcallError::of(
            ToolcallError::Kind::ApplyFileError,
            applied.error().display() + ", Your version of the file(`" + path +
                "`) may be outdated. Please use the 'View' tool to retrieve the latest file content."));

    FileToolcallDataChange change;
    change.file_path = path;
    if (path != p->file_path) change.display_path = p->file_path;
    change.file_action = FileAction::modified;
    // The pair holds the new text first and the old text second. The old text has to come from
    // here because `*read` was moved into the apply step.
    change.old_content = std::move(applied->second);
    change.new_content = std::move(applied->first);
    const std::string id = context->toolcall_id();
    // Recorded before the write, from a copy, because `change` is moved into the next step.
    std::vector<FileToolcallDataChange> recorded{change};
    auto noted = co_await context->update_snapshot(id, std::move(recorded));
    if (!noted) co_return std::unexpected(std::move(noted.error()));
    auto written = co_await env->collect_edit_file_linter_errors(*context, std::move(change));
    if (!written) {
        co_await context->rollback_snapshot_v2(id);
        co_return std::unexpected(std::move(written.error()));
    }
    const bool can_show = co_await context->can_show_diff_for_path(path);
    co_return file_change_result(std::move(*written), can_show, true);
}

boost::asio::awaitable<bj::value> EditFileUpdateTool::result_json(ToolcallResult result) {
    co_return result_without_file_texts(std::move(result));
}

// Keeps the file path and leaves the blocks at their default. Params that do not decode are stored
// as a default record.
boost::asio::awaitable<bj::value> EditFileUpdateTool::params_json(bj::value params) {
    EditFileUpdateParams kept;
    if (auto p = deserialize_tool_params<EditFileUpdateParams>(params)) kept.file_path = std::move(p->file_path);
    co_return json::encode(kept);
}

// Works from the result alone and ignores the params.
boost::asio::awaitable<std::string> EditFileUpdateTool::format_result(SharedToolcallContext, bj::value,
                                                                      ToolcallResult result) {
    co_return file_changes_text(result);
}

}  // namespace corvo::toolcall

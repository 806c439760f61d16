/*
 * Renames a file by sending a change with identical old and new text plus the new path through the
 * same steps as an edit. `call` resolves and reads the file, records the change in the snapshot
 * and then hands it to the edit environment, rolling the snapshot back if that fails.
 * `result_json` drops the texts for storage, and `format_result` builds its sentence from the
 * params.
 */
#include "domain/toolcall/tools/edit_file_rename.hpp"

#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"

#include <chrono>

namespace corvo::toolcall {

namespace bj = boost::json;
using framework::tool::FileAction;
using framework::tool::FileToolcallData;

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> EditFileRenameTool::call(SharedToolcallContext context,
                                                                                         std::string, bj::value params) {
    auto p = deserialize_tool_params<EditFileRenameParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const chat::AgentContext& request = context->request_context();
    auto env = file_edit_environment();
    auto resolved = co_await env->resolve_cfs_path(request, p->file_path);
    if (!resolved) co_return std::unexpected(ToolcallError::invalid_params(std::move(resolved.error())));
    auto text = co_await env->read_file_text(request, *resolved);
    // The current text is needed for both sides of the change, so an unreadable file ends the call
    // before anything is recorded.
    if (!text) co_return std::unexpected(ide_failure_to_tool_error(text.error(), "Read file " + *resolved + " failed"));

    FileToolcallDataChange change;
    change.file_path = *resolved;
    if (*resolved != p->file_path) change.display_path = p->file_path;
    // The copy has to come before the move on the next line, which empties `text->content`.
    change.old_content = text->content;
    change.new_content = std::move(text->content);
    change.rename_file_path = p->rename_file_path;
    change.file_action = FileAction::modified;

    const std::string id = context->toolcall_id();
    // The snapshot gets its own copy, as `change` itself is moved into the write step below.
    std::vector<FileToolcallDataChange> recorded{change};
    auto updated = co_await context->update_snapshot(id, std::move(recorded));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    auto written = co_await env->collect_edit_file_linter_errors(*context, std::move(change));
    if (!written) {
        // The snapshot was updated before the write, so a failed write has to take that record
        // back under the same id.
        co_await context->rollback_snapshot_v2(id);
        co_return std::unexpected(std::move(written.error()));
    }
    const bool can_show = co_await context->can_show_diff_for_path(*resolved);
    co_return file_change_result(std::move(*written), can_show, true);
}

boost::asio::awaitable<bj::value> EditFileRenameTool::result_json(ToolcallResult result) {
    co_return result_without_file_texts(std::move(result));
}

boost::asio::awaitable<std::string> EditFileRenameTool::format_result(SharedToolcallContext, bj::value params,
                                                                      ToolcallResult result) {
    // Text is produced for success only. The paths are the ones the model gave, not the resolved
    // one.
    if (result.status != ToolcallStatus::success) co_return std::string();
    auto p = deserialize_tool_params<EditFileRenameParams>(params);
    EditFileRenameParams paths = p ? std::move(*p) : EditFileRenameParams();
    co_return "<file_changes>`" + paths.file_path + "` is rename to `" + paths.rename_file_path +
        "` in this toolcall.</file_changes>";
}

}  // namespace corvo::toolcall

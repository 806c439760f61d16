// The whole-file write of write_to_file and write_to_product_document.

#include "domain/toolcall/tools/write_to_file.hpp"

#include "domain/ide_command/file_read.hpp"
#include "domain/ide_command/tool_command.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/base_util.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/file_change_lock.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <chrono>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
using framework::tool::FileAction;
using framework::tool::FileToolcallData;

std::string_view action_text(FileAction action) { return action == FileAction::modified ? "Modified" : "Added"; }

bool is_missing_file(const ide_command::IdeCommandError& error) {
    return error.kind == ide_command::IdeCommandError::Kind::PathNotFoundError;
}

}  // namespace

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> WriteToFileStreamTool::call(SharedToolcallContext context,
                                                                                            std::string,
                                                                                            bj::value params) {
    stringify_object_field(params, "content");
    auto p = deserialize_tool_params<WriteToFileParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const chat::AgentContext& request = context->request_context();
    auto env = file_edit_environment();
    auto resolved = co_await env->resolve_cfs_path(request, p->file_path);
    if (!resolved) co_return std::unexpected(ToolcallError::invalid_params(std::move(resolved.error())));
    const std::string id = context->toolcall_id();
    const FileChangeLock changing = co_await FileChangeLock::hold(ide_command::local_path_of(request, *resolved));

    FileToolcallDataChange change;
    change.file_path = *resolved;
    if (*resolved != p->file_path) change.display_path = p->file_path;
    change.new_content = p->content;
    change.file_action = FileAction::added;
    const bool streaming = !p->rewrite && request.is_vond_mode.value_or(false);
    const std::string_view mode = p->rewrite ? "rewrite" : streaming ? "streaming create" : "non_streaming create";

    // The file is read in every mode: a create over an existing file is a modification whose old
    // text a revert must put back. Only a missing file is new; any other read failure stops here.
    auto current = co_await env->read_file_text(request, *resolved);
    if (current) {
        change.old_content = std::move(current->content);
        change.file_action = FileAction::modified;
    } else if (p->rewrite || !is_missing_file(current.error())) {
        co_return std::unexpected(ide_failure_to_tool_error(current.error(), "Read file " + *resolved + " failed"));
    }

    CORVO_LOG_INFO("[WriteToFile::snapshot_trace] {} start, call_id: {}, file_path: {}, stage: run_before_update_snapshot",
                   mode, id, *resolved);
    std::vector<FileToolcallDataChange> recorded{change};
    auto updated = co_await context->update_snapshot(id, std::move(recorded));
    if (!updated)
        CORVO_LOG_WARN("[WriteToFile::snapshot_trace] {} snapshot failed, call_id: {}, file_path: {}, err: {}", mode, id,
                       *resolved, updated.error().display());
    CORVO_LOG_INFO("[WriteToFile::snapshot_trace] {} snapshot updated, call_id: {}, file_path: {}, file_action: {}", mode,
                   id, *resolved, action_text(change.file_action));

    if (streaming) {
        auto sse = co_await sse_write_context(*context);
        auto written = co_await ide_command::invoke_write_sse_file_command(request, std::move(sse.call_context), *resolved,
                                                                           p->content, std::string(stage_finished),
                                                                           sse.allow_outside_workspace);
        if (!written) {
            // A failed last write must not look like a written file: the recorded change goes.
            CORVO_LOG_WARN("[WriteToFile::snapshot_trace] {} invoke failed, call_id: {}, file_path: {}, rollback_snapshot_v2",
                           mode, id, *resolved);
            co_await context->rollback_snapshot_v2(id);
            co_return std::unexpected(ide_failure_to_tool_error(written.error(), "Write file " + *resolved + " failed"));
        }
        ide_command::FileDiffParams diff_params;
        diff_params.new_content = change.new_content;
        diff_params.old_content = change.old_content;
        if (auto counts = co_await ide_command::file_diff_count_command(request, std::move(diff_params))) {
            change.diff_info.insert_line_count = static_cast<std::uint64_t>(std::max<std::int64_t>(counts->insert_line_count, 0));
            change.diff_info.delete_line_count = static_cast<std::uint64_t>(std::max<std::int64_t>(counts->delete_line_count, 0));
        }
    } else {
        auto written = co_await env->collect_edit_file_linter_errors(*context, change);
        if (!written) {
            CORVO_LOG_WARN("[WriteToFile::snapshot_trace] {} invoke failed, call_id: {}, file_path: {}, rollback_snapshot_v2",
                           mode, id, *resolved);
            co_await context->rollback_snapshot_v2(id);
            co_return std::unexpected(std::move(written.error()));
        }
        change = std::move(*written);
    }

    bool can_show = co_await context->can_show_diff_for_path(*resolved);
    co_return file_change_result(std::move(change), can_show, true);
}

boost::asio::awaitable<bj::value> WriteToFileStreamTool::result_json(ToolcallResult result) {
    co_return result_without_file_texts(std::move(result));
}

boost::asio::awaitable<bj::value> WriteToFileStreamTool::params_json(bj::value params) {
    auto p = deserialize_tool_params<WriteToFileParams>(params);
    WriteToFileParams kept = p ? std::move(*p) : WriteToFileParams();
    kept.content.clear();
    co_return corvo_tool_encode(kept);
}

boost::asio::awaitable<std::string> WriteToFileStreamTool::format_result(SharedToolcallContext, bj::value params,
                                                                         ToolcallResult result) {
    auto p = deserialize_tool_params<WriteToFileParams>(params);
    const std::string path = p ? p->file_path : std::string();
    if (result.status == ToolcallStatus::skipped)
        co_return "\n<toolcall_skipped_note>\nThe write operation to file '" + path +
            "' is skipped by user, the user does not want to modify this file and you MUST not write to this file in "
            "next steps.\n</toolcall_skipped_note>\n";
    if (result.status != ToolcallStatus::success) co_return std::string();
    auto decoded = json::from_value<FileToolcallData>(result.data);
    FileToolcallData data = decoded ? std::move(*decoded) : FileToolcallData();
    if (p && p->rewrite) co_return render_file_changes_note(data);
    std::string linter;
    for (const auto& c : data.changes) linter += c.linter_error.value_or("");
    std::string prompt;
    if (data.need_continue_write || (p && p->need_continue_write))
        prompt = "The file content is incomplete. Please continue to complete it.";
    if (linter.empty()) co_return "<file_changes>`" + path + "` is created in this toolcall." + prompt + "</file_changes>";
    co_return "<file_changes>\n`" + path + "` is created in this toolcall." + prompt + "\n\n" + linter + "\n</file_changes>";
}

}  // namespace corvo::toolcall

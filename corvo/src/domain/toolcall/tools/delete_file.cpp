/*
 * Deletes files through the IDE after recording their texts in the chat's snapshot. `call`
 * resolves the paths, probes each one on the local disk, reads the text files, updates the
 * snapshot and only then sends the delete command. The order matters, since the texts can no
 * longer be read once the files are gone. The result carries the changes, `result_json` strips
 * them for storage, and `format_result` lists the paths from the params instead.
 */
#include "domain/toolcall/tools/delete_file.hpp"

#include "domain/ide_command/file_commands.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/binary_detection.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "infrastructure/context/context_store.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using framework::tool::FileAction;
using framework::tool::FileToolcallData;

// The kind decides what is recorded: nothing for a folder or a missing path, a change without
// content for a binary file, and the full old text for a text file.
enum class LocalKind { folder, missing, binary, text };

// `fs::status` follows symbolic links, so a link to a folder counts as a folder and a dangling
// link as missing. The error code overload keeps a failed lookup from throwing, and a failure that
// yields no file type also counts as missing.
LocalKind probe(const std::string& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found || (ec && status.type() == fs::file_type::none)) return LocalKind::missing;
    if (status.type() == fs::file_type::directory) return LocalKind::folder;
    return is_binary_file(path) ? LocalKind::binary : LocalKind::text;
}

// A last line without a newline still counts: "a\nb" gives 1 + 1 = 2, and "a\nb\n" gives 2 + 0 =
// 2.
std::uint64_t line_count(std::string_view text) {
    if (text.empty()) return 0;
    auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return lines + (text.back() == '\n' ? 0 : 1);
}

// Reads the mode and removes it, so an entry serves one call. The key ending in this toolcall's id
// wins over the shared key, and "manual" is the answer when neither exists. One lock covers both
// lookup and erase, so two calls cannot take the same entry.
std::string take_run_mode(const chat::AgentContext& context, const std::string& id) {
    if (!context.kv_store) return "manual";
    std::lock_guard lock(context.kv_store->m);
    auto& values = context.kv_store->values;
    auto it = values.find(std::string(context::history_run_mode_key) + id);
    if (it == values.end()) it = values.find(std::string(context::history_run_mode_key));
    if (it == values.end()) return "manual";
    // Copied out before the erase, which destroys the stored value.
    std::string mode = it->second.is_string() ? std::string(it->second.as_string()) : bj::serialize(it->second);
    values.erase(it);
    return mode;
}

}  // namespace

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> DeleteFileTool::call(SharedToolcallContext context,
                                                                                     std::string, bj::value params) {
    auto p = deserialize_tool_params<DeleteFileParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const chat::AgentContext& request = context->request_context();
    auto env = file_edit_environment();
    // Stays parallel to `p->file_paths`: the same index gives the path as resolved and as the
    // model wrote it. One path that fails to resolve ends the call before anything is recorded or
    // deleted.
    std::vector<std::string> resolved;
    for (const auto& path : p->file_paths) {
        auto r = co_await env->resolve_cfs_path(request, path);
        if (!r) co_return std::unexpected(ToolcallError::invalid_params(std::move(r.error())));
        resolved.push_back(std::move(*r));
    }

    std::vector<FileToolcallDataChange> changes;
    std::vector<std::size_t> binaries;
    // The IDE takes a relative path from the workspace folder, so the file is looked at there.
    std::optional<std::string> base;
    if (request.workspace_folder && !request.workspace_folder->empty()) base = request.workspace_folder;
    else if (request.workspace_folders && !request.workspace_folders->empty()) base = request.workspace_folders->front();
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        const auto& path = resolved[i];
        // With base "/work/app", "src/a.cpp" is probed as "/work/app/src/a.cpp", while an absolute
        // path is probed as it is. The joined path serves the probe only; reading and deleting use
        // the resolved one.
        const fs::path local = base && fs::path(path).is_relative() ? fs::path(*base) / path : fs::path(path);
        auto look = [local] { return probe(local.string()); };
        // The probe touches the disk, so it goes through `run_blocking`. If that gives no value
        // the file is treated as text, and the read below decides whether the call goes on.
        auto kind = (co_await base::run_blocking(std::move(look))).value_or(LocalKind::text);
        if (kind == LocalKind::folder) {
            CORVO_LOG_INFO("{} is a directory, skip add to snapshot", path);
            continue;
        }
        if (kind == LocalKind::missing) {
            CORVO_LOG_INFO("{} does not exist, skip delete", path);
            continue;
        }
        if (kind == LocalKind::binary) {
            CORVO_LOG_INFO("{} is a binary file, skip reading content for snapshot", path);
            binaries.push_back(i);
            continue;
        }
        auto text = co_await env->read_file_text(request, path);
        // One unreadable text file ends the whole call, still before the snapshot and the delete.
        if (!text) co_return std::unexpected(ide_failure_to_tool_error(text.error(), "Read file " + path + " failed"));
        FileToolcallDataChange change;
        change.file_path = path;
        // Set only when resolving changed the path, to keep the form the model used.
        if (path != p->file_paths[i]) change.display_path = p->file_paths[i];
        change.file_action = FileAction::deleted;
        change.old_content = std::move(text->content);
        // Counts the text in its new place, since the line above has moved it out of `text`.
        change.diff_info.delete_line_count = line_count(change.old_content);
        changes.push_back(std::move(change));
    }
    const std::string id = context->toolcall_id();
    // A copy goes to the snapshot because `changes` is still needed for the result.
    std::vector<FileToolcallDataChange> recorded = changes;
    auto updated = co_await context->update_snapshot(id, std::move(recorded));
    // Without a recorded snapshot nothing is deleted.
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    // Added only after the snapshot update, so binary files appear in the result, behind the text
    // files, but not in the snapshot.
    for (auto i : binaries) {
        FileToolcallDataChange change;
        change.file_path = resolved[i];
        if (resolved[i] != p->file_paths[i]) change.display_path = p->file_paths[i];
        change.file_action = FileAction::deleted;
        changes.push_back(std::move(change));
    }

    // Stays false when there is no configuration service to ask.
    bool allow_outside = false;
    if (const auto& configuration = context->configuration_service())
        allow_outside = co_await user_configuration::is_file_op_outside_workspace_enabled(*configuration, request);
    auto deleted = co_await ide_command::delete_files_command(request, resolved, allow_outside);
    ToolcallResult result = make_toolcall_result(ToolcallStatus::success);
    if (!deleted) {
        using Kind = ide_command::IdeCommandError::Kind;
        const auto kind = deleted.error().kind;
        // A reply with an error code is the IDE's answer; a failed exchange undoes the recorded texts.
        if (kind == Kind::IDECommandError) {
            std::string joined;
            for (const auto& r : resolved) joined += (joined.empty() ? "" : ",") + r;
            co_await context->rollback_snapshot_v2(id);
            co_return std::unexpected(ide_failure_to_tool_error(deleted.error(), "Delete files " + joined + " failed"));
        }
        // Other error kinds keep the snapshot and return a regular result with failed status,
        // including the changes and the message.
        result.status = ToolcallStatus::failed;
        result.error_message = deleted.error().display();
    }

    FileToolcallData data;
    data.changes = std::move(changes);
    if (request.workspace_folders && !request.workspace_folders->empty()) {
        // One path inside a workspace folder is enough to ask the context. If none is inside, the
        // answer is false without asking.
        const bool any_inside = std::ranges::any_of(
            resolved, [&](const std::string& r) { return is_path_in_folders(r, *request.workspace_folders); });
        if (any_inside) data.can_show_diff = co_await context->can_show_diff();
        else data.can_show_diff = false;
    } else {
        data.can_show_diff = co_await context->can_show_diff();
    }
    // Taken this late so that the earlier error returns leave the stored mode in place.
    data.history_run_mode = take_run_mode(request, id);
    data.change_time =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    result.data = json::encode(data);
    co_return toolcall_result_json(result);
}

// Drops the whole change list, paths included, and keeps the other members, such as the run mode
// and the time. Data that does not decode is replaced by a default record.
boost::asio::awaitable<bj::value> DeleteFileTool::result_json(ToolcallResult result) {
    auto data = json::from_value<FileToolcallData>(result.data);
    FileToolcallData kept = data ? std::move(*data) : FileToolcallData();
    kept.changes.clear();
    result.data = json::encode(kept);
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> DeleteFileTool::format_result(SharedToolcallContext, bj::value params,
                                                                  ToolcallResult result) {
    // A skip by the user gets its own note telling the model to leave the files alone; other
    // statuses short of success give an empty text.
    if (result.status == ToolcallStatus::skipped) co_return std::string(delete_file_skipped_note);
    if (result.status != ToolcallStatus::success) co_return std::string();
    std::string listed;
    // Lists the paths as the model wrote them, one per line.
    if (auto p = deserialize_tool_params<DeleteFileParams>(params))
        for (std::size_t i = 0; i < p->file_paths.size(); ++i) listed += (i ? "\n" : "") + p->file_paths[i];
    co_return "<file_changes>\nThese files is deleted in this toolcall:\n<deleted_files>\n" + listed +
        "\n</deleted_files>\n</file_changes>\n";
}

}  // namespace corvo::toolcall

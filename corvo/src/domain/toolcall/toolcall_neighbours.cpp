#include "domain/toolcall/toolcall_neighbours.hpp"

#include "domain/ckg/ckg_code_chunks.hpp"

#include "corvo/base/log.hpp"

namespace corvo::toolcall {

namespace {
const std::string apply_missing = "apply service is not available";
const std::string snapshot_missing = "agent snapshot service is not available";
const std::string ckg_missing = "code knowledge graph service is not available";
}  // namespace

std::optional<std::string> ApplyOperations::find_similar_region(std::string_view, std::string_view,
                                                                std::string_view) const {
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, std::string>> UnavailableApplyOperations::fast_apply(
    chat::AgentContext, FastApplyRequest, model::CustomModel) {
    co_return std::unexpected(apply_missing);
}

boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>>
UnavailableApplyOperations::search_replace_structure_blocks(chat::AgentContext, StructureApplyRequest,
                                                            model::CustomModel, std::uint8_t, std::uint8_t) {
    co_return std::unexpected(apply_missing);
}

boost::asio::awaitable<std::expected<std::vector<EditBlock>, std::vector<std::string>>>
UnavailableApplyOperations::find_replaceable_blocks(chat::AgentContext, FindBlocksRequest,
                                                    model::CustomModel) {
    co_return std::unexpected(std::vector<std::string>{apply_missing});
}

boost::asio::awaitable<std::expected<std::string, std::string>> UnavailableApplyOperations::search_replace(
    chat::AgentContext, SearchReplaceRequest, model::CustomModel, std::uint8_t, std::uint8_t) {
    co_return std::unexpected(apply_missing);
}

// Without a snapshot store there is no version to add the change to; the tool's own write goes on.
boost::asio::awaitable<std::expected<void, std::string>> UnavailableAgentSnapshotService::update_snapshot(
    chat::AgentContext, SnapshotUpdateRequest request) {
    CORVO_LOG_DEBUG("[ToolcallService] no snapshot service: {} changed file(s) of tool call {} are not recorded",
                    request.files.size(), request.toolcall_id);
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<void> UnavailableAgentSnapshotService::rollback_snapshot_v2(chat::AgentContext,
                                                                                   std::string, std::string,
                                                                                   std::string, std::string) {
    co_return;
}

boost::asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
UnavailableAgentSnapshotService::get_message_ai_edit_file_diff_list(std::string, std::string, std::string,
                                                                    std::optional<std::vector<std::string>>) {
    co_return std::unexpected(snapshot_missing);
}

boost::asio::awaitable<std::expected<void, std::string>> AgentSnapshotService::chat_turn_finish(
    chat::AgentContext, std::string, std::string, std::string) {
    co_return std::unexpected(snapshot_missing);
}

boost::asio::awaitable<std::expected<void, std::string>> AgentSnapshotService::create_new_version(
    chat::AgentContext, std::string, std::string, std::string) {
    co_return std::unexpected(snapshot_missing);
}

boost::asio::awaitable<std::expected<std::map<std::string, std::string>, std::string>>
AgentSnapshotService::get_snapshot_id_by_message_ids(std::vector<std::string>, std::string, std::string) {
    co_return std::unexpected(snapshot_missing);
}

bool AgentSnapshotService::clean_up_switch(const chat::AgentContext&) { return false; }

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>>
AgentSnapshotService::get_session_ids_with_snapshot(chat::AgentContext, std::string, std::vector<std::string>) {
    co_return std::unexpected(snapshot_missing);
}

boost::asio::awaitable<void> AgentSnapshotService::clean_up_snapshot_v2(std::vector<std::string>) { co_return; }

boost::asio::awaitable<std::expected<void, std::string>> AgentSnapshotService::revert(chat::AgentContext,
                                                                                      SnapshotRevertRequest) {
    co_return std::unexpected(std::string("snapshot revert is not available"));
}

boost::asio::awaitable<std::expected<void, std::string>> InMemoryAgentSnapshotService::update_snapshot(
    chat::AgentContext, SnapshotUpdateRequest request) {
    std::lock_guard lock(mutex_);
    auto& list = entries_[{request.project_id, request.chat_session_id, request.message_id}];
    for (auto& f : request.files) list.push_back({request.toolcall_id, std::move(f)});
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<void> InMemoryAgentSnapshotService::rollback_snapshot_v2(chat::AgentContext,
                                                                                std::string project_id,
                                                                                std::string chat_session_id,
                                                                                std::string message_id,
                                                                                std::string toolcall_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({project_id, chat_session_id, message_id});
    if (it == entries_.end()) co_return;
    std::erase_if(it->second, [&](const Entry& e) { return e.toolcall_id == toolcall_id; });
    if (it->second.empty()) entries_.erase(it);
}

namespace {

// One file's change over a run of entries: the text before the first and after the last.
struct FileSpan {
    std::string path;
    std::optional<std::string> before;
    std::optional<std::string> after;
};

void add_to_spans(std::vector<FileSpan>& spans, const DiffFileInfo& f) {
    std::optional<std::string> before, after;
    if (f.file_action != "added") before = f.current_content;
    if (f.file_action != "deleted") after = f.new_content;
    for (auto& s : spans)
        if (s.path == f.file_path) {
            s.after = std::move(after);
            return;
        }
    spans.push_back({f.file_path, std::move(before), std::move(after)});
}

boost::json::object diff_of(const FileSpan& s, const std::string* toolcall_id) {
    boost::json::object o;
    if (toolcall_id) o["toolcall_id"] = *toolcall_id;
    o["file_path"] = s.path;
    o["file_action"] = !s.before ? "added" : !s.after ? "deleted" : "modified";
    if (s.before) o["before_content"] = *s.before;
    if (s.after) o["after_content"] = *s.after;
    return o;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
InMemoryAgentSnapshotService::get_message_ai_edit_file_diff_list(
    std::string project_id, std::string chat_session_id, std::string message_id,
    std::optional<std::vector<std::string>> toolcall_ids) {
    std::vector<snapshot::AiEditFileDiff> out;
    std::lock_guard lock(mutex_);
    auto it = entries_.find({project_id, chat_session_id, message_id});
    if (it == entries_.end()) co_return out;
    if (!toolcall_ids || toolcall_ids->empty()) {
        std::vector<FileSpan> spans;
        for (const auto& e : it->second) add_to_spans(spans, e.file);
        for (const auto& s : spans) out.emplace_back(diff_of(s, nullptr));
        co_return out;
    }
    for (const auto& id : *toolcall_ids) {
        std::vector<FileSpan> spans;
        for (const auto& e : it->second)
            if (e.toolcall_id == id) add_to_spans(spans, e.file);
        for (const auto& s : spans) out.emplace_back(diff_of(s, &id));
    }
    co_return out;
}

void RememberedCommands::remember(std::string chat_session_id, std::string toolcall_id, std::string command_id) {
    std::lock_guard lock(mutex_);
    commands_[std::move(chat_session_id)].push_back({std::move(toolcall_id), std::move(command_id), {}, {}, {}});
}

void RememberedCommands::remember(const chat::AgentContext& context, BackgroundCommand command) {
    if (!context.chat_session_id) return;
    std::lock_guard lock(mutex_);
    commands_[*context.chat_session_id].push_back(std::move(command));
}

std::optional<std::string> RememberedCommands::command_id_of(const chat::AgentContext& context,
                                                             std::string_view toolcall_id) {
    if (!context.chat_session_id) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = commands_.find(*context.chat_session_id);
    if (it == commands_.end()) return std::nullopt;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
        if (c->toolcall_id == toolcall_id) return c->command_id;
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>>
ShallowMementoService::get_project_shallow_memento(chat::AgentContext) {
    co_return std::unexpected(std::string("project memento is not available"));
}

boost::asio::awaitable<std::expected<ProjectShallowMementoEntity, std::string>>
ShallowMementoService::rewrite_project_shallow_memento(chat::AgentContext, std::string) {
    co_return std::unexpected(std::string("project memento is not available"));
}

namespace {
const std::string core_memory_missing = "core memory is not available";
}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::optional<AddedCoreMemory>>, std::string>>
CoreMemoryToolService::add_core_memories(chat::AgentContext, CoreMemoryScope, std::string, std::vector<NewCoreMemory>) {
    co_return std::unexpected(core_memory_missing);
}
boost::asio::awaitable<std::expected<void, std::string>> CoreMemoryToolService::update_core_memory(
    chat::AgentContext, CoreMemoryScope, std::string, std::string, NewCoreMemory) {
    co_return std::unexpected(core_memory_missing);
}
boost::asio::awaitable<std::expected<void, std::string>> CoreMemoryToolService::delete_core_memory(
    chat::AgentContext, CoreMemoryScope, std::string, std::string) {
    co_return std::unexpected(core_memory_missing);
}
boost::asio::awaitable<std::expected<std::optional<StoredCoreMemory>, std::string>>
CoreMemoryToolService::get_core_memory(chat::AgentContext, CoreMemoryScope, std::string) {
    co_return std::unexpected(core_memory_missing);
}
boost::asio::awaitable<std::expected<CoreMemoryScope, std::string>> CoreMemoryToolService::get_core_memory_scope_by_id(
    std::string) {
    co_return std::unexpected(core_memory_missing);
}

void RememberedCommands::record_preview_url(const chat::AgentContext& context, std::string_view command_id,
                                            std::string url) {
    if (!context.chat_session_id) return;
    std::lock_guard lock(mutex_);
    auto it = commands_.find(*context.chat_session_id);
    if (it == commands_.end()) return;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
        if (c->command_id == command_id) {
            c->preview_url = std::move(url);
            return;
        }
}

std::optional<std::string> RememberedCommands::preview_url_of(const chat::AgentContext& context,
                                                              std::string_view command_id) {
    if (!context.chat_session_id) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = commands_.find(*context.chat_session_id);
    if (it == commands_.end()) return std::nullopt;
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
        if (c->command_id == command_id && !c->preview_url.empty()) return c->preview_url;
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::optional<std::vector<boost::json::value>>, std::string>>
UnavailableCodeGraph::retrieve_code_chunk(chat::AgentContext, RetrieveCodeChunkRequest, bool) {
    co_return std::unexpected(ckg_missing);
}

boost::asio::awaitable<std::expected<std::string, std::string>> UnavailableCodeGraph::get_file_outline(
    chat::AgentContext, GetFileOutlineRequest) {
    co_return std::unexpected(ckg_missing);
}

boost::asio::awaitable<std::expected<std::map<std::string, double>, std::string>>
UnavailableCodeGraph::get_build_status(chat::AgentContext) {
    co_return std::unexpected(ckg_missing);
}

boost::asio::awaitable<std::expected<std::optional<std::vector<boost::json::value>>, std::string>>
CKGCodeGraph::retrieve_code_chunk(chat::AgentContext context, RetrieveCodeChunkRequest request, bool) {
    auto found = co_await ckg::retrieve_code_chunks(std::move(context), std::move(request.project_ids),
                                                    std::move(request.user_message), std::move(request.folder_paths));
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->empty()) co_return std::optional<std::vector<boost::json::value>>{};
    co_return std::optional<std::vector<boost::json::value>>(std::move(*found));
}

boost::asio::awaitable<std::expected<std::string, std::string>> CKGCodeGraph::get_file_outline(
    chat::AgentContext context, GetFileOutlineRequest request) {
    ckg::FileOutlineQuery query{std::move(request.file_path), std::move(request.project_id),
                                request.exclude_code_start_line, request.exclude_code_end_line,
                                request.add_line_number};
    co_return co_await ckg::file_outline(std::move(context), std::move(query));
}

boost::asio::awaitable<std::expected<std::map<std::string, double>, std::string>> CKGCodeGraph::get_build_status(
    chat::AgentContext context) {
    co_return co_await ckg::build_progress(std::move(context));
}

boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, GetDiagnosticsRightResult>>, std::string>>
UnavailableDiagnosticService::diagnostics_of_files(chat::AgentContext, std::vector<DiagnosticsLocation>,
                                                   std::uint16_t) {
    co_return std::unexpected(std::string("Failed to get diagnostics: diagnostics service is not available"));
}

}  // namespace corvo::toolcall

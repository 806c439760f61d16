#include "domain/toolcall/toolcall_context.hpp"

#include "domain/ckg/ckg_service.hpp"

#include "corvo/base/log.hpp"

#include <filesystem>

namespace corvo::toolcall {

namespace {

namespace fs = std::filesystem;

bool within(const std::string& path, const std::string& folder) {
    if (!path.starts_with(folder)) return false;
    if (path.size() == folder.size()) return true;
    return folder.ends_with('/') || path[folder.size()] == '/';
}

std::string action_word(framework::tool::FileAction action) {
    switch (action) {
        case framework::tool::FileAction::added: return "added";
        case framework::tool::FileAction::deleted: return "deleted";
        case framework::tool::FileAction::modified: return "modified";
        case framework::tool::FileAction::unchanged: return "unchanged";
    }
    return "unchanged";
}

}  // namespace

std::string resolved_tool_path(std::string_view path, const std::vector<std::string>& folders) {
    fs::path given(path);
    if (given.is_relative()) {
        if (!folders.empty()) {
            given = fs::path(folders.front()) / given;
        } else {
            std::error_code cec;
            auto cwd = fs::current_path(cec);
            if (!cec) given = cwd / given;
        }
    }
    // Links are followed before ".." is folded, as the system does when it opens the path.
    std::error_code ec;
    auto resolved = fs::weakly_canonical(given, ec);
    std::string out = ec ? given.lexically_normal().string() : resolved.lexically_normal().string();
    if (out.size() > 1 && out.ends_with('/')) out.pop_back();
    return out;
}

bool is_path_in_folders(std::string_view path, const std::vector<std::string>& folders) {
    if (folders.empty()) return false;
    const std::string resolved = resolved_tool_path(path, folders);
    for (const auto& folder : folders) {
        std::error_code ec;
        auto canonical = fs::canonical(fs::path(folder), ec);
        const std::string f = ec ? folder : canonical.string();
        if (within(resolved, f)) return true;
    }
    return false;
}

std::shared_ptr<ToolcallContext> build_toolcall_context(std::shared_ptr<const ToolcallEntity> entity,
                                                        std::shared_ptr<const chat::AgentContext> request,
                                                        std::shared_ptr<ToolcallServiceImpl> service,
                                                        std::shared_ptr<const model::CustomModel> model,
                                                        std::shared_ptr<const AgentInfo> agent,
                                                        std::shared_ptr<const CallerValue> caller,
                                                        boost::json::value second_caller_value, std::uint8_t code_b) {
    auto c = std::make_shared<ToolcallContext>();
    c->entity_record = std::move(entity);
    c->request = std::move(request);
    c->service = std::move(service);
    c->model = model ? std::move(model) : std::make_shared<const model::CustomModel>();
    c->state = std::make_shared<ToolcallSharedState>();
    c->agent = std::move(agent);
    c->caller = std::move(caller);
    c->second_caller_value = std::move(second_caller_value);
    c->code_b = code_b;
    return c;
}

FolderMentionInfo ToolcallContext::folder_mention_info() const {
    FolderMentionInfo info;
    info.toolcall_id = toolcall_id();
    if (agent) {
        info.identifier = agent->identifier;
        info.value = agent->value;
        info.hash_folder = agent->context_keys.contains("hash_folder");
    }
    return info;
}

std::optional<std::string> ToolcallContext::caller_text() const {
    std::lock_guard lock(state->mutex);
    return state->caller_text;
}

std::uint8_t ToolcallContext::code_a() const {
    std::lock_guard lock(state->mutex);
    return state->code_a;
}

std::shared_ptr<const model::CustomModel> ToolcallContext::model_handle() const {
    if (caller)
        if (auto m = caller->model_handle()) return m;
    return model;
}

void ToolcallContext::record_background_command(std::string command_id, std::string command_line,
                                                std::optional<std::string> cwd) const {
    if (!service || !service->memory() || !request) return;
    if (!cwd && request->workspace_folders && !request->workspace_folders->empty())
        cwd = request->workspace_folders->front();
    service->memory()->remember(*request, BackgroundCommand{toolcall_id(), std::move(command_id),
                                                            std::move(command_line), cwd.value_or(""), {}});
}

void ToolcallContext::record_preview_url(std::string command_id, std::string url) const {
    if (!service || !service->memory() || !request) return;
    service->memory()->record_preview_url(*request, command_id, std::move(url));
}

boost::asio::awaitable<std::expected<std::string, ToolcallError>> ToolcallContext::fast_apply_content(
    std::string file_path, FileContentWithReal content, std::string edit, std::string instruction,
    std::optional<std::string> code_language) const {
    CORVO_LOG_DEBUG("[ToolcallService] Apply content, before: {}, changed: {}, instruction: {}",
                    json::debug_form(content), edit, instruction);
    FastApplyRequest request{message_id(), toolcall_id(), std::move(content), std::move(edit),
                             std::move(instruction), std::move(file_path), std::move(code_language)};
    auto m = model_handle();
    auto r = co_await service->apply()->fast_apply(*this->request, std::move(request), *m);
    if (!r) co_return std::unexpected(ToolcallError::system(std::move(r.error())));
    co_return std::move(*r);
}

boost::asio::awaitable<std::expected<std::string, ToolcallError>> ToolcallContext::search_replace_content(
    std::string, std::string current, std::string edit, std::string instruction, std::uint8_t scene) const {
    CORVO_LOG_DEBUG("[ToolcallService] Apply content, before: {}, changed: {}, instruction: {}", current, edit,
                    instruction);
    SearchReplaceRequest request{message_id(), toolcall_id(), std::move(current), std::move(edit),
                                 std::move(instruction)};
    auto m = model_handle();
    auto r = co_await service->apply()->search_replace(*this->request, std::move(request), *m, scene, agent_type());
    if (!r) co_return std::unexpected(ToolcallError::system(std::move(r.error())));
    co_return std::move(*r);
}

boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, ToolcallError>>
ToolcallContext::apply_structure_blocks(std::string, FileContentWithReal content, std::vector<EditBlock> blocks,
                                        std::string instruction, std::uint8_t scene) const {
    CORVO_LOG_DEBUG("[ToolcallService] Apply content, before: {}, changed: {}, instruction: {}",
                    json::debug_form(content), json::debug_form(blocks), instruction);
    StructureApplyRequest request{message_id(), toolcall_id(), std::move(content), std::move(blocks),
                                  std::move(instruction)};
    auto r = co_await service->apply()->search_replace_structure_blocks(*this->request, std::move(request), *model,
                                                                        scene, agent_type());
    if (!r) co_return std::unexpected(ToolcallError::system(std::move(r.error())));
    co_return std::move(*r);
}

boost::asio::awaitable<std::expected<std::vector<EditBlock>, ToolcallError>> ToolcallContext::find_replaceable_blocks(
    std::string file_path, FileContentWithReal content, std::vector<EditBlock> blocks, std::string second) const {
    CORVO_LOG_DEBUG("[ToolcallService] Find replaceable blocks, original_content length: {}, edit_blocks: {}",
                    content.content.size(), json::debug_form(blocks));
    std::string base = content.real_content ? *content.real_content : content.content;
    FindBlocksRequest request{message_id(), std::move(base), std::move(blocks), std::move(file_path), std::move(second)};
    auto r = co_await service->apply()->find_replaceable_blocks(*this->request, std::move(request), *model);
    if (!r) {
        std::string joined;
        for (const auto& e : r.error()) {
            if (!joined.empty()) joined += ", ";
            joined += e;
        }
        co_return std::unexpected(ToolcallError::system("Failed to find replaceable blocks: " + joined));
    }
    co_return std::move(*r);
}

boost::asio::awaitable<std::expected<void, ToolcallError>> ToolcallContext::update_snapshot(
    std::string toolcall_id, std::vector<FileToolcallDataChange> changes) const {
    if (!agent) co_return std::expected<void, ToolcallError>{};
    std::string paths;
    for (const auto& c : changes) {
        if (!paths.empty()) paths += ", ";
        paths += c.file_path;
    }
    CORVO_LOG_INFO("[ToolcallService] Update snapshot info, changes files: {}", paths);
    snapshot::UpdateSnapshotRequest request;
    request.project_id = this->request->project_id.value_or("");
    request.chat_session_id = agent->chat_session_id;
    request.message_id = agent->message_id;
    request.toolcall_id = std::move(toolcall_id);
    auto& files = request.snapshot_diff_data.file_infos;
    std::vector<std::pair<std::size_t, std::size_t>> renames;
    for (const auto& c : changes) {
        if (c.rename_file_path && *c.rename_file_path != c.file_path) {
            files.push_back({c.file_path, c.old_content, "", "ai", "deleted", std::nullopt});
            files.push_back({*c.rename_file_path, "", c.new_content, "ai", "added", std::nullopt});
            renames.emplace_back(files.size() - 2, files.size() - 1);
        } else {
            files.push_back({c.file_path, c.old_content, c.new_content, "ai", action_word(c.file_action), std::nullopt});
        }
    }
    if (!renames.empty()) request.rename_parts = std::move(renames);
    auto r = co_await service->snapshots()->update_snapshot(*this->request, std::move(request));
    if (!r) {
        CORVO_LOG_WARN("[ToolcallService] Update snapshot failed: {}", r.error().text());
        co_return std::unexpected(ToolcallError::system("update snapshot failed, err: " + r.error().text()));
    }
    co_return std::expected<void, ToolcallError>{};
}

boost::asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, ToolcallError>>
ToolcallContext::get_message_ai_edit_file_diff_list() const {
    if (!request->project_id) co_return std::unexpected(ToolcallError::system("project_id is None"));
    auto r = co_await service->snapshots()->get_message_ai_edit_file_diff_list(*request->project_id, session_id(),
                                                                               message_id(), std::nullopt);
    if (!r) {
        CORVO_LOG_ERROR("[ToolcallService] Get message ai edit file diff list failed: {}", r.error().text());
        co_return std::unexpected(
            ToolcallError::system("get message ai edit file diff list failed, err: " + r.error().text()));
    }
    std::vector<snapshot::AiEditFileDiff> out;
    out.reserve(r->size());
    for (const auto& d : *r) out.push_back(json::encode(d));
    co_return out;
}

boost::asio::awaitable<bool> ToolcallContext::can_show_diff() const {
    auto config = co_await service->dynamic_config()(*request);
    if (!config) {
        CORVO_LOG_WARN("get ide dynamic config failed: {}", config.error().display());
        co_return false;
    }
    co_return config->kesto_app.auto_accept.can_show_diff;
}

boost::asio::awaitable<bool> ToolcallContext::can_show_diff_for_path(std::string path) const {
    if (request->workspace_folders && !request->workspace_folders->empty() &&
        !is_path_in_folders(path, *request->workspace_folders))
        co_return false;
    co_return co_await can_show_diff();
}

boost::asio::awaitable<void> ToolcallContext::rollback_snapshot_v2(std::string toolcall_id) const {
    if (!agent) co_return;
    std::string project = request->project_id.value_or("");
    CORVO_LOG_INFO(
        "[ToolcallService] Will rollback snapshot v2, project_id: {},  chat_session_id: {}, user_message_id: {}, "
        "toolcall_id: {}",
        project, agent->chat_session_id, agent->message_id, toolcall_id);
    co_await service->snapshots()->rollback_snapshot_v2(*request, std::move(project), agent->chat_session_id,
                                                        agent->message_id, std::move(toolcall_id));
}

boost::asio::awaitable<std::expected<std::optional<std::vector<boost::json::value>>, ToolcallError>>
ToolcallContext::search_codebase_chunks(std::string query, std::vector<std::string> folder_paths) const {
    const std::vector<std::string> folders = request->workspace_folders.value_or(std::vector<std::string>{});
    std::vector<boost::json::value> results;
    for (const auto& folder : folders) {
        ckg::CodeChunkQuery chunks;
        chunks.project_ids = {folder};
        chunks.user_message = query;
        chunks.folder_paths = folder_paths;
        chunks.custom_params = request->custom_params;
        auto got = co_await service->ckg()->retrieve_code_chunk(*request, std::move(chunks));
        if (got) {
            for (auto& v : got->variables) results.push_back(std::move(v));
            continue;
        }
        std::string text = got.error().text();
        if (text.find("query rewrite failed") != std::string::npos) continue;
        co_return std::unexpected(ToolcallError::of(ToolcallError::Kind::SearchCodebaseError,
                                                    "Failed to retrieve CKG data: " + text +
                                                        ". The codebase searching service is not available for now."));
    }
    if (!results.empty()) co_return std::optional<std::vector<boost::json::value>>(std::move(results));
    ckg::CKGGetBuildStatusRequest status_request;
    auto status = co_await service->ckg()->get_build_status(*request, std::move(status_request));
    if (!status)
        co_return std::unexpected(ToolcallError::of(ToolcallError::Kind::SearchCodebaseError,
                                                    "Failed to get CKG build status: " + status.error().text() +
                                                        ". The codebase searching service is not available for now."));
    std::optional<double> progress;
    for (const auto& folder : folders) {
        auto it = status->status.find(folder);
        double p = it == status->status.end() ? 0.0 : it->second.progress;
        progress = progress ? std::min(*progress, p) : p;
    }
    if (!progress || *progress < 0.5)
        co_return std::unexpected(ToolcallError::of(ToolcallError::Kind::SearchCodebaseError,
                                                    "Project code indexing not ready. You MUST remind user about this."));
    co_return std::optional<std::vector<boost::json::value>>{};
}

boost::asio::awaitable<std::expected<std::string, ToolcallError>> ToolcallContext::get_file_outline(
    std::string file_path, std::optional<std::int32_t> start_line, std::optional<std::int32_t> end_line,
    bool add_line_numbers) const {
    const std::vector<std::string> folders = request->workspace_folders.value_or(std::vector<std::string>{});
    std::string project;
    for (const auto& f : folders)
        if (file_path.starts_with(f)) {
            project = f;
            break;
        }
    if (project.empty() && !folders.empty()) project = folders.front();
    ckg::FileOutlineQuery query{std::move(file_path), std::move(project), start_line, end_line, add_line_numbers};
    auto got = co_await service->ckg()->get_file_outline(*request, std::move(query));
    if (!got) co_return std::unexpected(ToolcallError::system(got.error().text()));
    co_return std::move(*got);
}

}  // namespace corvo::toolcall

// The service's reverts, reads and clean-up.
#include "domain/snapshot/agent_snapshot_service_impl.hpp"

#include "domain/snapshot/agent_snapshot_text.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

namespace corvo::snapshot {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using telemetry::DrelmName;

namespace {

std::string text_of(const std::optional<v2::Bytes>& bytes) { return bytes ? json::utf8_lossy(*bytes) : std::string(); }

std::optional<std::string> optional_text(const std::optional<v2::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return json::utf8_lossy(*bytes);
}

// The store's answer to a revert: a result, nothing when it knows nothing of the session, or an error.
using V2Revert = std::expected<std::optional<SnapshotRevertResult>, AgentSnapshotError>;

// Whether an entry can be read at the path (a link counts as itself).
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

std::string target_action(const v2::FileDiff& d) {
    if (!d.before_content) return d.after_content ? "added" : "unchanged";
    if (!d.after_content) return "deleted";
    return *d.before_content == *d.after_content ? "unchanged" : "modified";
}

}  // namespace

std::vector<DiffFileInfo> convert_v2_diffs_to_file_infos(std::vector<v2::FileDiff> diffs, std::chrono::sys_seconds at) {
    std::vector<DiffFileInfo> out;
    out.reserve(diffs.size());
    const util::UtcDateTime updated{at};
    for (auto& d : diffs) {
        const char* action = !d.before_content ? "added" : !d.after_content ? "deleted" : "modified";
        out.push_back({json::utf8_lossy(d.relative_path), text_of(d.before_content), text_of(d.after_content), "v2",
                       action, updated});
    }
    return out;
}

// ---- revert ----

AgentSnapshotResult<SnapshotRevertResult> AgentSnapshotServiceImpl::revert_check(chat::AgentContext context,
                                                                                 SnapshotRevertInfo request) {
    CORVO_LOG_INFO("[SnapshotService] revert_check: project_id={}, session_id={}, target_message_id={}",
                   request.project_id, request.chat_session_id, request.target_message_id);
    const std::string project = request.project_id;
    auto result = co_await revert_internal(std::move(context), std::move(request), false);
    CORVO_LOG_INFO("[SnapshotService] revert_check completed: project_id={}, success={}", project, result.has_value());
    co_return result;
}

AgentSnapshotResult<SnapshotRevertResult> AgentSnapshotServiceImpl::revert(chat::AgentContext context,
                                                                           SnapshotRevertInfo request) {
    CORVO_LOG_INFO("[SnapshotService] revert: project_id={}, session_id={}, target_message_id={}", request.project_id,
                   request.chat_session_id, request.target_message_id);
    const std::string project = request.project_id;
    auto result = co_await revert_internal(std::move(context), std::move(request), true);
    CORVO_LOG_INFO("[SnapshotService] revert completed: project_id={}, success={}", project, result.has_value());
    co_return result;
}

AgentSnapshotResult<SnapshotRevertResult> AgentSnapshotServiceImpl::revert_internal(chat::AgentContext context,
                                                                                    SnapshotRevertInfo request,
                                                                                    bool execute) {
    base::Span span("revert_internal");
    if (auto own = co_await get_project_id_by_session_id(request.chat_session_id)) request.project_id = std::move(*own);
    const std::string p = request.project_id, c = request.chat_session_id, m = request.target_message_id;
    CORVO_LOG_INFO("[SnapshotService] revert_internal: project_id={}, session_id={}, target_message_id={}, "
                   "execute_revert={}",
                   p, c, m, execute);
    telemetry::DrelmEvent v2_timer;
    auto workspace = co_await get_valid_absolute_path_by_project_id(p);
    auto mutex = c_.v2->get_snapshot_chain_mutex(c);
    auto guard = co_await mutex->write();
    CORVO_LOG_INFO("[snapshot_v2] will call revert_internal adapter");

    // The store's side.
    auto adapter = [&]() -> asio::awaitable<V2Revert> {
        CORVO_LOG_INFO("[snapshot_v2][{}] revert_internal start: session_id={}, target_message_id={}, execute_revert={}",
                       p, c, m, execute);
        auto failed = [](const v2::Error& e) { return std::unexpected(AgentSnapshotError::snapshot_v2(e.text())); };
        const v2::VersionId target = v2::version::BeforeChatTurn{m};
        auto exists = co_await c_.v2->check_version_exists(p, c, target);
        if (!exists) co_return failed(exists.error());
        SnapshotRevertResult result{"", "", p, c, m, {}};
        if (!*exists) {
            auto chain = co_await c_.v2->check_chain_exist(p, c);
            if (!chain) co_return failed(chain.error());
            if (!*chain) co_return std::optional<SnapshotRevertResult>();
            // A chain without the target's version: only a message the database chain recorded
            // before this chain began is older than the chain; any other id names nothing to go
            // back to, and moving the chain for it would lose the versions later reverts need.
            std::vector<std::string> ids(1, m);
            auto in_v1 = co_await c_.v1->get_snapshot_id_by_message_ids(std::move(ids), p, c);
            if (!in_v1) co_return std::unexpected(AgentSnapshotError::from_v1(in_v1.error()));
            if (!in_v1->contains(m)) {
                CORVO_LOG_WARN("[snapshot_v2][{}] revert_internal: session_id={} has no version of target_message_id={}",
                               p, c, m);
                co_return std::unexpected(AgentSnapshotError::not_found());
            }
            if (!execute) co_return std::optional<SnapshotRevertResult>();
            CORVO_LOG_INFO("[snapshot_v2] revert_internal will revert to chain-start");
            v2::VersionId start = v2::version::ChainStart{c};
            auto moved = co_await c_.v2->revert_to_version(p, c, std::move(start));
            if (!moved) co_return failed(moved.error());
            co_return result;
        }
        if (execute) {
            CORVO_LOG_INFO("[snapshot_v2] revert_internal will revert to {} before parent", m);
            auto moved = co_await c_.v2->revert_to_version_parent(p, c, target);
            if (!moved) co_return failed(moved.error());
            co_return result;
        }
        auto origins = co_await c_.v2->list_version_origin_files(p, c, target);
        if (!origins) co_return failed(origins.error());
        auto staged = co_await c_.v2->list_stage_diffs(p, c, target);
        if (!staged) co_return failed(staged.error());
        std::unordered_map<std::string, const v2::FileDiff*> by_path;
        for (const auto& d : staged->diffs) by_path[d.relative_path] = &d;
        result.diff_file_infos.reserve(origins->size());
        for (const auto& o : *origins) {
            DiffRevertFileInfo e;
            e.file_path = json::utf8_lossy(o.path);
            e.file_action = o.content ? "modified" : "deleted";
            auto it = by_path.find(o.path);
            if (it != by_path.end()) {
                e.target_current_content = text_of(it->second->before_content);
                e.target_new_content = text_of(it->second->after_content);
                e.target_file_action = target_action(*it->second);
                by_path.erase(it);
            } else {
                e.target_current_content = e.target_new_content = text_of(o.content);
                e.target_file_action = "unchanged";
            }
            e.is_v2 = true;
            result.diff_file_infos.push_back(std::move(e));
        }
        CORVO_LOG_INFO("[snapshot_v2][{}] revert_internal completed: session_id={}, target_message_id={}, "
                       "diff_file_count={}",
                       p, c, m, result.diff_file_infos.size());
        co_return result;
    };
    auto v2_result = co_await adapter();
    if (!v2_result) co_return std::unexpected(std::move(v2_result.error()));
    if (*v2_result) {
        for (auto& e : (*v2_result)->diff_file_infos) {
            auto real = co_await resolve_real_path(e.file_path, workspace);
            if (real) e.file_path = v2::real_case_path(*real);
        }
    }
    telemetry::end_drelm_event(std::move(v2_timer), telemetry::drelm_context_of(context), DrelmName::revert_snapshot,
                               telemetry::SnapshotRevertDrelmEventParams{p, c, m, "v2"});
    if (!*v2_result) {
        CORVO_LOG_DEBUG("[SnapshotService] revert_internal: v2 returned None, falling back to v1");
        telemetry::DrelmEvent v1_timer;
        auto v1 = co_await c_.v1->revert_internal(request, execute);
        telemetry::end_drelm_event(std::move(v1_timer), telemetry::drelm_context_of(context),
                                   DrelmName::revert_snapshot, telemetry::SnapshotRevertDrelmEventParams{p, c, m, "v1"});
        CORVO_LOG_INFO("[SnapshotService] revert_internal completed via v1: project_id={}, session_id={}, success={}", p,
                       c, v1.has_value());
        if (!v1) co_return std::unexpected(AgentSnapshotError::from_v1(v1.error()));
        co_return std::move(*v1);
    }
    if (execute) {
        CORVO_LOG_INFO("[snapshot_v2] will call revert_internal_v1");
        auto ignored = co_await c_.v1->revert_internal(request, true);
        (void)ignored;
    }
    CORVO_LOG_INFO("[SnapshotService] revert_internal completed via v2: project_id={}, session_id={}", p, c);
    co_return std::move(**v2_result);
}

// ---- reads ----

AgentSnapshotResult<std::vector<DiffFileInfo>> AgentSnapshotServiceImpl::get_file_list(chat::AgentContext context,
                                                                                       SnapshotFileListInfo request) {
    base::Span span("get_file_list");
    if (auto own = co_await get_project_id_by_session_id(request.chat_session_id)) request.project_id = std::move(*own);
    const std::string p = request.project_id, s = request.chat_session_id;
    CORVO_LOG_INFO("[SnapshotService] get_file_list: project_id={}, session_id={}", p, s);
    auto exists = co_await c_.v2->check_chain_exist(p, s);
    if (!exists) co_return std::unexpected(AgentSnapshotError::snapshot_v2(exists.error().text()));
    if (!*exists) {
        telemetry::DrelmEvent timer;
        auto listed = co_await c_.v1->get_file_list(request);
        telemetry::end_drelm_event(std::move(timer), telemetry::drelm_context_of(context), DrelmName::list_snapshot,
                                   telemetry::SnapshotListDrelmEventParams{p, s, "v1"});
        if (!listed) co_return std::unexpected(AgentSnapshotError::from_v1(listed.error()));
        co_return std::move(*listed);
    }
    telemetry::DrelmEvent timer;
    CORVO_LOG_INFO("[snapshot_v2][{}] get_file_list session_id: {}", p, s);
    auto workspace = co_await get_valid_absolute_path_by_project_id(p);
    CORVO_LOG_INFO("[snapshot_v2][{}] get_file_list start: session_id={}", p, s);
    auto staged = co_await c_.v2->list_stage_diffs(p, s, std::nullopt);
    std::expected<std::vector<DiffFileInfo>, AgentSnapshotError> result;
    if (!staged) {
        CORVO_LOG_ERROR("[snapshot_v2][{}] get_file_list_v2 failed: {}", p, staged.error().text());
        result = std::unexpected(AgentSnapshotError::snapshot_v2(staged.error().text()));
    } else {
        auto infos = convert_v2_diffs_to_file_infos(std::move(staged->diffs), staged->commit_time);
        CORVO_LOG_INFO("[snapshot_v2][{}] get_file_list session_id: {}, diff_file_infos len: {}", p, s, infos.size());
        for (auto& e : infos) {
            auto real = co_await resolve_real_path(e.file_path, workspace);
            if (real) e.file_path = v2::real_case_path(*real);
        }
        CORVO_LOG_INFO("[snapshot_v2][{}] get_file_list_v2 completed: session_id={}, file_count={}", p, s, infos.size());
        result = std::move(infos);
    }
    telemetry::end_drelm_event(std::move(timer), telemetry::drelm_context_of(context), DrelmName::list_snapshot,
                               telemetry::SnapshotListDrelmEventParams{p, s, "v2"});
    if (result) {
        std::vector<std::string> paths;
        for (const auto& e : *result) paths.push_back(e.file_path);
        CORVO_LOG_INFO("[SnapshotService] get_file_list v2 file_paths: {}", quoted_list(paths));
    }
    co_return result;
}

AgentSnapshotResult<std::map<std::string, std::string>> AgentSnapshotServiceImpl::get_snapshot_id_by_message_ids(
    std::vector<std::string> message_ids, std::string project_id, std::string chat_session_id) {
    base::Span span("get_snapshot_id_by_message_ids");
    if (auto own = co_await get_project_id_by_session_id(chat_session_id)) project_id = std::move(*own);
    CORVO_LOG_INFO("[SnapshotService] get_snapshot_id_by_message_ids: message_count={}, project_id={}, session_id={}",
                   message_ids.size(), project_id, chat_session_id);
    auto found = co_await c_.v1->get_snapshot_id_by_message_ids(std::move(message_ids), project_id, chat_session_id);
    CORVO_LOG_INFO("[SnapshotService] get_snapshot_id_by_message_ids completed: project_id={}, result_count={}",
                   project_id, found ? found->size() : 0);
    if (!found) co_return std::unexpected(AgentSnapshotError::from_v1(found.error()));
    co_return std::map<std::string, std::string>(found->begin(), found->end());
}

AgentSnapshotResult<SnapshotReviewResult> AgentSnapshotServiceImpl::review(SnapshotFileReview request) {
    base::Span span("review");
    if (auto own = co_await get_project_id_by_session_id(request.chat_session_id)) request.project_id = std::move(*own);
    const std::string p = request.project_id;
    CORVO_LOG_INFO("[SnapshotService] review: project_id={}, session_id={}, file_path={}", p, request.chat_session_id,
                   request.file_path);
    auto reviewed = co_await c_.v1->review(std::move(request));
    CORVO_LOG_INFO("[SnapshotService] review completed: project_id={}, success={}", p, reviewed.has_value());
    if (!reviewed) co_return std::unexpected(AgentSnapshotError::from_v1(reviewed.error()));
    co_return std::move(*reviewed);
}

AgentSnapshotResult<void> AgentSnapshotServiceImpl::clean_up_snapshot(CleanUpSnapshot request) {
    base::Span span("clean_up_snapshot");
    if (auto own = co_await get_project_id_by_session_id(request.active_chat_session_id))
        request.project_id = std::move(*own);
    const std::string p = request.project_id;
    CORVO_LOG_INFO("[SnapshotService] clean_up_snapshot: project_id={}, active_session_id={}", p,
                   request.active_chat_session_id);
    auto cleaned = co_await c_.v1->clean_up_snapshot(std::move(request));
    CORVO_LOG_INFO("[SnapshotService] clean_up_snapshot completed: project_id={}, success={}", p, cleaned.has_value());
    if (!cleaned) co_return std::unexpected(AgentSnapshotError::from_v1(cleaned.error()));
    co_return std::expected<void, AgentSnapshotError>();
}

AgentSnapshotResult<void> AgentSnapshotServiceImpl::delete_snapshot_by_msg_ids(std::string s,
                                                                               std::vector<std::string> ids,
                                                                               std::string p) {
    if (auto own = co_await get_project_id_by_session_id(s)) p = std::move(*own);
    CORVO_LOG_INFO("[SnapshotService] delete_snapshot_by_msg_ids: session_id={}, message_count={}, project_id={}", s,
                   ids.size(), p);
    auto deleted = co_await c_.v1->delete_snapshot_by_msg_ids(p, s, std::move(ids));
    CORVO_LOG_INFO("[SnapshotService] delete_snapshot_by_msg_ids completed: session_id={}, success={}", s,
                   deleted.has_value());
    if (!deleted) co_return std::unexpected(AgentSnapshotError::from_v1(deleted.error()));
    co_return std::expected<void, AgentSnapshotError>();
}

AgentSnapshotResult<std::vector<FileDiff>> AgentSnapshotServiceImpl::get_message_ai_edit_file_diff_list(
    std::string p, std::string s, std::string m, std::optional<std::vector<std::string>> toolcall_ids) {
    base::Span span("get_message_ai_edit_file_diff_list");
    if (auto own = co_await get_project_id_by_session_id(s)) p = std::move(*own);
    CORVO_LOG_INFO("[snapshot_v2][{}] get_message_ai_edit_file_diff_list session_id: {}, message_id: {}, "
                   "toolcall_ids: {}",
                   p, s, m, toolcall_ids ? "Some(" + quoted_list(*toolcall_ids) + ")" : std::string("None"));
    const std::vector<std::string> ids = toolcall_ids.value_or(std::vector<std::string>());
    auto workspace = co_await get_valid_absolute_path_by_project_id(p);
    std::vector<FileDiff> out;
    auto convert = [&](std::vector<v2::FileDiff> diffs, const std::string* toolcall) -> asio::awaitable<void> {
        for (auto& d : diffs) {
            auto real = co_await resolve_real_path(d.relative_path, workspace);
            if (!real) continue;
            FileDiff f;
            if (toolcall) f.toolcall_id = *toolcall;
            f.file_path = v2::real_case_path(*real);
            f.file_action = !d.before_content ? "added" : !d.after_content ? "deleted" : "modified";
            f.before_content = optional_text(d.before_content);
            f.after_content = optional_text(d.after_content);
            out.push_back(std::move(f));
        }
    };
    if (ids.empty()) {
        auto diffs = co_await c_.v2->list_chat_turn_diffs(p, s, m, true);
        if (!diffs) {
            CORVO_LOG_ERROR("[snapshot_v2] list_chat_turn_diffs failed: {}", diffs.error().text());
            co_return std::unexpected(AgentSnapshotError::system("list_chat_turn_diffs failed"));
        }
        co_await convert(std::move(*diffs), nullptr);
    } else {
        for (const auto& id : ids) {
            auto diffs = co_await c_.v2->list_toolcall_diffs(p, s, m, id);
            if (!diffs) {
                CORVO_LOG_ERROR("[snapshot_v2] list_toolcall_diffs failed: {}", diffs.error().text());
                co_return std::unexpected(AgentSnapshotError::system("list_toolcall_diffs failed"));
            }
            co_await convert(std::move(*diffs), &id);
        }
    }
    CORVO_LOG_INFO("[snapshot_v2][{}] get_message_ai_edit_file_diff_list completed: file_count={}", p, out.size());
    co_return out;
}

AgentSnapshotResult<std::vector<AiTouchedFile>> AgentSnapshotServiceImpl::get_session_ai_touched_files(
    std::string p, std::string s, std::optional<std::string> current, std::uint32_t max_turns,
    std::uint32_t max_files) {
    base::Span span("get_session_ai_touched_files");
    if (auto own = co_await get_project_id_by_session_id(s)) p = std::move(*own);
    CORVO_LOG_INFO("[snapshot_v2][{}] get_session_ai_touched_files session_id: {}, current_message_id: {}, "
                   "max_turns: {}, max_files: {}",
                   p, s, optional_debug(current), max_turns, max_files);
    auto workspace = co_await get_valid_absolute_path_by_project_id(p);
    auto ids = co_await c_.turns->get_all_user_message_ids_by_session_id(s);
    if (!ids) {
        CORVO_LOG_ERROR("[snapshot_v2] get_all_user_message_ids_by_session_id failed: {}", ids.error());
        co_return std::unexpected(AgentSnapshotError::system("get_all_user_message_ids_by_session_id failed"));
    }
    std::vector<AiTouchedFile> out;
    if (ids->empty() || max_turns == 0) {
        CORVO_LOG_INFO("[snapshot_v2] No message ids found or max_turns is 0 for session: {}", s);
        co_return out;
    }
    std::size_t end = ids->size() - 1;
    if (current)
        if (auto it = std::find(ids->begin(), ids->end(), *current); it != ids->end())
            end = static_cast<std::size_t>(it - ids->begin());
    const std::size_t begin = end + 1 > max_turns ? end + 1 - max_turns : 0;
    CORVO_LOG_INFO("[snapshot_v2] Processing {} message ids (from {} total)", end + 1 - begin, ids->size());
    // Newest turn first; a file's first sighting (its newest turn) wins. Kept in that order.
    std::unordered_set<std::string> seen;
    for (std::size_t i = end + 1; i-- > begin;) {
        auto diffs = co_await c_.v2->list_chat_turn_diffs(p, s, (*ids)[i], true);
        if (!diffs) {
            CORVO_LOG_WARN("[snapshot_v2] list_chat_turn_diffs failed for message {}: {}", (*ids)[i],
                           diffs.error().text());
            continue;
        }
        for (auto& d : *diffs) {
            auto real = co_await resolve_real_path(d.relative_path, workspace);
            if (!real) continue;
            std::string key = v2::real_case_path(*real);
            if (!seen.insert(key).second) continue;
            out.push_back({std::move(key), optional_text(d.after_content)});
            if (out.size() >= max_files) {
                CORVO_LOG_INFO("[snapshot_v2] Reached max_files limit ({}), stopping early", max_files);
                co_return out;
            }
        }
    }
    co_return out;
}

// ---- clean-up of sessions' folders ----

asio::awaitable<bool> AgentSnapshotServiceImpl::clean_up_switch(chat::AgentContext context) {
    CORVO_LOG_DEBUG("[SnapshotService] clean_up_switch: start");
    CORVO_LOG_DEBUG("[SnapshotService] get_snapshot_clean_up_config: start");
    bool enabled = false;
    auto answer = co_await c_.ide->clean_up_enabled(std::move(context));
    if (!answer) {
        CORVO_LOG_WARN("[SnapshotService] get_snapshot_clean_up_config: get ide dynamic config failed: {}",
                       answer.error());
    } else {
        enabled = *answer;
        CORVO_LOG_DEBUG("[SnapshotService] get_snapshot_clean_up_config: enable={}", enabled);
    }
    CORVO_LOG_DEBUG("[SnapshotService] clean_up_switch: result={}", enabled);
    co_return enabled;
}

asio::awaitable<void> AgentSnapshotServiceImpl::clean_up_snapshot_v2(std::vector<std::string> session_ids) {
    CORVO_LOG_INFO("[SnapshotService] clean_up_snapshot_v2:  session_ids = {}", quoted_list(session_ids));
    for (auto& id : session_ids) {
        CORVO_LOG_INFO("[SnapshotService] clean_up_snapshot_v2: clean_up_snapshot_repo,session_id = {}", id);
        c_.removals->spawn(clean_up_snapshot_repo(std::move(id)));
    }
    co_return;
}

asio::awaitable<void> AgentSnapshotServiceImpl::clean_up_snapshot_repo(std::string session_id) {
    CORVO_LOG_INFO("[SnapshotService] clean_up_snapshot_repo: {}", session_id);
    auto mutex = c_.v2->get_snapshot_chain_mutex(session_id);
    auto guard = co_await mutex->write();
    const fs::path folder = c_.base_folder / session_id;
    if (invalid_folder_id(session_id) || !entry_exists(folder)) {
        CORVO_LOG_INFO("[SnapshotService] clean_up_snapshot_repo skip, not exist: {}", folder.string());
        co_return;
    }
    auto job = [folder]() -> std::string {
        std::error_code e;
        fs::remove_all(folder, e);
        return e ? e.message() : std::string();
    };
    auto removed = co_await base::run_blocking(std::move(job));
    if (!removed->empty())
        CORVO_LOG_ERROR("[SnapshotService] clean_up_snapshot_repo delete failed: {}, {}", folder.string(), *removed);
    else
        CORVO_LOG_INFO("[SnapshotService] clean_up_snapshot_repo deleted: {}", folder.string());
}

AgentSnapshotResult<std::vector<std::string>> AgentSnapshotServiceImpl::get_session_ids_with_snapshot(
    chat::AgentContext context, std::string project_id, std::vector<std::string> session_ids) {
    CORVO_LOG_INFO("[SnapshotService] get_session_ids_with_snapshot: project_id={}, session_count={}", project_id,
                   session_ids.size());
    telemetry::DrelmEvent timer;
    auto with_repo = c_.v2->filter_ids_with_v2_repo(session_ids);
    const bool old_repo = !invalid_folder_id(project_id) && entry_exists(c_.base_folder / project_id / "v2");
    telemetry::end_drelm_event_with_metrics(std::move(timer), telemetry::drelm_context_of(context),
                                            DrelmName::storage_snapshot,
                                            telemetry::SnapshotStorageDrelmEventParams{project_id},
                                            telemetry::SnapshotStorageDrelmEventMetrics{with_repo.size(), old_repo ? 1u : 0u});
    CORVO_LOG_INFO("[SnapshotService] get_session_ids_with_snapshot completed: project_id={}, result_count={}",
                   project_id, with_repo.size());
    co_return with_repo;
}

}  // namespace corvo::snapshot

// The service's frame and its writes: the shared lookups, the version at a turn's start (both
// stores), updates, the version at a turn's end and a tool call's rollback.
#include "domain/snapshot/agent_snapshot_service_impl.hpp"

#include "domain/snapshot/agent_snapshot_text.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/util/async_move_pool.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "corvo/snapshot/v2/adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unordered_map>

namespace corvo::snapshot {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using telemetry::DrelmName;

// Maps an error of the database chain onto the service's own kinds. A not_found loses its message,
// while invalid_data and every other kind keep theirs; whatever is neither of the first two comes
// out as a system error.
AgentSnapshotError AgentSnapshotError::from_v1(const common::ServiceError& e) {
    using K = common::ServiceError::Kind;
    if (e.kind == K::not_found) return not_found();
    if (e.kind == K::invalid_data) return {Kind::InvalidData, e.message};
    return system(e.message);
}

// The set is allocated on the first call and never deleted, so no static destructor tears it down
// at process exit while a task may still refer to it. Every caller gets the same set.
base::TaskSet& snapshot_clean_up_tasks() {
    static auto* set = new base::TaskSet("[SnapshotService]");
    return *set;
}

AgentSnapshotServiceImpl::AgentSnapshotServiceImpl(AgentSnapshotComponents components) : c_(std::move(components)) {
    // Components that come without a removals set share the process-wide one, so c_.removals is
    // never null after construction. A set passed in is borrowed as a plain pointer and must
    // outlive the service.
    if (!c_.removals) c_.removals = &snapshot_clean_up_tasks();
}

// ---- shared helpers ----

asio::awaitable<std::optional<std::string>> AgentSnapshotServiceImpl::get_project_id_by_session_id(
    std::string session_id) {
    CORVO_LOG_DEBUG("[SnapshotService] get_project_id_by_session_id: session_id={}", session_id);
    // A failed query and an unknown session both end as nullopt, told apart only in the log.
    // Callers take that as "no better answer" and keep the project id they were given, so a lookup
    // error here does not stop a snapshot.
    auto found = co_await c_.sessions->get_by_session_id(session_id);
    if (!found) {
        CORVO_LOG_ERROR("[SnapshotService] get_project_id_by_session_id: get_by_session_id failed: {}",
                        found.error().text());
        co_return std::nullopt;
    }
    if (!*found) {
        CORVO_LOG_WARN("[SnapshotService] get_project_id_by_session_id: session not found for session_id: {}",
                       session_id);
        co_return std::nullopt;
    }
    CORVO_LOG_DEBUG("[SnapshotService] get_project_id_by_session_id: found project_id={} for session_id={}",
                    (*found)->project_id, session_id);
    co_return (*found)->project_id;
}

// Gives the folder that unprefixed relative paths are joined to. It exists only for a project
// whose workspace_status is single_root and whose path is set and not empty; every other outcome,
// a failed query included, is logged and becomes nullopt, which the callers carry on with.
asio::awaitable<std::optional<std::string>> AgentSnapshotServiceImpl::get_valid_absolute_path_by_project_id(
    std::string project_id) {
    auto found = co_await c_.projects->find_by_project_id(project_id);
    if (!found) {
        CORVO_LOG_ERROR("[SnapshotService] get_valid_absolute_path_by_project_id: find_by_project_id failed: {}",
                        found.error());
        co_return std::nullopt;
    }
    if (!*found) {
        CORVO_LOG_WARN("[SnapshotService] get_valid_absolute_path_by_project_id: project not found for project_id: {}",
                       project_id);
        co_return std::nullopt;
    }
    const auto& p = **found;
    // This check comes before the path is looked at, so a project of another status yields nullopt
    // even when it has an absolute_path. Its files must then be found through the rows of the root
    // table instead.
    if (p.workspace_status != "single_root") {
        CORVO_LOG_WARN("[SnapshotService] get_valid_absolute_path_by_project_id: project type is not single_root: {}, "
                       "project_id: {}",
                       p.workspace_status, project_id);
        co_return std::nullopt;
    }
    if (!p.absolute_path) {
        CORVO_LOG_WARN("[SnapshotService] get_valid_absolute_path_by_project_id: absolute_path not found for "
                       "project_id: {}",
                       project_id);
        co_return std::nullopt;
    }
    if (p.absolute_path->empty()) {
        CORVO_LOG_WARN("[SnapshotService] get_valid_absolute_path_by_project_id: absolute_path is empty for "
                       "project_id: {}",
                       project_id);
        co_return std::nullopt;
    }
    co_return p.absolute_path;
}

// Turns a stored relative path into an absolute one by one of two routes. If the first component
// starts with the root prefix, the rest of that component is an id looked up in the root table;
// otherwise the path is joined to workspace_folder. With id 7 stored as /w/lib, the prefix plus
// "7/src/a.txt" gives /w/lib/src/a.txt. The file itself is not checked for existence.
asio::awaitable<std::optional<std::string>> AgentSnapshotServiceImpl::resolve_real_path(
    std::string relative_path, std::optional<std::string> workspace_folder) {
    CORVO_LOG_DEBUG("[SnapshotService] resolve_real_path: relative_path={}, workspace_folder={}", relative_path,
                    optional_debug(workspace_folder));
    const fs::path path(relative_path);
    auto first = path.begin();
    // An empty path has no components, so begin() equals end() and must not be dereferenced. It
    // then counts as not normal and takes the workspace route.
    const std::string component = first == path.end() ? std::string() : first->string();
    const bool normal = !component.empty() && component != "/" && component != "." && component != "..";
    if (normal && json::is_valid_utf8(component) && component.starts_with(v2::root_path_prefix)) {
        // Every leading copy of the prefix is dropped, not just one, so a doubled prefix before 7
        // still gives the id 7. The view points into component, hence the copy into root_path_id
        // before the query is awaited.
        std::string_view id = component;
        while (id.starts_with(v2::root_path_prefix)) id.remove_prefix(v2::root_path_prefix.size());
        const std::string root_path_id(id);
        CORVO_LOG_INFO("[SnapshotService] resolve_real_path: found prefix pattern, root_path_id={}", root_path_id);
        auto row = co_await c_.roots->find_by_root_path_id(root_path_id);
        if (!row) {
            CORVO_LOG_ERROR("[SnapshotService] resolve_real_path: query multi_root_path failed: {}", row.error().text());
            co_return std::nullopt;
        }
        // A prefixed path whose id has no row is given up here. It does not fall back to the
        // workspace folder, since the prefix says the file belongs to another root and the join
        // would name a different file.
        if (!*row) {
            CORVO_LOG_WARN("[SnapshotService] resolve_real_path: root_path_id {} not found in db", root_path_id);
            co_return std::nullopt;
        }
        fs::path rest;
        // Starts at the second component because the first one only carried the root's id. If
        // nothing follows it, rest stays empty and the result is the root folder itself with a
        // trailing separator.
        for (auto it = std::next(first); it != path.end(); ++it) rest /= *it;
        const std::string joined = (fs::path((*row)->root_absolute_path) / rest).string();
        CORVO_LOG_INFO("[SnapshotService] resolve_real_path: resolved via multi_root_path: {}", joined);
        co_return joined;
    }
    if (!workspace_folder) {
        CORVO_LOG_WARN("[SnapshotService] resolve_real_path: workspace_folder is None, cannot resolve path");
        co_return std::nullopt;
    }
    const std::string joined = (fs::path(*workspace_folder) / path).string();
    CORVO_LOG_DEBUG("[SnapshotService] resolve_real_path: resolved via workspace: {}", joined);
    co_return joined;
}

// Loads the root table as the value type the v2 helpers take. A failed query gives the same empty
// list as a table without rows, so callers go on and match paths against the workspace folder
// alone.
asio::awaitable<std::vector<v2::MultiRootPath>> AgentSnapshotServiceImpl::get_all_multi_root_paths() {
    std::vector<v2::MultiRootPath> out;
    auto rows = co_await c_.roots->find_all();
    if (!rows) {
        CORVO_LOG_ERROR("[SnapshotService] get_all_multi_root_paths find_all failed: {}", rows.error().text());
        co_return out;
    }
    out.reserve(rows->size());
    for (auto& r : *rows) {
        std::optional<std::int32_t> id;
        if (r.id) id = static_cast<std::int32_t>(*r.id);
        out.push_back({std::move(r.root_path_id), std::move(r.root_absolute_path), id});
    }
    co_return out;
}

// Asks the IDE whether file paths are case sensitive. A failed call counts as false, which makes
// the callers store paths in lower case. failure_prefix only marks the log line with the store the
// question was asked for.
asio::awaitable<bool> AgentSnapshotServiceImpl::sensitive(chat::AgentContext context, const char* failure_prefix) {
    auto answer = co_await c_.ide->file_path_sensitive(std::move(context));
    if (!answer) {
        CORVO_LOG_ERROR("{}get sensitive failed : {}", failure_prefix, answer.error());
        co_return false;
    }
    co_return *answer;
}

// Keeps failure and absence apart: an error comes back as text, while a session without such a
// message is a success holding an empty optional. The callers depend on this, as
// create_new_version stops on the error but goes on when there is no message.
asio::awaitable<std::expected<std::optional<std::string>, std::string>>
AgentSnapshotServiceImpl::get_first_revertible_user_message_id(std::string session_id) {
    CORVO_LOG_DEBUG("[SnapshotService] get_first_revertible_user_message_id: session_id={}", session_id);
    auto found = co_await c_.messages->get_first_revertible_user_message_by_session_id(session_id);
    if (!found) co_return std::unexpected(found.error().text());
    if (!*found) {
        CORVO_LOG_DEBUG("[SnapshotService] get_first_revertible_user_message_id: no revertible message found for "
                        "session_id={}",
                        session_id);
        co_return std::optional<std::string>();
    }
    CORVO_LOG_DEBUG("[SnapshotService] get_first_revertible_user_message_id: found message_id={} for session_id={}",
                    (*found)->message_id, session_id);
    co_return (*found)->message_id;
}

// Decides whether the database chain must be written besides the v2 store: yes when the session's
// first revertible message has its version there but not in v2. For message m1, found in v2 gives
// false without asking v1; missing in v2 and found in v1 gives true; missing in both gives false.
// Any failed lookup gives true, so doubt leads to an extra write instead of a gap in the old
// chain.
asio::awaitable<bool> AgentSnapshotServiceImpl::is_double_write(chat::AgentContext context, std::string storage_id,
                                                                std::string chat_session_id,
                                                                std::optional<std::string> first) {
    CORVO_LOG_DEBUG("[SnapshotService] is_double_write: storage_id={}, session_id={}, "
                    "first_revertible_user_message_id={}",
                    storage_id, chat_session_id, optional_debug(first));
    telemetry::SnapshotDoubleWriteDrelmEventParams payload{storage_id, chat_session_id, "", "", ""};
    telemetry::DrelmEvent timer;
    // An empty first can mean "not looked up", as from update_snapshot, or "looked up, none
    // there", as from create_new_version. The two look alike here, so the second case asks once
    // more. If there is still none, neither store is queried and the result is false.
    if (!first) {
        auto looked = co_await get_first_revertible_user_message_id(chat_session_id);
        if (!looked) {
            CORVO_LOG_WARN("get_first_revertible_user_message_id error\xEF\xBC\x9Asession={}\xEF\xBC\x8C{}",
                           chat_session_id, looked.error());
            co_return true;
        }
        first = std::move(*looked);
    }
    bool result = false;
    if (first) {
        payload.first_revertible_message_id = *first;
        v2::VersionId version = v2::version::BeforeChatTurn{*first};
        auto in_v2 = co_await c_.v2->check_version_exists(storage_id, chat_session_id, std::move(version));
        if (!in_v2) {
            CORVO_LOG_WARN("check exists v2 error\xEF\xBC\x9Amessage_id={}\xEF\xBC\x8C{}", *first, in_v2.error().text());
            result = true;
        } else {
            // The answers are kept as text so that the event can tell "false" from a check that
            // did not run, whose field stays empty.
            payload.check_exist_v2 = *in_v2 ? "true" : "false";
            if (!*in_v2) {
                std::vector<std::string> ids{*first};
                auto in_v1 = co_await c_.v1->get_snapshot_id_by_message_ids(std::move(ids), storage_id, chat_session_id);
                if (!in_v1) {
                    CORVO_LOG_WARN("check exists v1 error\xEF\xBC\x9Amessage_id={}\xEF\xBC\x8C{}", *first,
                                   in_v1.error().text());
                    result = true;
                } else {
                    result = !in_v1->empty();
                    payload.check_exist_v1 = result ? "true" : "false";
                }
            }
        }
    }
    telemetry::end_drelm_event(std::move(timer), telemetry::drelm_context_of(context), DrelmName::double_write_snapshot,
                               payload);
    CORVO_LOG_DEBUG("[SnapshotService] is_double_write: result={} for session_id={}", result, chat_session_id);
    co_return result;
}

// ---- the version at a turn's start ----

namespace {

// The database chain's content writes of one version that run at once.
constexpr std::size_t workspace_file_writes_in_flight = 10;

// The file's bytes; none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_workspace_file(const std::string& path) {
    // A missing file may be reported through the status, through the error code or through both,
    // so all forms are accepted as absence. not_a_directory covers a path whose parent folder has
    // since become a plain file. Any other error, such as denied access, is a failure and must not
    // pass for a deleted file.
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return std::optional<std::string>();
        return std::unexpected(ec.message());
    }
    // Binary mode keeps line endings as they are on disk, because the bytes are later compared
    // with stored content and a translation would show up as a change.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The is_open test matters because a stream that failed to open yields no characters and would
    // otherwise look like an empty file.
    if (in.bad() || !in.is_open()) return std::unexpected("read file " + path + " content failed");
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace

// Compares each staged file with the workspace and builds the patches that bring the next version
// up to date with what is on disk. With "a" as the content before, a file that now holds "b" keeps
// its base and gets "b" as disk content; one that holds "a" again, or is gone, has both contents
// removed. The caller holds the chain's lock.
asio::awaitable<v2::Result<std::vector<v2::FilePatch>>> AgentSnapshotServiceImpl::get_file_diffs_refresh_patches(
    std::string storage_id, std::string chain_id, std::optional<std::string> workspace_folder, bool sensitive) {
    CORVO_LOG_DEBUG("[SnapshotService] get_file_diffs_refresh_patches: storage_id={}, chain_id={}, project_path={}, "
                    "sensitive={}",
                    storage_id, chain_id, optional_debug(workspace_folder), sensitive);
    auto staged = co_await c_.v2->list_stage_diffs(storage_id, chain_id, std::nullopt);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    std::vector<v2::FilePatch> patches;
    for (auto& d : staged->diffs) {
        auto absolute = co_await resolve_real_path(d.relative_path, workspace_folder);
        // A path that cannot be resolved is skipped and the others go on. A file that resolves but
        // cannot be read fails the whole list instead, as its state on disk is unknown.
        if (!absolute) continue;
        v2::FilePatch patch;
        // relative_path is the form the store goes by. Where case does not matter it is lowered,
        // after invalid UTF-8 has been replaced, and the original spelling travels in
        // real_relative_path so that it is not lost.
        if (sensitive) {
            patch.relative_path = d.relative_path;
        } else {
            patch.relative_path = v2::lower_path_text(json::utf8_lossy(d.relative_path));
            patch.real_relative_path = d.relative_path;
        }
        // The job takes its own copy of the path and the read goes through run_blocking, so that
        // slow file access does not hold up the thread the coroutines run on.
        auto job = [path = *absolute] { return read_workspace_file(path); };
        auto read = co_await base::run_blocking(std::move(job));
        if (!*read) co_return v2::fail(read->error());
        const auto& now = **read;
        // Missing before content counts as an empty string, so a file that was staged without it
        // and is now empty is treated as back at its start.
        if (!now || *now == d.before_content.value_or("")) {
            patch.base_action = v2::action::RemoveContent{};
            patch.disk_action = v2::action::RemoveContent{};
        } else {
            patch.base_action = v2::action::Keep{};
            patch.disk_action = v2::action::WriteContent{*now};
        }
        patches.push_back(std::move(patch));
    }
    CORVO_LOG_DEBUG("[SnapshotService] get_file_diffs_refresh_patches: generated {} patches for chain_id={}",
                    patches.size(), chain_id);
    co_return patches;
}

// Writes the v2 store's version for the start of a turn: it gathers seed patches from the database
// chain if the v2 chain is empty, adds refresh patches from the disk, then creates the version. It
// returns nothing; failures on the way are at most logged, so the caller's turn goes on
// regardless.
asio::awaitable<void> AgentSnapshotServiceImpl::create_new_version_v2(chat::AgentContext context, std::string p,
                                                                      std::string s, std::string m,
                                                                      std::optional<std::string> f) {
    CORVO_LOG_INFO("[snapshot_v2][{}] create_new_version_v2 chat_session_id: {}, message_id: {}, "
                   "first_revertible_user_message_id: {}",
                   p, s, m, optional_debug(f));
    // The session's write lock is taken before the chain is inspected and held to the end.
    // update_snapshot, chat_turn_finish and rollback_snapshot_v2 take the same lock, so none of
    // them can change the chain between the checks below and the version built on them.
    auto mutex = c_.v2->get_snapshot_chain_mutex(s);
    auto guard = co_await mutex->write();
    const bool sensitive_paths = co_await sensitive(context, "[snapshot_v2] ");
    auto workspace = co_await get_valid_absolute_path_by_project_id(p);
    std::vector<v2::FilePatch> patches;

    // An empty v2 chain is seeded from the files the database chain knows, so that a session begun
    // there keeps its changes. If the check or the listing fails, the seeding is skipped and the
    // version is still made.
    auto empty = co_await c_.v2->check_chain_empty(p, s);
    if (empty && *empty) {
        SnapshotFileListInfo list_request{p, s};
        auto listed = co_await c_.v1->get_file_list(std::move(list_request));
        if (listed) {
            auto roots = co_await get_all_multi_root_paths();
            for (const auto& d : *listed) {
                // Entries whose two contents are equal carry no change, and deleted ones are left
                // out of the seed.
                if (d.current_content == d.new_content || d.file_action == "deleted") continue;
                auto root = v2::find_min_id_prefix_root(d.file_path, roots, sensitive_paths);
                auto pair = v2::resolve_relative_path(root, d.file_path, workspace, sensitive_paths);
                if (!pair) continue;
                // The base action describes the file before the session's change and the disk
                // action its content after it. An added file had no base, so it is marked as
                // without one; a modified file going from "a" to "b" gets base "a" and disk "b".
                // Other actions add no patch.
                if (d.file_action == "added")
                    patches.push_back({v2::action::MarkWithout{}, v2::action::WriteContent{d.new_content}, pair->stored,
                                       pair->real});
                else if (d.file_action == "modified")
                    patches.push_back({v2::action::WriteContent{d.current_content},
                                       v2::action::WriteContent{d.new_content}, pair->stored, pair->real});
            }
        }
    }
    // Only an existing chain can have staged changes to refresh. These patches come after the
    // seeds in the list, and if the refresh fails they are all left out while the version is still
    // created.
    auto exists = co_await c_.v2->check_chain_exist(p, s);
    if (exists && *exists) {
        auto refresh = co_await get_file_diffs_refresh_patches(p, s, workspace, sensitive_paths);
        if (refresh) std::move(refresh->begin(), refresh->end(), std::back_inserter(patches));
    }
    std::optional<v2::VersionId> clear_before;
    if (f) clear_before = v2::version::BeforeChatTurn{*f};

    // The store's side of the version.
    auto made = [&]() -> asio::awaitable<v2::Result<void>> {
        CORVO_LOG_INFO("[snapshot_v2][{}] create_new_version start: session_id={}, message_id={}, "
                       "refresh_patches_count={}, clear_before={}",
                       p, s, m, patches.size(), v2::debug_form(clear_before));
        // The chain must exist before a version can be put on it. The steps below move patches and
        // clear_before out of the enclosing frame, so this lambda can be awaited only once.
        auto chain = co_await c_.v2->ensure_snapshot_chain_exist(p, s);
        if (!chain) co_return std::unexpected(std::move(chain.error()));
        v2::VersionId version = v2::version::BeforeChatTurn{m};
        auto created = co_await c_.v2->create_version(p, s, std::move(version), std::move(patches),
                                                      std::move(clear_before));
        if (!created)
            CORVO_LOG_ERROR("[snapshot_v2][{}] create_version chat_turn init failed: {}", p, created.error().text());
        CORVO_LOG_INFO("[snapshot_v2][{}] create_new_version completed: session_id={}, message_id={}", p, s, m);
        co_return v2::Result<void>();
    };
    auto done = co_await made();
    if (!done) CORVO_LOG_ERROR("[snapshot_v2][{}] create_new_version_v2 failed: {}", p, done.error().text());
    CORVO_LOG_INFO("[snapshot_v2][{}] create_new_version_v2 completed: session_id={}, message_id={}", p, s, m);
}

// Records the state at a turn's start, first in the v2 store, then in the database chain if
// is_double_write asks for it. Only failures of the message lookup and of the database chain reach
// the caller; those of the v2 version end in the log.
AgentSnapshotResult<CreateVersionResult> AgentSnapshotServiceImpl::create_new_version(chat::AgentContext context,
                                                                                      std::string s, std::string p,
                                                                                      std::string m) {
    base::Span span("create_new_version");
    // The project the session is stored under wins over the id passed in, so that all versions of
    // a session land under one project. The passed id is used only if the lookup gives nothing.
    if (auto own = co_await get_project_id_by_session_id(s)) p = std::move(*own);
    // The folders are stored before any version work because the path helpers read the roots back
    // from this table, not from the context. A failed insert is logged, and the rows already there
    // are used.
    if (context.workspace_folders) {
        auto inserted = co_await c_.roots->batch_insert(*context.workspace_folders);
        if (!inserted) CORVO_LOG_ERROR("[SnapshotService] batch_insert multi_root_path error: {}", inserted.error().text());
    }
    telemetry::DrelmEvent v2_timer;
    // Looked up once and handed to both the v2 version and the double write check. On failure the
    // call ends before either store has been given a version.
    auto first = co_await get_first_revertible_user_message_id(s);
    if (!first) {
        CORVO_LOG_ERROR("[snapshot_v2][{}] create_new_version get_first_revertible_user_message_id failed: {}", p,
                        first.error());
        co_return std::unexpected(AgentSnapshotError::snapshot_v2("get_first_revertible_user_message_id failed"));
    }
    co_await create_new_version_v2(context, p, s, m, *first);
    telemetry::end_drelm_event(std::move(v2_timer), telemetry::drelm_context_of(context), DrelmName::create_snapshot,
                               telemetry::SnapshotCreateDrelmEventParams{p, s, m, "v2"});
    // This has to run after the v2 write. If the first revertible message is m itself, the version
    // just made is what the check finds, and the session stays with v2 alone.
    if (!co_await is_double_write(context, p, s, *first))
        co_return CreateVersionResult{m, util::UtcDateTime::now()};

    // Double write: the database chain too.
    CORVO_LOG_INFO("[SnapshotService] create_new_version: {}, {}, {}", s, p, m);
    telemetry::DrelmEvent v1_timer;
    // The files' contents go in before the version that follows them. If storing them fails, the
    // call returns here and no database version is created over incomplete contents.
    auto stored = co_await create_new_version_v1(context, p, s, m);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    auto created = co_await c_.v1->create_new_version(s, p, m);
    telemetry::end_drelm_event(std::move(v1_timer), telemetry::drelm_context_of(context), DrelmName::create_snapshot,
                               telemetry::SnapshotCreateDrelmEventParams{p, s, m, "v1"});
    if (!created) co_return std::unexpected(AgentSnapshotError::from_v1(created.error()));
    co_return std::move(*created);
}

// The workspace's current text of the files the database chain tracks, stored before its version.
asio::awaitable<std::expected<void, AgentSnapshotError>> AgentSnapshotServiceImpl::create_new_version_v1(
    chat::AgentContext context, std::string p, std::string s, std::string) {
    const bool sensitive_paths = co_await sensitive(context, "");
    CORVO_LOG_INFO("[SnapshotService] create_new_version: sensitive {}", sensitive_paths);
    // Duplicates are filtered before the last files are read, so that the list below reflects it.
    // A failure is only logged, and the list is then used as it stands.
    auto filtered = co_await c_.v1->filter_duplicate_snapshot_file(s, sensitive_paths);
    if (!filtered) CORVO_LOG_ERROR("filter_duplicate_snapshot_file failed: {}", filtered.error().text());
    auto last = co_await c_.v1->get_last_snapshot_files(s);
    auto& records = last.files;
    CORVO_LOG_INFO("[SnapshotService] file_uri_list {}", records.size());
    if (records.empty()) co_return std::expected<void, AgentSnapshotError>();
    std::vector<std::string> paths;
    paths.reserve(records.size());
    for (const auto& r : records) paths.push_back(r.file_path);
    auto answers = co_await c_.ide->read_files(context, std::move(paths));
    // Not in the map: unchanged; none: the file is gone.
    std::unordered_map<std::string, std::optional<std::string>> changed;
    // Answers are matched to records by position, so the loop stops at the shorter of the two
    // lists. A file the IDE could not read is left out of the map and so counts as unchanged.
    for (std::size_t i = 0; i < records.size() && i < answers.size(); ++i) {
        auto& a = answers[i];
        if (!a) {
            CORVO_LOG_WARN("[SnapshotService] create_new_version: read workspace file error, will ignored: {}", a.error());
            continue;
        }
        if (*a && **a == records[i].new_content) continue;
        changed[records[i].file_path] = std::move(*a);
    }
    CORVO_LOG_INFO("[SnapshotService] create_new_version: workspace_changed_file_results: length {}", changed.size());
    // One changed file is enough for all records to be written again. With three records and one
    // change, the loop below submits three writes, two of them with the text already recorded;
    // with no change it submits none.
    if (changed.empty()) co_return std::expected<void, AgentSnapshotError>();
    // One content file and row per record, at most `workspace_file_writes_in_flight` at once; all
    // are awaited, and the first failure in the records' order is the step's.
    auto writes = util::AsyncMovePool<SnapshotResult<void>>::create(
        co_await asio::this_coro::executor, workspace_file_writes_in_flight);
    for (auto& r : records) {
        auto it = changed.find(r.file_path);
        // A missing key and a key holding none mean different things, so the fallback to the
        // recorded text applies only to the first. For a file that is gone, the empty optional
        // itself is passed on.
        std::optional<std::string> content = it == changed.end() ? std::optional<std::string>(r.new_content) : it->second;
        writes->submit(c_.v1->update_snapshot_file(std::move(content), p, s, r));
    }
    for (auto& stored : co_await writes->join_all()) {
        // There are two layers of failure: the outer one is the pool's, for a write that did not
        // run to its result, and becomes a system error; the inner one is the store's own answer
        // and keeps its kind through from_v1.
        if (!stored) co_return std::unexpected(AgentSnapshotError::system(std::move(stored.error().message)));
        if (!*stored) co_return std::unexpected(AgentSnapshotError::from_v1(stored->error()));
    }
    co_return std::expected<void, AgentSnapshotError>();
}

// ---- updates ----

AgentSnapshotResult<void> AgentSnapshotServiceImpl::update_snapshot(chat::AgentContext context,
                                                                    UpdateSnapshotRequest request) {
    base::Span span("update_snapshot");
    // The id is replaced before p is bound to it. From here on p refers into request, so request
    // must stay whole until the end of the method.
    if (auto own = co_await get_project_id_by_session_id(request.chat_session_id)) request.project_id = std::move(*own);
    const std::string& p = request.project_id;

    // Oversized entries take part in neither store.
    v2::SnapshotUpdate update{p, request.chat_session_id, request.message_id, {}, request.toolcall_id,
                              request.rename_parts};
    update.file_infos.reserve(request.snapshot_diff_data.file_infos.size());
    for (const auto& f : request.snapshot_diff_data.file_infos)
        update.file_infos.push_back({f.file_path, f.current_content, f.new_content, f.file_action});
    // Drops the entries over the size limit from the v2 update and returns how many there were.
    // The same limit is then applied to the request, so that both stores see the same files, and
    // the adjusted rename_parts are taken over as well.
    const std::size_t over_size = v2::leave_out_oversized(update);
    if (over_size != 0) {
        auto& infos = request.snapshot_diff_data.file_infos;
        // Either side over the limit removes the entry, while a content of exactly
        // max_content_bytes stays.
        std::erase_if(infos, [](const DiffFileInfo& f) {
            return f.current_content.size() > v2::max_content_bytes || f.new_content.size() > v2::max_content_bytes;
        });
        request.rename_parts = update.rename_parts;
    }
    const std::string toolcall = request.toolcall_id.value_or("");
    telemetry::DrelmEvent v2_timer;

    CORVO_LOG_INFO("[snapshot_v2][{}] update_snapshot session_id: {}, message_id: {}, action: {}, toolcall_id: {}, "
                   "rename_parts: {}, changes: [{}]",
                   p, request.chat_session_id, request.message_id, action_type_name(request.action_type),
                   optional_debug(request.toolcall_id), rename_parts_debug(request.rename_parts),
                   changes_text(request.snapshot_diff_data.file_infos));
    // Roots, case sensitivity and workspace are fetched before the lock is taken, so the chain is
    // held only for the store's own work and not for queries or a call to the IDE.
    auto roots = co_await get_all_multi_root_paths();
    const bool sensitive_paths = co_await sensitive(context, "[snapshot_v2] ");
    auto workspace = co_await get_valid_absolute_path_by_project_id(p);
    v2::Result<void> kept;
    {
        auto mutex = c_.v2->get_snapshot_chain_mutex(request.chat_session_id);
        auto guard = co_await mutex->write();
        kept = co_await v2::update_snapshot(*c_.v2, std::move(update), workspace, std::move(roots), sensitive_paths);
        CORVO_LOG_INFO("[snapshot_v2][{}] update_snapshot_v2 completed: session_id={}, message_id={}", p,
                       request.chat_session_id, request.message_id);
    }
    telemetry::end_drelm_event(std::move(v2_timer), telemetry::drelm_context_of(context), DrelmName::update_snapshot,
                               telemetry::SnapshotUpdateDrelmEventParams{p, request.chat_session_id,
                                                                         request.message_id, toolcall,
                                                                         static_cast<std::int32_t>(over_size), "v2"});
    // A tool call's change in a session's store goes ahead only once the contents it replaces are
    // kept: a revert could not give them back otherwise (a full disk, say). A call outside any
    // project has no store to keep them in.
    if (!kept && request.toolcall_id && !p.empty() && !request.chat_session_id.empty())
        co_return std::unexpected(AgentSnapshotError::snapshot_v2(
            "the snapshot of the files before the change could not be kept: " + kept.error().text()));
    // Passing nullopt makes the check look up the first revertible message itself. A v2 failure
    // that did not meet the condition above also arrives here, and the call can still succeed.
    if (!co_await is_double_write(context, p, request.chat_session_id, std::nullopt))
        co_return std::expected<void, AgentSnapshotError>();

    telemetry::DrelmEvent v1_timer;
    CORVO_LOG_INFO("[SnapshotService] update_snapshot: project_id {}, chat_session_id {}, message_id {}, action_type {}",
                   p, request.chat_session_id, request.message_id, action_type_name(request.action_type));
    const bool v1_sensitive = co_await sensitive(context, "");
    CORVO_LOG_DEBUG("[SnapshotService] update_snapshot: sensitive {}", v1_sensitive);
    // The database chain gets a copy because its paths are rewritten below and the copy is then
    // moved away, while p and the later telemetry still need the request. Its paths go through
    // lower_last_component, not the whole-path lowering used for v2.
    UpdateSnapshotRequest v1_request = request;
    if (!v1_sensitive)
        for (auto& f : v1_request.snapshot_diff_data.file_infos) f.file_path = lower_last_component(f.file_path);
    const std::string session = request.chat_session_id, message = request.message_id;
    auto updated = co_await c_.v1->update_snapshot(std::move(v1_request));
    telemetry::end_drelm_event(std::move(v1_timer), telemetry::drelm_context_of(context), DrelmName::update_snapshot,
                               telemetry::SnapshotUpdateDrelmEventParams{p, session, message, toolcall,
                                                                         static_cast<std::int32_t>(over_size), "v1"});
    if (!updated) co_return std::unexpected(AgentSnapshotError::from_v1(updated.error()));
    co_return std::expected<void, AgentSnapshotError>();
}

// ---- the version at a turn's end ----

asio::awaitable<void> AgentSnapshotServiceImpl::chat_turn_finish(chat::AgentContext, std::string s, std::string p,
                                                                 std::string m) {
    base::Span span("chat_turn_finish");
    if (auto own = co_await get_project_id_by_session_id(s)) p = std::move(*own);
    CORVO_LOG_INFO("[snapshot_v2][{}] chat_turn_finish session_id: {}, message_id: {}", p, s, m);
    // Without a project there is no chain to tag, so an empty id ends the call quietly.
    if (p.empty()) co_return;
    std::string target = m;
    // The version is named after the message that opened the turn. If m is a reply, the message it
    // answers is used: for a1 replying to u1 the tag becomes AfterChatTurn of u1, matching the
    // BeforeChatTurn made for u1. If the lookup fails or there is no such link, m itself is used.
    auto record = co_await c_.messages->get(m);
    if (record && *record && (*record)->role != chat::ChatMessageRole::user && (*record)->reply_to_message_id)
        target = *(*record)->reply_to_message_id;
    {
        // Under the chain's lock: the tag goes on the head the turn's last writer left.
        auto mutex = c_.v2->get_snapshot_chain_mutex(s);
        auto guard = co_await mutex->write();
        v2::VersionId version = v2::version::AfterChatTurn{target};
        // The version carries no patches, since it only marks the chain's present state. Nothing
        // is passed as the clearing bound either, unlike at a turn's start.
        std::vector<v2::FilePatch> none;
        auto created = co_await c_.v2->create_version(p, s, std::move(version), std::move(none), std::nullopt);
        if (!created)
            CORVO_LOG_ERROR("[snapshot_v2][{}] chat_turn_finish chat_turn after failed: {}", p, created.error().text());
    }
    CORVO_LOG_INFO("[snapshot_v2][{}] chat_turn_finish completed: session_id={}, message_id={}", p, s, target);
}

// ---- a tool call's rollback ----

asio::awaitable<void> AgentSnapshotServiceImpl::rollback_snapshot_v2(chat::AgentContext, std::string p, std::string s,
                                                                     std::string m, std::string t) {
    base::Span span("rollback_snapshot_v2");
    if (auto own = co_await get_project_id_by_session_id(s)) p = std::move(*own);
    // Takes the same lock as the other writers, so a rollback cannot run in the middle of another
    // change to this session's chain.
    auto mutex = c_.v2->get_snapshot_chain_mutex(s);
    auto guard = co_await mutex->write();
    // The version is addressed by message and tool call together, so both must be the ids the
    // change was recorded under. Only the v2 store is rolled back here, and a failure is logged
    // without reaching the caller.
    v2::VersionId version = v2::version::ToolCall{m, t};
    auto rolled = co_await c_.v2->rollback_version(p, s, std::move(version));
    if (!rolled) {
        CORVO_LOG_ERROR("[snapshot_v2][{}] failed to rollback snapshot, session_id {}, message_id {}, toolcall_id {}: {}",
                        p, s, m, t, rolled.error().text());
        co_return;
    }
    CORVO_LOG_INFO("[snapshot_v2][{}] rollback_snapshot_v2 completed: session_id={}, message_id={}, toolcall_id={}", p,
                   s, m, t);
}

}  // namespace corvo::snapshot

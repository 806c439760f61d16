/*
 * Keeps versions of changed files for a chat session: rows live in the agent database, texts in
 * files under root_ at project/session/snapshot/uuid, and a row holds only the paths. Operations
 * that write content first check the ids that become folders, then hand a job to a transaction
 * helper that runs it on a connection. Jobs write content files before the rows that name them,
 * and ContentFiles removes those files again unless keep() is called after the commit. Folders are
 * removed in the opposite order, after the commit that archived or deleted their rows, so a failed
 * transaction leaves them in place.
 */
#include "domain/snapshot/v1/snapshot_service.hpp"

#include "domain/snapshot/v1/bounded_jobs.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/snapshot/v2/paths.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace corvo::snapshot {

namespace fs = std::filesystem;

// Returns the reason an id cannot serve as one folder name, or nullopt when it can. The id must
// stay a single path component: "a/b" is refused, while "..a" passes because only the exact names
// "." and ".." are relative folders.
std::optional<std::string> invalid_folder_id(std::string_view id) {
    if (id.empty()) return "it is empty";
    if (id == "." || id == "..") return "it is a relative folder";
    // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
    // view would end before it.
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return "it holds a path separator or NUL";
    return std::nullopt;
}

namespace {

using common::RepoResult;

SnapshotError system(std::string message) { return common::system_error(std::move(message)); }

// Checks the ids in the order given and stops at the first bad one, so the error names a single
// id. Callers run this before any path is built from the ids.
std::optional<SnapshotError> refused(std::initializer_list<const std::string*> ids) {
    for (const auto* id : ids)
        if (auto why = invalid_folder_id(*id))
            return common::invalid_data_error("snapshot", fmt::format("id {} refused: {}", json::debug_quoted(*id), *why));
    return std::nullopt;
}

// The result is stored in rows and compared as a map key with the paths built by read_folder, so
// both must join the parts with "/" in the same order. A new uuid for each call means a write does
// not land on a file that an existing row names, which lets ContentFiles delete its own files
// without touching older content.
std::string content_path(const std::string& project_id, const std::string& chat_session_id,
                         const std::string& snapshot_id) {
    return project_id + "/" + chat_session_id + "/" + snapshot_id + "/" + base::uuid_v4();
}

// Content files written at the same time by one call.
constexpr std::size_t max_concurrent_writes = 10;

// The content files of one call: reads and writes under the base folder, and the files written,
// removed again unless the call keeps them.
class ContentFiles {
public:
    explicit ContentFiles(fs::path root) : root_(std::move(root)) {}
    // A copy would own the same list of written files, and its destructor would delete files the
    // other object had kept.
    ContentFiles(const ContentFiles&) = delete;
    // Undoes the writes of a call that failed or returned early. Errors are ignored because a
    // destructor has nobody to report them to; folders created along the way stay.
    ~ContentFiles() {
        if (keep_) return;
        std::error_code ec;
        for (const auto& p : written_) fs::remove(p, ec);
    }
    // Call this only once the transaction has committed. Called earlier, a failed commit would
    // leave files that no row names.
    void keep() { keep_ = true; }

    // Creates the version folder on demand and writes the whole file. Several threads may be in
    // here at once, and only the list of written paths is shared between them.
    std::expected<void, std::string> write(const std::string& relative, std::string_view bytes) {
        if (!inside(relative)) return std::unexpected("Failed to write file: " + escapes(relative));
        fs::path full = root_ / relative;
        std::error_code ec;
        fs::create_directories(full.parent_path(), ec);
        if (ec) return std::unexpected("Failed to create directory: " + full.parent_path().string());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        {
            // The path is recorded before the stream is checked, so a half-written file is removed
            // too. The lock covers just the list, leaving the writes themselves parallel.
            std::lock_guard lock(written_mutex_);
            written_.push_back(full);
        }
        // The flush brings out errors of buffered data here; left to the closing of the stream, a
        // full disk would go unnoticed.
        if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !(out.flush()))
            return std::unexpected("Failed to write file: " + full.string());
        return {};
    }

    std::expected<std::string, std::string> read(const std::string& relative) const {
        if (!inside(relative)) return std::unexpected("Failed to read file: " + escapes(relative));
        fs::path full = root_ / relative;
        std::ifstream in(full, std::ios::binary);
        if (!in) return std::unexpected("Failed to read file: " + full.string());
        std::ostringstream text;
        // Inserting an empty buffer sets the fail bit of `text`, not of `in`, so an empty file
        // passes the check below and reads as "".
        text << in.rdbuf();
        if (in.bad()) return std::unexpected("Failed to read file: " + full.string());
        return std::move(text).str();
    }

    // Every content file of a version folder by its relative path; a missing folder holds none.
    std::expected<std::map<std::string, std::string>, std::string> read_folder(const SnapshotRef& ref) const {
        std::map<std::string, std::string> out;
        fs::path folder = root_ / ref.project_id / ref.chat_session_id / ref.snapshot_id;
        std::error_code ec;
        // A version whose rows hold no content has no folder, because write creates it with the
        // first file. That case gives an empty map and no error.
        if (!fs::is_directory(folder, ec)) return out;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (!entry.is_regular_file(ec)) continue;
            // The key is rebuilt in the form content_path stores, so callers can look up a row's
            // path directly. Subfolders are skipped, since content files sit directly in the
            // version folder.
            std::string relative =
                ref.project_id + "/" + ref.chat_session_id + "/" + ref.snapshot_id + "/" + entry.path().filename().string();
            auto bytes = read(relative);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            out.emplace(std::move(relative), std::move(*bytes));
        }
        if (ec) return std::unexpected("Failed to read directory: " + folder.string());
        return out;
    }

private:
    // A stored content path names a file below the base folder: relative, without "." or "..".
    static bool inside(std::string_view relative) {
        // An empty path would name the base folder itself, and a NUL would cut the name short in
        // system calls.
        if (relative.empty() || relative.find('\0') != std::string_view::npos) return false;
        fs::path p(relative);
        // Joining an absolute path onto root_ would replace root_ altogether. The root name test
        // also catches Windows forms such as "C:x", which count as relative.
        if (p.is_absolute() || p.has_root_name()) return false;
        // Compared part by part, so "a/../b" is refused while a file named "a..b" is accepted.
        for (const auto& part : p)
            if (part == "." || part == "..") return false;
        return true;
    }
    static std::string escapes(std::string_view relative) {
        return json::debug_quoted(relative) + " does not name a file in the content folder";
    }

    fs::path root_;
    std::mutex written_mutex_;  // writes of one call run side by side
    // Full paths of the files this object opened for writing, guarded by written_mutex_ while
    // writes run; the destructor reads it without the lock, when they are over.
    std::vector<fs::path> written_;
    bool keep_ = false;
};

std::string debug_text(std::string_view text) { return json::debug_quoted(text); }

// The body of one operation. It gets the connection to use and reports failure through its result,
// which the transaction helper passes back to the awaiting method.
template <class R>
using Job = std::function<RepoResult<R>(dal::Connection&)>;

}  // namespace

SnapshotServiceImpl::SnapshotServiceImpl(dal::AgentDbConnection db, fs::path content_root,
                                         std::shared_ptr<const SnapshotRepository> snapshots,
                                         std::shared_ptr<const SnapshotFileRepository> files,
                                         std::shared_ptr<base::TaskSet> removals)
    : db_(std::move(db)),
      root_(std::move(content_root)),
      snapshots_(std::move(snapshots)),
      files_(std::move(files)),
      removals_(std::move(removals)) {}

// Call after the rows are committed as archived or deleted. With a task set the removal runs in
// the background and this returns at once; without one the caller waits until the folders have
// been handled. Failures are only logged, since the database change already stands.
boost::asio::awaitable<void> SnapshotServiceImpl::remove_folders(std::vector<SnapshotRef> refs) const {
    if (refs.empty()) co_return;
    if (removals_) {
        // Owned by the set, not by the request that committed the rows: it outlives the reply.
        removals_->spawn(remove_folders_now(root_, std::move(refs)));
        co_return;
    }
    co_await remove_folders_now(root_, std::move(refs));
}

// Takes the root as a value and uses no member, because a task spawned on the set may still run
// when the service object is gone.
boost::asio::awaitable<void> SnapshotServiceImpl::remove_folders_now(fs::path root, std::vector<SnapshotRef> refs) {
    auto job = [root = std::move(root), refs = std::move(refs)] {
        for (const auto& ref : refs) {
            // An empty or relative id would make the path name a parent: with an empty snapshot
            // id, remove_all would take the folder of the whole session. Such a ref is skipped and
            // the others still go.
            if (refused({&ref.project_id, &ref.chat_session_id, &ref.snapshot_id})) continue;
            fs::path folder = root / ref.project_id / ref.chat_session_id / ref.snapshot_id;
            std::error_code ec;
            if (!fs::exists(folder, ec)) {
                CORVO_LOG_INFO("dir {} not exist", folder.string());
                continue;
            }
            // The error code overload does not throw for a file system error, so one folder that
            // cannot be removed does not stop the loop.
            fs::remove_all(folder, ec);
            if (ec)
                CORVO_LOG_WARN("Failed to delete snapshot directory {}: {}", folder.string(), ec.message());
            else
                CORVO_LOG_INFO("Deleted snapshot directory: {}", folder.string());
        }
        return true;
    };
    co_await base::run_blocking(std::move(job));
}

// ---- create_new_version

boost::asio::awaitable<SnapshotResult<CreateVersionResult>> SnapshotServiceImpl::create_new_version(
    std::string chat_session_id, std::string project_id, std::string message_id) {
    CORVO_LOG_INFO("create new version request: chat_session_id: {}, project_id: {}, message_id: {}", chat_session_id,
                   project_id, message_id);
    // message_id is not checked because it never becomes part of a path; it is only stored in the
    // row.
    if (auto bad = refused({&chat_session_id, &project_id})) co_return std::unexpected(std::move(*bad));
    auto now = util::UtcDateTime::now();
    // Drops the fraction of a second, so 10:00:05.9 becomes 10:00:05. The version row, its file
    // rows and the returned created_at all carry this same value.
    now.at = std::chrono::floor<std::chrono::seconds>(now.at);
    // If the transaction fails, the last owner going away deletes whatever the job had written.
    auto content = std::make_shared<ContentFiles>(root_);
    // Inserts the new version row, then copies the file rows of the last unarchived version with
    // content files of their own. The references to parameters and locals hold because this
    // coroutine stays suspended, with its frame alive, while the transaction is awaited.
    Job<CreateVersionResult> job = [&, this](dal::Connection& c) -> RepoResult<CreateVersionResult> {
        CORVO_LOG_INFO("create new version transaction");
        std::string snapshot_id = "snapshot_" + base::uuid_v4();
        auto max = snapshots_->get_last_by_session_id(c, chat_session_id);
        if (!max) return std::unexpected(std::move(max.error()));
        CORVO_LOG_INFO("find max snapshoot version");
        auto last = snapshots_->get_last_unarchived_by_session_id(c, chat_session_id);
        if (!last) return std::unexpected(std::move(last.error()));
        CORVO_LOG_INFO("find last snapshot");
        Snapshot fresh;
        fresh.snapshot_id = snapshot_id;
        fresh.chat_session_id = chat_session_id;
        fresh.project_id = project_id;
        fresh.chat_message_id = message_id;
        // The number follows the last version of the session, while last_version points at the
        // last unarchived one, which the new version builds on. If those are 5 and 3, the new row
        // gets version 6 and last_version 3. For a session without versions the values are 1 and
        // 0, and revert_internal reads that 0 as "no base".
        fresh.version = (*max ? (*max)->version : 0) + 1;
        fresh.last_version = *last ? (*last)->version : 0;
        fresh.created_at = now;
        fresh.updated_at = now;
        if (auto ins = snapshots_->insert(c, std::move(fresh)); !ins) return std::unexpected(std::move(ins.error()));
        CORVO_LOG_INFO("create new snapshot");
        CreateVersionResult result{snapshot_id, now};
        // With no unarchived version there is nothing to carry over, so the new version starts
        // without files.
        if (!*last) return result;
        auto rows = files_->list_by_snapshot_id(c, (*last)->snapshot_id);
        if (!rows) return std::unexpected(std::move(rows.error()));
        CORVO_LOG_INFO("find last snapshot files {}", rows->size());
        if (rows->empty()) return result;
        // The old contents are read whole into memory before any write, and this map must outlive
        // the writes below, which point into it.
        auto old = content->read_folder({project_id, chat_session_id, (*last)->snapshot_id});
        if (!old) return std::unexpected(system(std::move(old.error())));
        std::vector<std::pair<std::string, const std::string*>> writes;  // new path, the old file's bytes
        // The old rows are reused as the new ones. Resetting `applied` to 0 matters to
        // update_snapshot, which takes the first pending "ai" change of a row with 0 as the first
        // touch in this version.
        for (auto& f : *rows) {
            f.snapshot_id = snapshot_id;
            f.created_by = "copyer";
            f.created_at = now;
            f.updated_at = now;
            f.deleted_at.reset();
            f.applied = 0;
            for (auto* field : {&f.pre_content_path, &f.current_content_path, &f.new_content_path}) {
                if (field->empty()) continue;
                auto found = old->find(*field);
                // A path without a file in the old folder is copied as it stands, so the new row
                // keeps naming the old path.
                if (found == old->end()) continue;
                *field = content_path(project_id, chat_session_id, snapshot_id);
                // Map nodes do not move and nothing is added to `old` after this point, so the
                // pointer stays valid while the jobs run.
                writes.emplace_back(*field, &found->second);
            }
        }
        // At most 10 writes run side by side. Each job reads only its own entry of `writes`, which
        // is complete before the first one starts.
        auto failed = run_jobs_bounded(writes.size(), max_concurrent_writes, [&](std::size_t i) -> std::optional<std::string> {
            if (auto w = content->write(writes[i].first, *writes[i].second); !w) return std::move(w.error());
            return std::nullopt;
        });
        if (failed) return std::unexpected(system("Write error: " + *failed));
        CORVO_LOG_INFO("copyed last snapshot files to new snapshot {}", rows->size());
        // The rows follow the files: a failed write has already returned, so no row is stored for
        // a file that was not written.
        if (auto up = files_->upsert_many(c, *rows); !up) return std::unexpected(std::move(up.error()));
        CORVO_LOG_INFO("upsert new snapshot files");
        return result;
    };
    auto done = co_await common::in_write_transaction<CreateVersionResult>(db_, std::move(job));
    if (!done) co_return done;
    // From here committed rows name the files, so the destructor must no longer remove them.
    content->keep();
    CORVO_LOG_INFO("create new version result: result: CreateVersionResult {{ snapshot_id: {}, created_at: {} }}",
                   debug_text(done->snapshot_id), util::to_rfc3339(done->created_at));
    co_return done;
}

// ---- update_snapshot

boost::asio::awaitable<SnapshotResult<void>> SnapshotServiceImpl::update_snapshot(UpdateSnapshotRequest request) {
    std::vector<std::string> listed;
    for (const auto& f : request.snapshot_diff_data.file_infos)
        listed.push_back(fmt::format("file_path={}, created_by={}, file_action={}", f.file_path, f.created_by, f.file_action));
    CORVO_LOG_INFO("update snapshot request: project_id={}, chat_session_id={}, message_id={}, action_type={}, "
                   "snapshot_diff_data={}",
                   request.project_id, request.chat_session_id, request.message_id,
                   action_type_name(request.action_type), listed);
    if (auto bad = refused({&request.project_id, &request.chat_session_id})) co_return std::unexpected(std::move(*bad));
    auto now = util::UtcDateTime::now();
    auto content = std::make_shared<ContentFiles>(root_);
    // Finds the unarchived version of the message, builds one record per changed file, writes the
    // contents, then stores the records and the state of the version. All files of a request share
    // the one state derived from its action type.
    Job<bool> job = [&, this](dal::Connection& c) -> RepoResult<bool> {
        auto version = snapshots_->get_by_session_msg_project(c, request.chat_session_id, request.message_id,
                                                              request.project_id);
        if (!version) return std::unexpected(std::move(version.error()));
        if (!*version) return std::unexpected(common::not_found_error("snapshot", request.chat_session_id));
        const Snapshot& v = **version;
        // This id comes from the database, not from the request, but it becomes a folder name too
        // and so needs the same check before content_path uses it.
        if (auto bad = refused({&v.snapshot_id})) return std::unexpected(std::move(*bad));
        ChangeState state = change_state_of(request.action_type);
        std::vector<SnapshotFile> records;
        std::vector<std::pair<std::string, std::string>> writes;
        for (const auto& info : request.snapshot_diff_data.file_infos) {
            auto existing = files_->get_by_file_path(c, info.file_path, v.snapshot_id);
            std::optional<SnapshotFile> row = existing ? std::move(*existing) : std::nullopt;
            // Only a pending change made by "ai" counts as an agent change; it alone can set the
            // file action, raise `applied` or set the content from before the change.
            bool agent_pending = state == ChangeState::pending && info.created_by == "ai";
            // Example: the agent's first change to a file, with no row or one whose `applied` is
            // 0, stores the given file action and sets `applied` to 1. Its next change finds 1, so
            // the action stays empty and `applied` stays 1.
            bool first_touch = agent_pending && (!row || row->applied == 0);
            SnapshotFile r;
            r.snapshot_id = v.snapshot_id;
            r.file_path = info.file_path;
            // Until the loop further down replaces them, the three path fields of the record hold
            // the texts themselves.
            r.current_content_path = info.current_content;
            r.new_content_path = info.new_content;
            r.created_by = info.created_by;
            r.file_action = first_touch ? info.file_action : std::string();
            r.change_type = state;
            r.applied = first_touch ? 1 : (row ? row->applied : 0);
            r.created_at = now;
            r.updated_at = now;
            auto second = files_->get_by_file_path(c, info.file_path, v.snapshot_id);
            if (!second) return std::unexpected(std::move(second.error()));
            if (agent_pending) {
                if (!*second) {
                    // Without a row this is the first change seen in this version, so the text
                    // before it is the current content sent along.
                    r.pre_content_path = info.current_content;
                } else {
                    // Equal stored texts mean the row has no open difference, so the incoming
                    // current content becomes the new starting point. Stored "a" and "a" set it;
                    // stored "a" and "b" leave the field of this record empty. A row without a
                    // path counts as the empty text, so two empty paths are equal as well.
                    std::string stored[2];
                    const std::string* paths[2] = {&(*second)->current_content_path, &(*second)->new_content_path};
                    for (int i = 0; i < 2; ++i) {
                        if (paths[i]->empty()) continue;
                        auto text = content->read(*paths[i]);
                        if (!text) return std::unexpected(system(std::move(text.error())));
                        stored[i] = json::utf8_lossy(*text);
                    }
                    if (stored[0] == stored[1]) r.pre_content_path = info.current_content;
                }
            }
            // Trades each text for a path: the text moves to `writes` and the field takes the new
            // path. Empty text gets neither a file nor a path, which readers turn back into "".
            for (auto* field : {&r.pre_content_path, &r.current_content_path, &r.new_content_path}) {
                if (field->empty()) continue;
                std::string path = content_path(request.project_id, request.chat_session_id, v.snapshot_id);
                writes.emplace_back(path, std::move(*field));
                *field = std::move(path);
            }
            records.push_back(std::move(r));
        }
        // All writes come before the rows, so a failure returns with no record of this request
        // stored.
        for (const auto& [path, bytes] : writes)
            if (auto w = content->write(path, bytes); !w) return std::unexpected(system(std::move(w.error())));
        if (auto up = files_->upsert_many(c, records); !up) return std::unexpected(std::move(up.error()));
        // The update writes every column, so it starts from a full copy of the stored row; a fresh
        // record holding only the state would blank the others.
        Snapshot changed = v;
        changed.state = state;
        if (auto up = snapshots_->update_by_snapshot_id(c, std::move(changed)); !up)
            return std::unexpected(std::move(up.error()));
        return true;
    };
    auto done = co_await common::in_write_transaction<bool>(db_, std::move(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    content->keep();
    CORVO_LOG_INFO("update snapshot success");
    co_return SnapshotResult<void>{};
}

// ---- update_snapshot_file

boost::asio::awaitable<SnapshotResult<void>> SnapshotServiceImpl::update_snapshot_file(std::optional<std::string> content,
                                                                                      std::string project_id,
                                                                                      std::string chat_session_id,
                                                                                      SnapshotFileInfo file) {
    // Here the snapshot id comes from the caller as well, and it becomes a folder name when
    // content is written.
    if (auto bad = refused({&project_id, &chat_session_id, &file.snapshot_id})) co_return std::unexpected(std::move(*bad));
    auto store = std::make_shared<ContentFiles>(root_);
    Job<bool> job = [&, this](dal::Connection& c) -> RepoResult<bool> {
        // The record starts as the caller's view of the row, and the branches below change only
        // what the new content implies. No content means the file is gone, an empty string means
        // it exists but is empty. The content from before the change keeps its path in each case.
        SnapshotFile r;
        r.snapshot_id = file.snapshot_id;
        r.file_path = file.file_path;
        r.pre_content_path = file.pre_content_path;
        r.current_content_path = file.current_content_path;
        r.new_content_path = file.new_content_path;
        r.created_by = file.created_by;
        r.file_action = file.file_action;
        r.change_type = file.change_type;
        r.applied = file.applied;
        r.created_at = r.updated_at = util::UtcDateTime::now();
        if (!content) {
            // A file added in this version and now gone leaves nothing to record, so its row is
            // removed.
            if (file.file_action == "added") {
                auto d = files_->delete_by_file_path(c, file.file_path, file.snapshot_id);
                if (!d) return std::unexpected(std::move(d.error()));
                return true;
            }
            // Only "modified" turns into "deleted" here. A row already "deleted" already describes
            // a missing file, so it stays untouched, even its time.
            if (file.file_action != "modified") return true;
            r.file_action = "deleted";
            r.current_content_path.clear();
            r.new_content_path.clear();
        } else if (content->empty()) {
            // An empty file is stored as an empty path, not as a content file of length zero.
            r.current_content_path.clear();
            r.new_content_path.clear();
            // Content for a file recorded as deleted means it is back, which counts as a
            // modification of what was there before.
            if (file.file_action == "deleted") r.file_action = "modified";
        } else {
            // A content file no row would name is not written.
            if (file.current_content == file.new_content || file.file_action == "deleted") {
                // Content is stored only if the row had no open difference or was deleted. With
                // current "x" and new "x", content "z" is written once and both paths name that
                // one file, so they stay equal. With "x" and "y" the open difference stands and
                // the row keeps the paths it came with.
                std::string path = content_path(project_id, chat_session_id, file.snapshot_id);
                if (auto w = store->write(path, *content); !w) return std::unexpected(system(std::move(w.error())));
                r.current_content_path = r.new_content_path = path;
                if (file.file_action == "deleted") r.file_action = "modified";
            }
        }
        if (auto up = files_->update_by_file_path(c, r); !up) return std::unexpected(std::move(up.error()));
        return true;
    };
    auto done = co_await common::in_write_transaction<bool>(db_, std::move(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    store->keep();
    co_return SnapshotResult<void>{};
}

// ---- revert

boost::asio::awaitable<SnapshotResult<SnapshotRevertResult>> SnapshotServiceImpl::revert_check(SnapshotRevertInfo request) {
    CORVO_LOG_INFO("revert_check request: SnapshotRevertInfo {{ project_id: {}, chat_session_id: {}, target_message_id: {} }}",
                   debug_text(request.project_id), debug_text(request.chat_session_id),
                   debug_text(request.target_message_id));
    // A dry run: the same comparison as revert, with no version archived and no file row or folder
    // removed.
    co_return co_await revert_internal(std::move(request), false);
}

// The computed differences are dropped; the caller learns only whether it worked.
boost::asio::awaitable<SnapshotResult<void>> SnapshotServiceImpl::revert(SnapshotRevertInfo request) {
    CORVO_LOG_INFO("revert request: SnapshotRevertInfo {{ project_id: {}, chat_session_id: {}, target_message_id: {} }}",
                   debug_text(request.project_id), debug_text(request.chat_session_id),
                   debug_text(request.target_message_id));
    auto done = co_await revert_internal(std::move(request), true);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return SnapshotResult<void>{};
}

// Compares the last unarchived version with the base, the version the target was built on, since
// reverting a message also undoes that message's own changes. With versions 1 to 4, target 3 and
// last_version 2, the differences lead from 4 back to 2, and an executed revert archives 3 and 4.
boost::asio::awaitable<SnapshotResult<SnapshotRevertResult>> SnapshotServiceImpl::revert_internal(
    SnapshotRevertInfo request, bool execute_revert) {
    CORVO_LOG_INFO(
        "revert_internal request: SnapshotRevertInfo {{ project_id: {}, chat_session_id: {}, target_message_id: {} }} "
        "execute_revert: {}",
        debug_text(request.project_id), debug_text(request.chat_session_id), debug_text(request.target_message_id),
        execute_revert);
    ContentFiles content(root_);
    // Filled inside the job and used after the commit, when the rows no longer serve to find the
    // folders. It stays empty for a dry run.
    std::vector<SnapshotRef> archived;
    Job<SnapshotRevertResult> job = [&, this](dal::Connection& c) -> RepoResult<SnapshotRevertResult> {
        SnapshotRevertResult result;
        auto current = snapshots_->get_last_unarchived_by_session_id(c, request.chat_session_id);
        if (!current) return std::unexpected(std::move(current.error()));
        // A session without an unarchived version has nothing to revert: the result is empty and
        // counts as success, even when executing.
        if (!*current) return result;
        auto target = snapshots_->get_by_session_msg_project(c, request.chat_session_id, request.target_message_id,
                                                             request.project_id);
        if (!target) return std::unexpected(std::move(target.error()));
        if (!*target) return std::unexpected(common::not_found_error("snapshot", request.target_message_id));
        std::optional<Snapshot> base;
        // A last_version of 0 means the target had no version before it. Then `base` stays empty
        // and each file goes back to its content from before its first recorded change.
        if ((*target)->last_version != 0) {
            auto found = snapshots_->get_by_version(c, (*target)->last_version, request.chat_session_id,
                                                    request.project_id);
            if (!found) return std::unexpected(std::move(found.error()));
            // A base that is named but cannot be found ends the operation; going on would treat
            // its files as untouched.
            if (!*found) return std::unexpected(common::not_found_error("snapshot", std::to_string((*target)->last_version)));
            base = std::move(*found);
        }
        auto current_files = files_->list_by_snapshot_id(c, (*current)->snapshot_id);
        if (!current_files) return std::unexpected(std::move(current_files.error()));
        std::vector<SnapshotFile> base_files;
        if (base) {
            auto listed = files_->list_by_snapshot_id(c, base->snapshot_id);
            if (!listed) return std::unexpected(std::move(listed.error()));
            base_files = std::move(*listed);
        }
        std::map<std::string, std::string> preloaded;
        auto preload = [&](const Snapshot& s) -> std::expected<void, std::string> {
            // An id unfit for a folder name skips only the bulk read. The paths are then read one
            // at a time by `resolve`.
            if (invalid_folder_id(s.project_id) || invalid_folder_id(s.chat_session_id) || invalid_folder_id(s.snapshot_id))
                return {};
            auto read = content.read_folder({s.project_id, s.chat_session_id, s.snapshot_id});
            if (!read) return std::unexpected(std::move(read.error()));
            preloaded.merge(*read);
            return {};
        };
        if (!current_files->empty())
            if (auto r = preload(**current); !r) return std::unexpected(system(std::move(r.error())));
        if (base && !base_files.empty())
            if (auto r = preload(*base); !r) return std::unexpected(system(std::move(r.error())));

        // Each entry tells how to get from the current state to the target state of one file. Its
        // content fields hold paths here and become texts in `resolve`.
        for (const auto& f : *current_files) {
            DiffRevertFileInfo e;
            e.file_path = f.file_path;
            e.current_content = f.new_content_path;
            auto b = std::find_if(base_files.begin(), base_files.end(),
                                  [&](const SnapshotFile& x) { return x.file_path == f.file_path; });
            if (b != base_files.end()) {
                e.target_current_content = b->current_content_path;
                e.target_new_content = b->new_content_path;
                // file_action is the step the revert takes, target_file_action what the base
                // recorded. A file the base had deleted must be deleted again; otherwise its
                // content is put back.
                e.file_action = b->file_action == "deleted" ? "deleted" : "modified";
                e.target_file_action = b->file_action;
            } else {
                // The base does not know this file, so its earlier state comes from the first row
                // for the path among the versions up to the current one: that row's content from
                // before the change.
                auto ids = snapshots_->list_snapshot_ids_up_to(c, f.snapshot_id, (*current)->project_id,
                                                               (*current)->chat_session_id);
                if (!ids) return std::unexpected(system(ids.error().text()));
                auto first = files_->get_first_by_file_path(c, f.file_path, *ids);
                if (!first) return std::unexpected(system(first.error().text()));
                if (*first) {
                    e.target_current_content = e.target_new_content = (*first)->pre_content_path;
                    // If the first record says "added", the file did not exist before, so going
                    // back means deleting it.
                    e.file_action = (*first)->file_action == "added" ? "deleted" : "modified";
                } else {
                    e.file_action = f.file_action == "deleted" ? "added" : "modified";
                }
                e.target_file_action = "unchanged";
            }
            result.diff_file_infos.push_back(std::move(e));
        }
        // Files the base knows but the current version does not: the revert brings them back from
        // the base's paths, with an empty current content.
        for (const auto& b : base_files) {
            bool matched = std::any_of(current_files->begin(), current_files->end(),
                                       [&](const SnapshotFile& x) { return x.file_path == b.file_path; });
            if (matched) continue;
            result.diff_file_infos.push_back(
                {b.file_path, b.current_content_path, b.new_content_path, "", "added", b.file_action, std::nullopt});
        }
        // Replaces a path by its text in place. It uses the bulk-read map first and reads the
        // single file when that gives nothing. A file that cannot be read becomes "" and not an
        // error, so one missing content file does not block the revert.
        auto resolve = [&](std::string& path) {
            if (path.empty()) return;
            std::string text;
            if (auto hit = preloaded.find(path); hit != preloaded.end()) text = json::utf8_lossy(hit->second);
            if (text.empty()) {
                auto read = content.read(path);
                text = read ? json::utf8_lossy(*read) : std::string();
            }
            path = std::move(text);
        };
        for (auto& e : result.diff_file_infos) {
            resolve(e.current_content);
            resolve(e.target_current_content);
            resolve(e.target_new_content);
        }
        if (execute_revert) {
            // The list starts at the target itself, so the version being reverted is archived
            // along with those after it.
            auto later = snapshots_->list_from_snapshot(c, request.chat_session_id, (*target)->snapshot_id);
            if (!later) return std::unexpected(std::move(later.error()));
            std::vector<std::string> ids;
            for (const auto& s : *later) {
                ids.push_back(s.snapshot_id);
                archived.push_back({s.project_id, s.chat_session_id, s.snapshot_id});
            }
            if (auto a = snapshots_->archive_by_snapshot_ids(c, request.chat_session_id, request.project_id, ids); !a)
                return std::unexpected(std::move(a.error()));
            // The version rows stay behind as archived, while their file rows are deleted.
            if (auto d = files_->delete_by_snapshot_ids(c, ids); !d) return std::unexpected(std::move(d.error()));
        }
        result.current_snapshot_id = (*current)->snapshot_id;
        // Empty when the target was the first version, so callers must not expect an id here.
        result.target_snapshot_id = base ? base->snapshot_id : std::string();
        result.project_id = (*current)->project_id;
        result.chat_session_id = (*current)->chat_session_id;
        result.target_message_id = (*target)->chat_message_id;
        return result;
    };
    auto done = co_await common::in_write_transaction<SnapshotRevertResult>(db_, std::move(job));
    if (!done) co_return done;
    // Runs only after the commit. The result already holds the texts, so it does not depend on the
    // folders that go now. A dry run passes an empty list, which returns at once.
    co_await remove_folders(std::move(archived));
    format_revert_result(*done);
    co_return done;
}

void SnapshotServiceImpl::format_revert_result(const SnapshotRevertResult& result) const {
    // Checked first so that the strings are not built when the message would be dropped. Only
    // paths and actions are logged, no contents.
    if (!base::logger().should_log(spdlog::level::info)) return;
    std::vector<std::string> entries;
    for (const auto& e : result.diff_file_infos)
        entries.push_back(debug_text(fmt::format("file_path={}, file_action={}, target_file_action={}", e.file_path,
                                                 e.file_action, e.target_file_action)));
    CORVO_LOG_INFO("revert result: project_id={}, chat_session_id={}, target_message_id={}, target_snapshot_id={}, "
                   "diff_file_infos=[{}]",
                   result.project_id, result.chat_session_id, result.target_message_id,
                   debug_text(result.target_snapshot_id), fmt::join(entries, ", "));
}

// ---- review and lookups

boost::asio::awaitable<SnapshotResult<SnapshotReviewResult>> SnapshotServiceImpl::review(SnapshotFileReview request) {
    CORVO_LOG_INFO("review: request SnapshotFileReview {{ project_id: {}, chat_session_id: {}, file_path: {} }}",
                   debug_text(request.project_id), debug_text(request.chat_session_id), debug_text(request.file_path));
    ContentFiles content(root_);
    Job<SnapshotReviewResult> job = [&, this](dal::Connection& c) -> RepoResult<SnapshotReviewResult> {
        // The file is looked up in the last unarchived version only; a path recorded just in an
        // older version gives a not found error.
        auto current = snapshots_->get_last_unarchived_by_session_id(c, request.chat_session_id);
        if (!current) return std::unexpected(std::move(current.error()));
        if (!*current) return std::unexpected(common::not_found_error("snapshot", request.chat_session_id));
        auto row = files_->get_by_file_path(c, request.file_path, (*current)->snapshot_id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(common::not_found_error("snapshot file", request.file_path));
        SnapshotReviewResult out{(*row)->file_path, "", "", (*row)->file_action};
        // Pairs each stored path with the field that takes its text. Unlike revert_internal, an
        // unreadable file fails the whole call, while an empty path simply leaves "".
        for (auto [path, text] : {std::pair{&(*row)->current_content_path, &out.current_content},
                                  std::pair{&(*row)->new_content_path, &out.new_content}}) {
            if (path->empty()) continue;
            auto read = content.read(*path);
            if (!read) return std::unexpected(system(std::move(read.error())));
            *text = json::utf8_lossy(*read);
        }
        return out;
    };
    auto done = co_await common::on_read_connection<SnapshotReviewResult>(db_, std::move(job));
    if (done)
        CORVO_LOG_DEBUG("review: response SnapshotReviewResult {{ file_path: {}, current_content: {}, new_content: {}, "
                        "file_action: {} }}",
                        debug_text(done->file_path), debug_text(done->current_content), debug_text(done->new_content),
                        debug_text(done->file_action));
    co_return done;
}

boost::asio::awaitable<SnapshotResult<std::unordered_map<std::string, std::string>>>
SnapshotServiceImpl::get_snapshot_id_by_message_ids(std::vector<std::string> message_ids, std::string project_id,
                                                    std::string chat_session_id) {
    std::vector<std::string> quoted;
    for (const auto& m : message_ids) quoted.push_back(debug_text(m));
    CORVO_LOG_INFO("get_snapshot_id_by_message_ids:  message_ids  [{}], project_id {}, chat_session_id {}",
                   fmt::join(quoted, ", "), project_id, chat_session_id);
    using Map = std::unordered_map<std::string, std::string>;
    Job<Map> job = [&, this](dal::Connection& c) -> RepoResult<Map> {
        auto rows = snapshots_->list_by_msg_ids(c, message_ids, project_id, chat_session_id);
        if (!rows) return std::unexpected(std::move(rows.error()));
        Map out;
        // Messages without a version are absent from the map. If several rows share a message, the
        // last one in the list wins.
        for (auto& s : *rows) out[s.chat_message_id] = s.snapshot_id;
        return out;
    };
    auto done = co_await common::on_read_connection<Map>(db_, std::move(job));
    if (!done) co_return done;
    std::vector<std::string> pairs;
    for (const auto& [m, s] : *done) pairs.push_back(debug_text(m) + ": " + debug_text(s));
    CORVO_LOG_INFO("get_snapshot_id_by_message_ids: result {{{}}}", fmt::join(pairs, ", "));
    co_return done;
}

boost::asio::awaitable<SnapshotResult<std::vector<DiffFileInfo>>> SnapshotServiceImpl::get_file_list(
    SnapshotFileListInfo request) {
    CORVO_LOG_INFO("get_file_list: request SnapshotFileListInfo {{ project_id: {}, chat_session_id: {} }}",
                   debug_text(request.project_id), debug_text(request.chat_session_id));
    ContentFiles content(root_);
    using List = std::vector<DiffFileInfo>;
    Job<List> job = [&, this](dal::Connection& c) -> RepoResult<List> {
        auto current = snapshots_->get_last_unarchived_by_session_id(c, request.chat_session_id);
        if (!current) return std::unexpected(std::move(current.error()));
        if (!*current) return std::unexpected(common::not_found_error("snapshot not found", request.chat_session_id));
        auto rows = files_->list_non_bulk_by_snapshot_id(c, (*current)->snapshot_id);
        if (!rows) return std::unexpected(std::move(rows.error()));
        // Holds each text by its path, so a file named twice is read once; update_snapshot_file
        // gives both paths of a row the same file.
        std::map<std::string, std::string> texts;
        for (const auto& f : *rows) {
            // The contents of deleted files are not read. Such a row is still listed, with empty
            // texts from the lookup below.
            if (f.file_action == "deleted") continue;
            for (const auto* path : {&f.current_content_path, &f.new_content_path}) {
                if (path->empty() || texts.contains(*path)) continue;
                auto read = content.read(*path);
                if (!read) return std::unexpected(system(std::move(read.error())));
                // Stricter than review, which converts invalid bytes: here one text that is not
                // UTF-8 fails the whole list.
                if (!json::is_valid_utf8(*read))
                    return std::unexpected(system("invalid utf-8 sequence in " + *path));
                texts.emplace(*path, std::move(*read));
            }
        }
        List out;
        for (const auto& f : *rows) {
            auto text = [&](const std::string& p) {
                auto hit = texts.find(p);
                return hit == texts.end() ? std::string() : hit->second;
            };
            out.push_back({f.file_path, text(f.current_content_path), text(f.new_content_path), f.created_by,
                           f.file_action, f.updated_at});
        }
        return out;
    };
    co_return co_await common::on_read_connection<List>(db_, std::move(job));
}

// Has no error result: a failed lookup or folder read gives an empty answer for the session, so
// callers cannot tell a failure from a session without versions.
boost::asio::awaitable<LastSnapshotFiles> SnapshotServiceImpl::get_last_snapshot_files(std::string chat_session_id) {
    ContentFiles content(root_);
    Job<LastSnapshotFiles> job = [&, this](dal::Connection& c) -> RepoResult<LastSnapshotFiles> {
        LastSnapshotFiles out{chat_session_id, {}, std::nullopt};
        auto current = snapshots_->get_last_unarchived_by_session_id(c, chat_session_id);
        if (!current || !*current) return out;
        auto rows = files_->list_by_snapshot_id(c, (*current)->snapshot_id);
        // A failed listing counts as no files, yet the version itself is still returned further
        // down.
        std::vector<SnapshotFile> files = rows ? std::move(*rows) : std::vector<SnapshotFile>();
        const Snapshot& s = **current;
        if (invalid_folder_id(s.project_id) || invalid_folder_id(chat_session_id) || invalid_folder_id(s.snapshot_id))
            return out;
        auto read = content.read_folder({s.project_id, chat_session_id, s.snapshot_id});
        if (!read) return out;
        CORVO_LOG_INFO("filter_duplicate_snapshot_file: source files length {}", read->size());
        // Bytes come from the folder read above; a path without a file there gives "".
        auto text = [&](const std::string& p) {
            auto hit = read->find(p);
            return hit == read->end() ? std::string() : json::utf8_lossy(hit->second);
        };
        for (const auto& f : files)
            out.files.push_back({f.snapshot_id, f.file_path, f.file_action, f.pre_content_path, f.current_content_path,
                                 f.new_content_path, text(f.pre_content_path), text(f.current_content_path),
                                 text(f.new_content_path), f.created_by, f.created_at, f.applied, f.change_type});
        // Set last, so the early returns above leave it empty and a filled `snapshot` means the
        // folder read succeeded.
        out.snapshot = s;
        return out;
    };
    auto done = co_await common::on_read_connection<LastSnapshotFiles>(db_, std::move(job));
    if (!done) co_return LastSnapshotFiles{chat_session_id, {}, std::nullopt};
    co_return std::move(*done);
}

// ---- duplicates

namespace {

// The path with its file name lower-cased (after the last "/", else the last "\").
std::string normalised_path(const std::string& path, bool sensitive) {
    // Only the last component changes: "Src/Main.CPP" becomes "Src/main.cpp", so folders that
    // differ in case stay distinct. A path with neither separator comes back unchanged.
    if (sensitive) return path;
    auto cut = path.rfind('/');
    if (cut == std::string::npos) cut = path.rfind('\\');
    if (cut == std::string::npos) return path;
    return path.substr(0, cut + 1) + v2::lower_path_text(std::string_view(path).substr(cut + 1));
}

}  // namespace

boost::asio::awaitable<SnapshotResult<void>> SnapshotServiceImpl::filter_duplicate_snapshot_file(std::string chat_session_id,
                                                                                                bool sensitive) {
    CORVO_LOG_INFO("filter_duplicate_snapshot_file:  chat_session_id {}", chat_session_id);
    Job<bool> job = [&, this](dal::Connection& c) -> RepoResult<bool> {
        auto versions = snapshots_->list_by_session_id(c, chat_session_id);
        if (!versions) return std::unexpected(std::move(versions.error()));
        CORVO_LOG_INFO("filter_duplicate_snapshot_file: snapshots length {}", versions->size());
        std::vector<std::string> ids;
        for (const auto& v : *versions)
            if (!v.is_archived) ids.push_back(v.snapshot_id);
        // Covers a session without versions and one whose versions are all archived; there is
        // nothing to merge.
        if (ids.empty()) return true;
        auto rows = files_->list_by_snapshot_ids(c, ids);
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) return true;
        CORVO_LOG_INFO("filter_duplicate_snapshot_file: snapshots files length {}", rows->size());
        // With case-sensitive paths, names that differ in case are different files, so no row is
        // touched.
        if (!sensitive) {
            // Groups the rows of one version that differ only in the case of the file name. The
            // pointers refer into `rows`, which is not changed while they are in use.
            std::map<std::pair<std::string, std::string>, std::vector<const SnapshotFile*>> groups;
            for (const auto& r : *rows) groups[{r.snapshot_id, normalised_path(r.file_path, false)}].push_back(&r);
            std::vector<std::pair<std::string, std::string>> deletes;
            std::vector<std::pair<std::string, SnapshotFile>> renames;
            for (const auto& [key, group] : groups) {
                const std::string& norm = key.second;
                // Example: with "src/A.txt" and "src/a.txt" the second already has the normalised
                // path and stays, and the first is deleted. With "src/A.txt" and "src/a.TXT" the
                // first in the list stays and is renamed to "src/a.txt".
                auto exact = std::find_if(group.begin(), group.end(), [&](auto* f) { return f->file_path == norm; });
                // Without a row at the normalised path the first row of the group moves there.
                auto keeper = exact != group.end() ? *exact : group.front();
                for (auto* f : group)
                    if (f != keeper) deletes.emplace_back(f->file_path, f->snapshot_id);
                if (keeper->file_path != norm) {
                    // A full copy, so the moved row takes its content paths, state and times
                    // along; only the path differs.
                    SnapshotFile moved = *keeper;
                    moved.file_path = norm;
                    renames.emplace_back(keeper->file_path, std::move(moved));
                }
            }
            for (const auto& [path, id] : deletes) {
                CORVO_LOG_INFO("filter_duplicate_snapshot_file: delete file_path {}, snapshot_id {}", path, id);
                if (auto d = files_->delete_by_file_path(c, path, id); !d) return std::unexpected(std::move(d.error()));
            }
            if (!renames.empty()) {
                CORVO_LOG_INFO("filter_duplicate_snapshot_file: update files {}", renames.size());
                std::vector<SnapshotFile> moved;
                // A rename is a delete followed by an upsert. The path is part of the key on which
                // rows conflict, so an upsert alone would add a row at the new path and leave the
                // old one in place.
                for (auto& [old_path, f] : renames) {
                    CORVO_LOG_INFO("filter_duplicate_snapshot_file: delete file_path {}, snapshot_id {}", old_path,
                                   f.snapshot_id);
                    if (auto d = files_->delete_by_file_path(c, old_path, f.snapshot_id); !d)
                        return std::unexpected(std::move(d.error()));
                    moved.push_back(std::move(f));
                }
                CORVO_LOG_INFO("filter_duplicate_snapshot_file: update after delete files {}", moved.size());
                if (auto up = files_->upsert_many(c, moved); !up) return std::unexpected(std::move(up.error()));
            }
        }
        CORVO_LOG_INFO("[SnapshotService] filter_duplicate_snapshot_file finished,  chat_session_id {}", chat_session_id);
        return true;
    };
    auto done = co_await common::in_write_transaction<bool>(db_, std::move(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return SnapshotResult<void>{};
}

// ---- deletion and clean-up

boost::asio::awaitable<SnapshotResult<void>> SnapshotServiceImpl::clean_up_snapshot(CleanUpSnapshot request) {
    // Carries the refs out of the job, since its result is only the number of deleted file rows.
    std::vector<SnapshotRef> archived;
    Job<std::uint64_t> job = [&, this](dal::Connection& c) -> RepoResult<std::uint64_t> {
        // Archives the project's versions of sessions other than the active one. The ids it
        // returns drive both the deletion of file rows here and the removal of folders after the
        // commit.
        auto refs = snapshots_->archive_other_sessions(c, request.project_id, request.active_chat_session_id);
        if (!refs) return std::unexpected(std::move(refs.error()));
        archived = std::move(*refs);
        std::vector<std::string> ids;
        for (const auto& r : archived) ids.push_back(r.snapshot_id);
        // When nothing was archived the list is empty, which matches no row, so the call is
        // harmless and the count is what tells.
        return files_->delete_by_snapshot_ids(c, ids);
    };
    auto done = co_await common::in_write_transaction<std::uint64_t>(db_, std::move(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    CORVO_LOG_INFO("clean_up_snapshot request: CleanUpSnapshot {{ project_id: {}, active_chat_session_id: {} }}",
                   debug_text(request.project_id), debug_text(request.active_chat_session_id));
    if (!archived.empty()) {
        CORVO_LOG_INFO("Deleted {} snapshot files", *done);
        co_await remove_folders(std::move(archived));
        CORVO_LOG_INFO("deleted snapshot files");
    }
    CORVO_LOG_INFO("clean_up_snapshot success");
    co_return SnapshotResult<void>{};
}

boost::asio::awaitable<SnapshotResult<void>> SnapshotServiceImpl::delete_snapshot_by_msg_ids(
    std::string project_id, std::string chat_session_id, std::vector<std::string> message_ids) {
    CORVO_LOG_INFO("delete_snapshot_by_msg_ids: project_id {}, chat_session_id {}, message_ids {}", project_id,
                   chat_session_id, message_ids.size());
    std::vector<SnapshotRef> refs;
    // Tells a failed listing from a failed deletion: only the latter is logged below, where its
    // error has been turned into a system error.
    bool listed = false;
    Job<bool> job = [&, this](dal::Connection& c) -> RepoResult<bool> {
        auto rows = snapshots_->list_by_msg_ids(c, message_ids, project_id, chat_session_id);
        if (!rows) return std::unexpected(std::move(rows.error()));
        listed = true;
        // Collected before the rows are deleted, because afterwards nothing would say which
        // folders belonged to these messages.
        for (const auto& s : *rows) refs.push_back({s.project_id, s.chat_session_id, s.snapshot_id});
        if (auto d = files_->delete_by_msg_ids(c, project_id, chat_session_id, message_ids); !d)
            return std::unexpected(system(d.error().text()));
        if (auto d = snapshots_->delete_by_msg_ids(c, project_id, chat_session_id, message_ids); !d)
            return std::unexpected(system(d.error().text()));
        return true;
    };
    auto done = co_await common::in_write_transaction<bool>(db_, std::move(job));
    if (!done) {
        if (listed)
            CORVO_LOG_INFO("delete_snapshot_by_msg_ids: result Err(System {{ message: {}, code: {} }})",
                           debug_text(done.error().message), done.error().code);
        co_return std::unexpected(std::move(done.error()));
    }
    // Reached only after the commit, so a failed deletion leaves the folders of the surviving rows
    // alone.
    co_await remove_folders(std::move(refs));
    CORVO_LOG_INFO("delete_snapshot_by_msg_ids: result Ok(())");
    co_return SnapshotResult<void>{};
}

// ---- import of a legacy database

boost::asio::awaitable<SnapshotResult<void>> SnapshotServiceImpl::import_legacy_snapshot_data(
    dal::AgentDbConnection legacy, dal::AgentDbConnection target) {
    // The legacy side needs a write connection too, because imported rows are marked there as
    // migrated.
    auto from = co_await legacy.write_connection().acquire();
    if (!from) co_return std::unexpected(common::database_error(from.error()));
    auto to = co_await target.write_connection().acquire();
    if (!to) co_return std::unexpected(common::database_error(to.error()));
    // The lambda refers to both acquired connections, which stay held in this coroutine until the
    // blocking job has finished.
    auto job = [this, &from, &to]() -> SnapshotResult<void> {
        // Versions come first, and a failure there stops before any file row is copied. The two
        // imports run separate transactions, so if the second fails, the versions of the first
        // remain.
        if (auto done = snapshots_->import_legacy_snapshots(from->conn(), to->conn()); !done) return done;
        return files_->import_legacy_snapshot_files(from->conn(), to->conn());
    };
    // The result has two layers: the outer one says whether the background job ran at all, the
    // inner one is the outcome of the import, returned as it is.
    auto done = co_await base::run_blocking(std::move(job));
    if (!done) co_return std::unexpected(system("background task failed"));
    co_return std::move(*done);
}

}  // namespace corvo::snapshot

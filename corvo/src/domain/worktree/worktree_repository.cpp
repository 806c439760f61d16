/*
 * Stores and reads worktree rows by building parameterised SQL statements and passing them to the
 * agent database. Lookups share `select_all` and go through `first`, which turns at most one row
 * into a record; writes go through `run`, which reports only success or failure. Database errors
 * are converted to repository errors in these two helpers, so the public methods just build a
 * statement. The status is kept as text and converted by the functions of the worktree service.
 */
#include "domain/worktree/worktree_repository.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "infrastructure/dal/model/entities.hpp"
#include "infrastructure/dal/model/entity.hpp"

#include <chrono>

namespace corvo::worktree {

namespace {

namespace dal_model = dal::model;
using dal::SqlValue;
using dal::Statement;

// The column list comes from the entity type that `first` parses into, so the two stay in step.
// The trailing space is needed because callers append "WHERE" directly.
std::string select_all() { return "SELECT " + dal_model::select_list(dal_model::columns<dal_model::Worktree>()) + " FROM worktree "; }

// The values fill `WorktreeRecord` by position, so their order must follow its fields; most are
// strings, and a swapped pair would still compile.
WorktreeRecord from_row(dal_model::Worktree row) {
    return {std::move(row.worktree_id),          std::move(row.session_id),
            std::move(row.worktree_path),        std::move(row.worktree_branch),
            read_worktree_status(row.worktree_status), std::move(row.merged_source_branch),
            std::move(row.merged_target_branch), std::move(row.merged_source_hash),
            std::move(row.merged_target_hash),   row.merged_at,
            row.created_at,                      row.updated_at};
}

}  // namespace

WorktreeRepository::Task<std::optional<WorktreeRecord>> WorktreeRepositoryImpl::first(Statement statement) {
    auto row = co_await db_.query_first_row(std::move(statement));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    // The outer check was for a failed query; this one is for a query that found no row, which is
    // a success with an empty optional.
    if (!*row) co_return std::optional<WorktreeRecord>{};
    auto parsed = dal_model::from_row<dal_model::Worktree>(**row);
    // A row that cannot be read into the entity is an error, not a missing worktree.
    if (!parsed) co_return std::unexpected(common::database_error(parsed.error()));
    co_return std::optional<WorktreeRecord>(from_row(std::move(*parsed)));
}

// The value of a successful statement is not read, so callers do not learn from here how many rows
// were changed.
WorktreeRepository::Task<void> WorktreeRepositoryImpl::run(Statement statement) {
    auto done = co_await db_.execute_statement(std::move(statement));
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    co_return common::RepoResult<void>{};
}

WorktreeRepository::Task<void> WorktreeRepositoryImpl::insert_worktree(WorktreeRecord r) {
    // Twelve columns, twelve marks and twelve values must keep the same order, since binding goes
    // by position; a new column has to be added to all three.
    Statement st{"INSERT INTO worktree (worktree_id, session_id, worktree_path, worktree_branch, worktree_status, "
                 "merged_source_branch, merged_target_branch, merged_source_hash, merged_target_hash, merged_at, "
                 "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {SqlValue(std::move(r.worktree_id)), SqlValue(std::move(r.session_id)),
                  SqlValue(std::move(r.worktree_path)), SqlValue(std::move(r.worktree_branch)),
                  SqlValue(std::string(worktree_status_text(r.worktree_status))),
                  SqlValue(std::move(r.merged_source_branch)), SqlValue(std::move(r.merged_target_branch)),
                  SqlValue(std::move(r.merged_source_hash)), SqlValue(std::move(r.merged_target_hash)),
                  SqlValue(r.merged_at), SqlValue(r.created_at), SqlValue(r.updated_at)}};
    co_return co_await run(std::move(st));
}

WorktreeRepository::Task<std::optional<WorktreeRecord>> WorktreeRepositoryImpl::find_latest_worktree_by_session_id(
    std::string session_id) {
    // Sorting by `created_at` makes the first row the newest, so a session with rows created at
    // 100 and 200 gets the one from 200.
    Statement st{select_all() + "WHERE session_id = ? ORDER BY created_at DESC LIMIT 1", {SqlValue(std::move(session_id))}};
    co_return co_await first(std::move(st));
}

WorktreeRepository::Task<std::optional<WorktreeRecord>> WorktreeRepositoryImpl::find_worktree_by_worktree_id(
    std::string worktree_id) {
    Statement st{select_all() + "WHERE worktree_id = ? LIMIT 1", {SqlValue(std::move(worktree_id))}};
    co_return co_await first(std::move(st));
}

WorktreeRepository::Task<void> WorktreeRepositoryImpl::update_worktree_status_by_session_id(std::string session_id,
                                                                                           std::string status) {
    // The text is written as given; one that `read_worktree_status` does not know would later read
    // as active.
    Statement st{"UPDATE worktree SET worktree_status = ? WHERE session_id = ?",
                 {SqlValue(std::move(status)), SqlValue(std::move(session_id))}};
    co_return co_await run(std::move(st));
}

WorktreeRepository::Task<void> WorktreeRepositoryImpl::update_worktree_after_merge(
    std::string session_id, std::string merged_target_branch, std::string merged_target_hash,
    std::string merged_source_branch, std::string merged_source_hash, std::int64_t merged_at) {
    // The marks take target before source, the reverse of the insert statement, and `session_id`
    // comes last for the WHERE clause. The literal 'merged' must stay the text that
    // `read_worktree_status` recognises. `merged_at` is the caller's time, while `updated_at` is
    // read from the clock here.
    Statement st{"UPDATE worktree SET worktree_status = 'merged', merged_target_branch = ?, merged_target_hash = ?, "
                 "merged_source_branch = ?, merged_source_hash = ?, merged_at = ?, updated_at = ? WHERE session_id = ?",
                 {SqlValue(std::move(merged_target_branch)), SqlValue(std::move(merged_target_hash)),
                  SqlValue(std::move(merged_source_branch)), SqlValue(std::move(merged_source_hash)),
                  SqlValue(merged_at), SqlValue(util::unix_seconds_now()), SqlValue(std::move(session_id))}};
    co_return co_await run(std::move(st));
}

}  // namespace corvo::worktree

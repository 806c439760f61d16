/*
 * Runs the SQL behind chat sessions, where membership in a project is decided by the link rows of
 * `session_project` and not by the session's own `project_id`. A project listing first collects
 * the linked ids and then selects among them, both on one read connection. Changes made of several
 * statements are packed into a job that owns its arguments and runs in one write transaction,
 * while a single-statement change goes through `run`. The `_in_transaction` forms work directly on
 * the caller's connection. Failures travel back in the result.
 */
#include "domain/chat_session/chat_session_repository.hpp"

#include "infrastructure/dal/model/entity.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <limits>

namespace corvo::chat_session {

namespace dal_model = dal::model;
using common::database_error;

namespace {

// Built from the same entity that `sessions_of` parses into, so a column added to the entity is
// selected as well.
std::string session_columns() { return dal_model::select_list(dal_model::columns<dal_model::ChatSession>()); }

// SQLite integers are signed 64-bit, so a larger value is cut to 9223372036854775807. A plain cast
// would make 2^63 negative, and SQLite takes a negative LIMIT as no limit at all.
std::int64_t bounded(std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// Takes the query's result whole, error included, so callers can pass it on unchecked. One row
// that fails to parse fails the whole list.
RepoResult<std::vector<ChatSession>> sessions_of(const dal::SqlResult<std::vector<dal::Row>>& rows,
                                                 const std::optional<std::string>& project_id) {
    if (!rows) return std::unexpected(database_error(rows.error()));
    auto parsed = dal_model::from_rows<dal_model::ChatSession>(*rows);
    if (!parsed) return std::unexpected(database_error(parsed.error()));
    std::vector<ChatSession> out;
    out.reserve(parsed->size());
    for (auto& row : *parsed) {
        std::vector<std::string> ids;
        // Only the project asked about is recorded, even if the session is linked to others.
        // Without a project the list starts empty and the caller fills it, as
        // `get_by_session_id_in_transaction` does.
        if (project_id) ids.push_back(*project_id);
        out.push_back(ChatSession::from_row(std::move(row), std::move(ids)));
    }
    return out;
}

// The ids of the sessions linked to the project, in the database's order.
RepoResult<std::vector<std::string>> session_ids_of(dal::Connection& conn, const std::string& project_id) {
    auto links = common::query(conn, {"SELECT * FROM session_project WHERE project_id = ?", {project_id}});
    if (!links) return std::unexpected(std::move(links.error()));
    std::vector<std::string> ids;
    ids.reserve(links->size());
    for (const auto& l : *links) ids.push_back(l.get_text("session_id").value_or(""));
    return ids;
}

// Links every session of `from` to `to`; the ids of those sessions.
RepoResult<std::vector<std::string>> link_on(dal::Connection& conn, const std::string& from, const std::string& to) {
    auto ids = session_ids_of(conn, from);
    // This one return hands back both a failed read and an empty project, and in neither case is
    // anything written.
    if (!ids || ids->empty()) return ids;
    std::vector<std::vector<dal::SqlValue>> rows;
    auto now = util::unix_seconds_now();
    for (const auto& id : *ids) rows.push_back({to, id, now});
    // A session that is already linked to `to` keeps its old link row with its old `created_at`,
    // and its id is still among those returned. `migrate_sessions_to_other_project` relies on that
    // to unlink such sessions too.
    auto linked = common::insert_rows(conn, "session_project", {"project_id", "session_id", "created_at"},
                                      std::move(rows), "ON CONFLICT (project_id, session_id) DO NOTHING");
    if (!linked) return std::unexpected(std::move(linked.error()));
    return ids;
}

// The ids as one bound JSON array, so that a list of any length is one statement.
std::string id_list(const std::vector<std::string>& ids) {
    // The ids "a" and "b" become the text ["a","b"], which `json_each` expands back into one row
    // per id.
    boost::json::array list;
    list.reserve(ids.size());
    for (const auto& id : ids) list.emplace_back(id);
    return boost::json::serialize(list);
}

// Rows of `chat_session` whose id is in `ids` and whose type is `type`, newest first, paged.
RepoResult<std::vector<ChatSession>> sessions_in(dal::Connection& conn, const std::vector<std::string>& ids,
                                                 const std::string& type, const std::string& project_id,
                                                 std::optional<std::uint64_t> limit,
                                                 std::optional<std::uint64_t> offset) {
    // The sort and the page limits have to apply to all the project's sessions at once. Splitting
    // the ids over several statements would sort and cut each part on its own, which is why the
    // list is bound as one JSON parameter here.
    dal::Statement st{"SELECT " + session_columns() +
                          " FROM chat_session WHERE session_type = ? AND session_id IN (SELECT value FROM json_each(?))"
                          " ORDER BY updated_at DESC",
                      {type, id_list(ids)}};
    // SQLite accepts OFFSET only after a LIMIT, so an offset without a limit gets LIMIT -1,
    // meaning no limit. With limit unset and offset 20 the statement ends in "LIMIT ? OFFSET ?"
    // bound to -1 and 20. The parameters are appended in the same order as their placeholders.
    if (limit || offset) {
        st.sql += " LIMIT ?";
        st.params.emplace_back(limit ? bounded(*limit) : std::int64_t{-1});
    }
    if (offset) {
        st.sql += " OFFSET ?";
        st.params.emplace_back(bounded(*offset));
    }
    return sessions_of(conn.query(st), project_id);
}

// Filters exactly as `sessions_in` does. The two conditions must change together, or a page's
// total would no longer match the rows that can be paged through.
RepoResult<std::uint64_t> count_in(dal::Connection& conn, const std::vector<std::string>& ids, const std::string& type) {
    dal::Statement st{"SELECT COUNT(*) AS n FROM chat_session WHERE session_type = ? AND session_id IN "
                      "(SELECT value FROM json_each(?))",
                      {type, id_list(ids)}};
    auto rows = common::query(conn, st);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return static_cast<std::uint64_t>(rows->empty() ? 0 : rows->front().get_int("n").value_or(0));
}

// The project's sessions with live messages, or none.
RepoResult<std::vector<std::string>> live_session_ids_of(dal::Connection& conn, const std::string& project_id) {
    auto ids = session_ids_of(conn, project_id);
    if (!ids || ids->empty()) return ids;
    // The type is not looked at yet; `count_in` and `sessions_in` apply it to the ids that remain.
    return filter_session_ids_with_messages(conn, *ids);
}

}  // namespace

// The ids are matched in slices, and grouping by session yields one row for a session however many
// live messages it has. A message whose `is_archived` is null counts as live.
RepoResult<std::vector<std::string>> filter_session_ids_with_messages(dal::Connection& conn,
                                                                      const std::vector<std::string>& session_ids) {
    std::vector<std::string> out;
    // An empty input is answered without touching the database.
    if (session_ids.empty()) return out;
    auto done = common::query_in_slices(
        conn, "SELECT session_id FROM chat_message WHERE (is_archived = 0 OR is_archived IS NULL) AND session_id IN ",
        " GROUP BY session_id", {}, session_ids, [&](const dal::Row& row) -> RepoResult<void> {
            out.push_back(row.get_text("session_id").value_or(""));
            return {};
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

// Executes one changing statement and yields the number of rows it affected. A statement that
// matches nothing is therefore a success with 0, and it is up to the caller to treat that as a
// missing session.
Task<std::uint64_t> ChatSessionRepositoryImpl::run(dal::Statement st) {
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return done->rows_affected;
}

Task<std::optional<ChatSession>> ChatSessionRepositoryImpl::get_by_session_id(std::string session_id) {
    std::function<RepoResult<std::optional<ChatSession>>(dal::Connection&)> job =
        [this, id = std::move(session_id)](dal::Connection& conn) { return get_by_session_id_in_transaction(conn, id); };
    auto out = co_await common::on_read_connection<std::optional<ChatSession>>(db_, std::move(job));
    co_return out;
}

RepoResult<std::optional<ChatSession>> ChatSessionRepositoryImpl::get_by_session_id_in_transaction(
    dal::Connection& tx, const std::string& session_id) {
    auto rows = tx.query({"SELECT " + session_columns() + " FROM chat_session WHERE session_id = ? LIMIT 1", {session_id}});
    auto sessions = sessions_of(rows, std::nullopt);
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    // An unknown id is an empty optional, not an error; the service turns it into its NotFound.
    if (sessions->empty()) return std::optional<ChatSession>{};
    // `create` gives all its links the same `created_at` in seconds, so `rowid` breaks the tie and
    // returns the projects in the order they were inserted.
    auto links = common::query(
        tx, {"SELECT project_id FROM session_project WHERE session_id = ? ORDER BY created_at, rowid", {session_id}});
    if (!links) return std::unexpected(std::move(links.error()));
    ChatSession s = std::move(sessions->front());
    for (const auto& l : *links) s.project_ids.push_back(l.get_text("project_id").value_or(""));
    return std::optional<ChatSession>(std::move(s));
}

Task<std::vector<std::string>> ChatSessionRepositoryImpl::get_project_ids_by_session_id(std::string session_id) {
    // Must keep the same ordering as the lookup in `get_by_session_id_in_transaction`, so that
    // both report a session's projects in one order. A session that is unknown or has no links
    // gives an empty list.
    dal::Statement st{"SELECT project_id FROM session_project WHERE session_id = ? ORDER BY created_at, rowid",
                      {std::move(session_id)}};
    auto rows = co_await db_.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(database_error(rows.error()));
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(r.get_text("project_id").value_or(""));
    co_return out;
}

Task<std::vector<ChatSession>> ChatSessionRepositoryImpl::get_multi_by_project_id(std::string project_id,
                                                                                  std::string session_type,
                                                                                  std::optional<std::uint64_t> limit) {
    std::function<RepoResult<std::vector<ChatSession>>(dal::Connection&)> job =
        [project_id = std::move(project_id), type = std::move(session_type),
         limit](dal::Connection& conn) -> RepoResult<std::vector<ChatSession>> {
        // The ids are not filtered by messages here, unlike in the paged listing, so sessions
        // nobody has written in are included.
        auto ids = session_ids_of(conn, project_id);
        if (!ids) return std::unexpected(std::move(ids.error()));
        if (ids->empty()) return std::vector<ChatSession>{};
        return sessions_in(conn, *ids, type, project_id, limit, std::nullopt);
    };
    auto out = co_await common::on_read_connection<std::vector<ChatSession>>(db_, std::move(job));
    co_return out;
}

Task<ChatSessionPage> ChatSessionRepositoryImpl::get_multi_by_project_id_with_pagination(
    std::string project_id, std::string session_type, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> offset) {
    std::function<RepoResult<ChatSessionPage>(dal::Connection&)> job =
        [project_id = std::move(project_id), type = std::move(session_type), limit,
         offset](dal::Connection& conn) -> RepoResult<ChatSessionPage> {
        auto ids = live_session_ids_of(conn, project_id);
        if (!ids) return std::unexpected(std::move(ids.error()));
        // No session with live messages means an empty page with total 0, and neither the count
        // nor the select is run.
        if (ids->empty()) return ChatSessionPage{};
        // The total is taken before limit and offset come into play. With 45 matching sessions,
        // limit 20 and offset 40, the page holds 5 sessions and the total is 45.
        auto total = count_in(conn, *ids, type);
        if (!total) return std::unexpected(std::move(total.error()));
        auto page = sessions_in(conn, *ids, type, project_id, limit, offset);
        if (!page) return std::unexpected(std::move(page.error()));
        return ChatSessionPage{std::move(*page), *total};
    };
    auto out = co_await common::on_read_connection<ChatSessionPage>(db_, std::move(job));
    co_return out;
}

Task<std::uint64_t> ChatSessionRepositoryImpl::count_by_project_id(std::string project_id, std::string session_type) {
    std::function<RepoResult<std::uint64_t>(dal::Connection&)> job =
        [project_id = std::move(project_id), type = std::move(session_type)](dal::Connection& conn) -> RepoResult<std::uint64_t> {
        // Follows the same two steps as the paged listing, live ids first and then the count by
        // type, so the two totals agree on the same data.
        auto ids = live_session_ids_of(conn, project_id);
        if (!ids) return std::unexpected(std::move(ids.error()));
        if (ids->empty()) return std::uint64_t{0};
        return count_in(conn, *ids, type);
    };
    auto out = co_await common::on_read_connection<std::uint64_t>(db_, std::move(job));
    co_return out;
}

Task<void> ChatSessionRepositoryImpl::create(ChatSession s) {
    std::function<RepoResult<void>(dal::Connection&)> job = [s = std::move(s)](dal::Connection& conn) -> RepoResult<void> {
        // The history cache limit has no column of its own in this insert; it is stored as JSON
        // text in `context`.
        std::string context = json::to_json_text(chat::ChatSessionContext{s.server_history_cache_limit});
        // The values are matched to the column names below by position, so both lists have to
        // change together. A missing title or worktree id is stored as empty text.
        std::vector<std::vector<dal::SqlValue>> row{
            {s.session_id, s.project_id, s.created_at, s.updated_at, s.session_type, s.session_title.value_or(""),
             std::string(s.agent_process_support == chat::AgentProcessSupport::v3 ? "v3" : "v2"),
             s.worktree_id.value_or(""), context}};
        auto done = common::insert_rows(conn, "chat_session",
                                        {"session_id", "project_id", "created_at", "updated_at", "session_type",
                                         "session_title", "agent_process_support", "worktree_id", "context"},
                                        std::move(row));
        // A failed session insert, such as a duplicate id, ends the job before any link is
        // written. The error is returned unchanged because `create_with_detail` in the service
        // reads its extended code.
        if (!done) return done;
        auto now = util::unix_seconds_now();
        std::vector<std::vector<dal::SqlValue>> links;
        // The links come from `project_ids` alone. The row's `project_id` creates no link by
        // itself, so a project missing from the list would not show this session. A project listed
        // twice is linked once.
        for (const auto& p : s.project_ids) links.push_back({p, s.session_id, now});
        return common::insert_rows(conn, "session_project", {"project_id", "session_id", "created_at"}, std::move(links),
                                   "ON CONFLICT (project_id, session_id) DO NOTHING");
    };
    auto out = co_await common::in_write_transaction<void>(db_, std::move(job));
    co_return out;
}

Task<void> ChatSessionRepositoryImpl::delete_session(std::string session_id) {
    std::function<RepoResult<void>(dal::Connection&)> job = [id = std::move(session_id)](dal::Connection& conn) -> RepoResult<void> {
        // Both deletes share one transaction, so a failure of the second does not leave a session
        // stripped of its links. Row counts are not checked, and deleting an unknown id succeeds.
        if (auto links = common::execute(conn, {"DELETE FROM session_project WHERE session_id = ?", {id}}); !links)
            return std::unexpected(std::move(links.error()));
        if (auto row = common::execute(conn, {"DELETE FROM chat_session WHERE session_id = ?", {id}}); !row)
            return std::unexpected(std::move(row.error()));
        return {};
    };
    auto out = co_await common::in_write_transaction<void>(db_, std::move(job));
    co_return out;
}

Task<std::uint64_t> ChatSessionRepositoryImpl::update_updated_at_by_session_id(std::string session_id) {
    // The time is read when the method is called, not when the returned task is awaited.
    return run({"UPDATE chat_session SET updated_at = ? WHERE session_id = ?", {util::unix_seconds_now(), std::move(session_id)}});
}

RepoResult<void> ChatSessionRepositoryImpl::update_updated_at_by_session_id_in_transaction(dal::Connection& tx,
                                                                                         const std::string& session_id) {
    // The affected-row count is dropped here, so a caller cannot tell from the result that the
    // session does not exist.
    auto done = common::execute(tx, {"UPDATE chat_session SET updated_at = ? WHERE session_id = ?", {util::unix_seconds_now(), session_id}});
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

Task<std::optional<ChatSession>> ChatSessionRepositoryImpl::get_first_without_message(std::string project_id,
                                                                                      std::string session_type) {
    std::function<RepoResult<std::optional<ChatSession>>(dal::Connection&)> job =
        [project_id = std::move(project_id), type = std::move(session_type)](dal::Connection& conn)
        -> RepoResult<std::optional<ChatSession>> {
        auto ids = session_ids_of(conn, project_id);
        if (!ids) return std::unexpected(std::move(ids.error()));
        if (ids->empty()) return std::optional<ChatSession>{};
        std::vector<ChatSession> found;
        // The left join gives a session without messages a single row whose message columns are
        // null. That row passes the null test and counts 0, so the session is kept. A session with
        // one live message counts 1 and is dropped by HAVING. If all its messages are archived,
        // WHERE removes its rows before grouping, so it is not offered as empty either.
        std::string head = "SELECT s.* FROM chat_session s LEFT JOIN chat_message m ON s.session_id = m.session_id "
                           "WHERE s.session_type = ? AND (m.is_archived = 0 OR m.is_archived IS NULL) AND s.session_id IN ";
        // The type is bound ahead of the ids because its placeholder comes first in `head`.
        auto done = common::query_in_slices(
            conn, head, " GROUP BY s.session_id HAVING COUNT(m.message_id) = 0 LIMIT 1", {type}, *ids,
            [&](const dal::Row& row) -> RepoResult<void> {
                // LIMIT 1 applies to each slice separately, so a project with many sessions can
                // deliver one row per slice. The first one is kept and the later ones are ignored.
                if (!found.empty()) return {};
                auto r = dal_model::from_row<dal_model::ChatSession>(row);
                if (!r) return std::unexpected(database_error(r.error()));
                found.push_back(ChatSession::from_row(std::move(*r), {project_id}));
                return {};
            });
        if (!done) return std::unexpected(std::move(done.error()));
        if (found.empty()) return std::optional<ChatSession>{};
        return std::optional<ChatSession>(std::move(found.front()));
    };
    auto out = co_await common::on_read_connection<std::optional<ChatSession>>(db_, std::move(job));
    co_return out;
}

Task<void> ChatSessionRepositoryImpl::add_project_to_session(std::string session_id, std::string project_id) {
    // The conflict clause makes a repeated call harmless: the existing link and its `created_at`
    // stay, and the call still succeeds.
    dal::Statement st{"INSERT INTO session_project (project_id, session_id, created_at) VALUES (?, ?, ?) "
                      "ON CONFLICT (project_id, session_id) DO NOTHING",
                      {std::move(project_id), std::move(session_id), util::unix_seconds_now()}};
    auto done = co_await run(std::move(st));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return RepoResult<void>{};
}

Task<std::uint64_t> ChatSessionRepositoryImpl::remove_project_from_session(std::string session_id,
                                                                           std::string project_id) {
    // Only the link goes. The session row stays, and so does its `project_id`, even when that
    // names the project just removed.
    return run({"DELETE FROM session_project WHERE session_id = ? AND project_id = ?",
                {std::move(session_id), std::move(project_id)}});
}

Task<void> ChatSessionRepositoryImpl::link_sessions_to_other_project(std::string from, std::string to) {
    std::function<RepoResult<void>(dal::Connection&)> job = [from = std::move(from), to = std::move(to)](
                                                                dal::Connection& conn) -> RepoResult<void> {
        // The ids that `link_on` returns are needed only by the migration; here success or failure
        // is enough.
        auto linked = link_on(conn, from, to);
        if (!linked) return std::unexpected(std::move(linked.error()));
        return {};
    };
    auto out = co_await common::in_write_transaction<void>(db_, std::move(job));
    co_return out;
}

Task<void> ChatSessionRepositoryImpl::migrate_sessions_to_other_project(std::string from, std::string to) {
    std::function<RepoResult<void>(dal::Connection&)> job =
        [from = std::move(from), to = std::move(to)](dal::Connection& conn) -> RepoResult<void> {
        // The new links are made before the old ones are dropped, and the ids collected here drive
        // both later steps, since they could no longer be found through `from` once its links are
        // gone.
        auto ids = link_on(conn, from, to);
        if (!ids) return std::unexpected(std::move(ids.error()));
        // When both projects are the same, `link_on` has changed nothing, and going on would
        // delete the very links that are meant to stay.
        if (ids->empty() || from == to) return {};
        auto unlinked = common::execute_in_slices(conn, "DELETE FROM session_project WHERE project_id = ? AND session_id IN ",
                                                  "", {from}, *ids);
        if (!unlinked) return std::unexpected(std::move(unlinked.error()));
        // The extra test on `project_id` spares sessions that were merely linked to `from`. A
        // session whose own project is C keeps C in its row and only has its link moved to `to`.
        auto moved = common::execute_in_slices(
            conn, "UPDATE chat_session SET project_id = ? WHERE project_id = ? AND session_id IN ", "", {to, from}, *ids);
        if (!moved) return std::unexpected(std::move(moved.error()));
        return {};
    };
    auto out = co_await common::in_write_transaction<void>(db_, std::move(job));
    co_return out;
}

Task<std::uint64_t> ChatSessionRepositoryImpl::update_session_title_by_session_id(std::string session_id,
                                                                                  std::string title) {
    // The statement leaves `updated_at` alone, so by itself a new title does not move the session
    // in listings sorted by that column.
    return run({"UPDATE chat_session SET session_title = ? WHERE session_id = ?", {std::move(title), std::move(session_id)}});
}

Task<std::uint64_t> ChatSessionRepositoryImpl::update_agent_process_support_by_session_id(std::string session_id,
                                                                                          std::string support) {
    // The text is written as given. The service produces it with `agent_process_support_text`,
    // which keeps it to "v2" or "v3".
    return run({"UPDATE chat_session SET agent_process_support = ? WHERE session_id = ?",
                {std::move(support), std::move(session_id)}});
}

Task<std::uint64_t> ChatSessionRepositoryImpl::update_worktree_id_by_session_id(std::string session_id,
                                                                                std::string worktree_id) {
    return run({"UPDATE chat_session SET worktree_id = ? WHERE session_id = ?",
                {std::move(worktree_id), std::move(session_id)}});
}

}  // namespace corvo::chat_session

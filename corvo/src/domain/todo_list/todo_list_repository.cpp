#include "domain/todo_list/todo_list_repository.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_set>

namespace corvo::todo_list {

namespace {

using dal::Row;
using dal::SqlValue;
using dal::Statement;

// Queries decoded by history_row_of start with this text, so a new field needs its column here and
// its line there. It has no trailing space: whatever is appended must begin with one.
constexpr std::string_view history_columns =
    "SELECT id, session_id, message_id, history_v2_id, todo_list_id, created_at, updated_at, deleted_at, is_clear, "
    "agent_type, agent_run_id FROM history_todo_list";
// Goes on last, after the conditions. For two rows with created_at 100 and ids 7 and 8, id 8 is
// chosen.
constexpr std::string_view newest_first = " ORDER BY created_at DESC, id DESC LIMIT 1";
// A list of values bound as one JSON array: any length, and an empty list matches nothing.
constexpr std::string_view in_list = " IN (SELECT value FROM json_each(?))";

// Turns m1 and m2 into the text ["m1","m2"], which fills the single placeholder of in_list. The
// serializer escapes quotes inside a value, and the statement text stays the same for a list of
// any length.
std::string json_list(const std::vector<std::string>& values) {
    boost::json::array a;
    a.reserve(values.size());
    for (const auto& v : values) a.emplace_back(v);
    return boost::json::serialize(a);
}

// The names are compared with the text in the agent_type columns, so they must be the same strings
// the writers of those columns store.
std::vector<std::string> wire_names(const std::vector<agent_v3::AgentType>& types) {
    std::vector<std::string> out;
    out.reserve(types.size());
    for (auto t : types) out.emplace_back(agent_v3::agent_type_as_str(t));
    return out;
}

// The candidate condition: not cleared, and not after the bound when there is one.
void add_candidate_condition(std::string& sql, std::vector<SqlValue>& params, std::int64_t max_created_at) {
    // Starts with AND, so the statement must already have a WHERE condition. Text and parameter
    // are added together; a placeholder appended after this call needs its value pushed after it
    // too.
    sql += " AND is_clear = 0";
    // The bound is inclusive: with 500, a row created at 500 still matches and one at 501 does
    // not. With 0 or less, neither the condition nor a parameter is added.
    if (max_created_at > 0) {
        sql += " AND created_at <= ?";
        params.emplace_back(max_created_at);
    }
}

// A null column reads as 0, false or the empty string, so a null cannot be told from a stored
// default afterwards. Ids are narrowed from 64 to 32 bits.
HistoryTodoListRow history_row_of(const Row& r) {
    HistoryTodoListRow row;
    row.id = static_cast<std::int32_t>(r.get_int("id").value_or(0));
    row.session_id = r.get_text("session_id").value_or("");
    row.message_id = r.get_text("message_id").value_or("");
    row.history_v2_id = r.get_text("history_v2_id").value_or("");
    row.todo_list_id = static_cast<std::int32_t>(r.get_int("todo_list_id").value_or(0));
    row.created_at = r.get_int("created_at").value_or(0);
    row.updated_at = r.get_int("updated_at").value_or(0);
    row.deleted_at = r.get_int("deleted_at").value_or(0);
    row.is_clear = r.get_int("is_clear").value_or(0) != 0;
    row.agent_type = r.get_text("agent_type").value_or("");
    row.agent_run_id = r.get_text("agent_run_id").value_or("");
    return row;
}

// Leaves the list as stored text; snapshot_by_id_on decodes it, while save_todo_list returns it as
// it is.
TodoListRow todo_row_of(const Row& r) {
    TodoListRow row;
    row.id = static_cast<std::int32_t>(r.get_int("id").value_or(0));
    row.merged_todo_list = r.get_text("merged_todo_list").value_or("");
    row.hash = r.get_text("hash").value_or("");
    row.created_at = r.get_int("created_at").value_or(0);
    row.updated_at = r.get_int("updated_at").value_or(0);
    row.deleted_at = r.get_int("deleted_at").value_or(0);
    return row;
}

// A missing row travels as an error of kind database with code 5000, not as an empty result. The
// look-up chains only test for success, so they treat it like any other failure.
common::RepositoryError not_found(std::string text) {
    common::RepositoryError e;
    e.kind = common::RepositoryError::Kind::database;
    e.message = std::move(text);
    e.code = 5000;
    return e;
}

// Reads the monotonic clock, so only the difference of two calls has a meaning. The value cannot
// be compared with created_at.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Keeps the first of equal values in their order of arrival: a, b, a gives a, b. The set takes a
// copy, which leaves `value` intact for the move into `out`.
template <class T>
void keep_first(std::vector<T>& out, std::unordered_set<T>& seen, T value) {
    if (seen.insert(value).second) out.push_back(std::move(value));
}

}  // namespace

// Tries the look-ups from the most specific to the widest and returns the first success. A
// database error moves on to the next step just as a missing row does. The first two calls copy
// their arguments because the later ones still need them; only the last may move them out.
boost::asio::awaitable<RepoResult<TodoListSnapshot>> TodoListRepository::load_todo_list(TodoListLookup lookup) {
    if (lookup.agent_run_id) {
        auto by_run = co_await get_last_todo_list_snapshot_by_agent_run_id_and_agent_types(
            *lookup.agent_run_id, lookup.agent_types, lookup.max_created_at);
        if (by_run) co_return std::move(*by_run);
    }
    auto by_message = co_await get_last_todo_list_snapshot_by_msg_id(lookup.msg_id, lookup.msg_ids, lookup.max_created_at);
    if (by_message) co_return std::move(*by_message);
    co_return co_await get_last_todo_list_snapshot_by_agent_types(std::move(lookup.agent_types),
                                                                  std::move(lookup.msg_ids), lookup.max_created_at);
}

// The look-ups read on one connection, so that a lookup of several statements is one blocking job.
namespace {

// Has three outcomes to keep apart: an error when the query failed, an empty optional when nothing
// matched, and the decoded row. Callers must test the outer result before the inner one.
RepoResult<std::optional<HistoryTodoListRow>> newest_on(dal::Connection& conn, const Statement& statement) {
    auto row = conn.query_first(statement);
    if (!row) return std::unexpected(common::database_error(row.error()));
    if (!*row) return std::optional<HistoryTodoListRow>{};
    return std::optional<HistoryTodoListRow>(history_row_of(**row));
}

// Finds the version whatever its deleted_at holds; the value is passed on in the snapshot for the
// caller to judge.
RepoResult<TodoListSnapshot> snapshot_by_id_on(dal::Connection& conn, std::int32_t id) {
    Statement st{"SELECT id, merged_todo_list, hash, created_at, updated_at, deleted_at FROM todo_list WHERE id = ? "
                 "LIMIT 1",
                 {static_cast<std::int64_t>(id)}};
    auto row = conn.query_first(st);
    if (!row) return std::unexpected(common::database_error(row.error()));
    if (!*row) return std::unexpected(not_found("not found todo list by id: " + std::to_string(id)));
    TodoListRow stored = todo_row_of(**row);
    TodoListSnapshot snapshot;
    snapshot.id = stored.id;
    // Text that does not parse gives an empty list here, so the snapshot still counts as found and
    // carries the stored hash.
    snapshot.todo_list = decode_merged_todo_list(std::move(stored.merged_todo_list));
    snapshot.hash = std::move(stored.hash);
    snapshot.created_at = stored.created_at;
    snapshot.updated_at = stored.updated_at;
    snapshot.deleted_at = stored.deleted_at;
    return snapshot;
}

// The snapshot the newest row of `statement` names, or `missing` when no row matches.
std::optional<RepoResult<TodoListSnapshot>> snapshot_of_newest(dal::Connection& conn, const Statement& statement) {
    // Only "no row matches" gives nullopt. A failed query, or a link whose version does not exist,
    // fills the optional with an error, so a caller that tests just the optional returns that
    // error and does not go on to its next statement.
    auto row = newest_on(conn, statement);
    if (!row) return RepoResult<TodoListSnapshot>(std::unexpected(std::move(row.error())));
    if (*row) return snapshot_by_id_on(conn, (*row)->todo_list_id);
    return std::nullopt;
}

// The message's own links win over those of the other messages, whatever their age. If msg_id has
// a link from time 100 and a message in curr_msg_ids has one from time 200, the version of the
// first is returned. The second query runs only when the first matches nothing; a failed query
// ends the look-up.
RepoResult<TodoListSnapshot> by_msg_id_on(dal::Connection& conn, const std::string& msg_id,
                                          const std::vector<std::string>& curr_msg_ids, std::int64_t max_created_at) {
    {
        std::string sql = std::string(history_columns) + " WHERE message_id = ?";
        std::vector<SqlValue> params{msg_id};
        add_candidate_condition(sql, params, max_created_at);
        sql += newest_first;
        // Times the search for the link only. The line is logged whether or not a row matched, but
        // not after a failed query, and loading the version is not included.
        const auto started = now_ms();
        auto row = newest_on(conn, Statement{std::move(sql), std::move(params)});
        if (!row) return std::unexpected(std::move(row.error()));
        CORVO_LOG_INFO("Obtain last todo list by msg id cost {}ms", now_ms() - started);
        if (*row) return snapshot_by_id_on(conn, (*row)->todo_list_id);
    }
    const auto started = now_ms();
    // An empty list matches nothing: it is not asked for.
    if (!curr_msg_ids.empty()) {
        // Picks one newest link across all the listed messages; their order in curr_msg_ids has no
        // influence.
        std::string sql = std::string(history_columns) + " WHERE message_id" + std::string(in_list);
        std::vector<SqlValue> params{json_list(curr_msg_ids)};
        add_candidate_condition(sql, params, max_created_at);
        sql += newest_first;
        auto row = newest_on(conn, Statement{std::move(sql), std::move(params)});
        if (!row) return std::unexpected(std::move(row.error()));
        CORVO_LOG_INFO("Obtain last todo list by msg ids cost {}ms", now_ms() - started);
        if (*row) return snapshot_by_id_on(conn, (*row)->todo_list_id);
    } else {
        CORVO_LOG_INFO("Obtain last todo list by msg ids cost {}ms", now_ms() - started);
    }
    return std::unexpected(
        not_found("not found history_todo_list by msg_id: " + msg_id + " and curr_msg_ids: " + ids_debug(curr_msg_ids)));
}

// Looks first for links that carry the run id themselves. If there are none, it collects the
// messages for which `history_v2` has records of that run and searches the links of those
// messages. With no agent types the name list is [] and matches nothing, so the result is the
// not-found error.
RepoResult<TodoListSnapshot> by_agent_run_on(dal::Connection& conn, const std::string& agent_run_id,
                                             const std::vector<agent_v3::AgentType>& agent_types,
                                             std::int64_t max_created_at) {
    const std::string names = json_list(wire_names(agent_types));
    {
        std::string sql = std::string(history_columns) + " WHERE agent_run_id = ? AND agent_type" + std::string(in_list);
        std::vector<SqlValue> params{agent_run_id, names};
        add_candidate_condition(sql, params, max_created_at);
        sql += newest_first;
        if (auto found = snapshot_of_newest(conn, Statement{std::move(sql), std::move(params)})) return std::move(*found);
    }
    // The agent type list comes before the run id in this statement, the reverse of the one above,
    // and the parameters follow that order.
    Statement history{"SELECT message_id FROM history_v2 WHERE agent_type" + std::string(in_list) +
                          " AND agent_run_id = ?",
                      {names, agent_run_id}};
    auto records = common::query(conn, history);
    if (!records) return std::unexpected(std::move(records.error()));
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    // Several records can belong to one message, so repeated ids are dropped before the list is
    // bound.
    for (const auto& r : *records) keep_first(ids, seen, r.get_text("message_id").value_or(""));

    if (!ids.empty()) {
        // The run id is not tested on the link here: a link with an empty or different
        // agent_run_id matches as long as its message and agent type fit.
        std::string sql = std::string(history_columns) + " WHERE message_id" + std::string(in_list) + " AND agent_type" +
                          std::string(in_list);
        std::vector<SqlValue> params{json_list(ids), names};
        add_candidate_condition(sql, params, max_created_at);
        sql += newest_first;
        if (auto found = snapshot_of_newest(conn, Statement{std::move(sql), std::move(params)})) return std::move(*found);
    }
    return std::unexpected(not_found("not found history_todo_list by agent_run_id: " + agent_run_id));
}

// The newest candidate of the messages whose history has a record of one of the agent types. The
// records are looked at only for the candidates' messages: a test of a record's agent type reads
// the record whole, its stored messages included.
RepoResult<TodoListSnapshot> by_agent_types_on(dal::Connection& conn, const std::vector<agent_v3::AgentType>& agent_types,
                                               const std::vector<std::string>& msg_ids, std::int64_t max_created_at) {
    // Both lists are needed, since an empty one could match no row. In that case the not-found
    // error is returned without a query.
    if (!agent_types.empty() && !msg_ids.empty()) {
        const std::string names = json_list(wire_names(agent_types));
        std::string sql = std::string(history_columns) + " WHERE message_id" + std::string(in_list) + " AND agent_type" +
                          std::string(in_list);
        std::vector<SqlValue> params{json_list(msg_ids), names};
        add_candidate_condition(sql, params, max_created_at);
        // The column names are qualified because both tables have message_id and agent_type.
        // EXISTS only tests for a record, so a message with several records does not repeat its
        // links as a join would.
        sql += " AND EXISTS (SELECT 1 FROM history_v2 WHERE history_v2.message_id = history_todo_list.message_id AND "
               "history_v2.agent_type" + std::string(in_list) + ")";
        // The names are bound a second time, for the placeholder in EXISTS. With a time bound the
        // order is msg_ids, names, bound, names; pushing this before the bound would shift both
        // values.
        params.emplace_back(names);
        sql += newest_first;
        if (auto found = snapshot_of_newest(conn, Statement{std::move(sql), std::move(params)})) return std::move(*found);
    }
    return std::unexpected(not_found("not found history_todo_list by agent_types: " + agent_types_debug(agent_types)));
}

}  // namespace

// The lookup must use only the connection it is handed, or its statements would fall outside the
// shared read transaction.
boost::asio::awaitable<RepoResult<TodoListSnapshot>> TodoListRepositoryImpl::read(
    std::function<RepoResult<TodoListSnapshot>(dal::Connection&)> lookup) {
    co_return co_await common::on_read_connection<TodoListSnapshot>(db_, std::move(lookup));
}

// The three look-ups in turn, as the base runs them, in one read transaction on one connection.
boost::asio::awaitable<RepoResult<TodoListSnapshot>> TodoListRepositoryImpl::load_todo_list(TodoListLookup lookup) {
    // Capturing by reference works because `lookup` lives in this coroutine's frame, which stays
    // suspended until the read has finished. The helpers are called directly, since each public
    // look-up would start a read job of its own. As in the base, any error leads to the next step
    // and the last result is returned as it is.
    co_return co_await read([&lookup](dal::Connection& conn) -> RepoResult<TodoListSnapshot> {
        if (lookup.agent_run_id) {
            auto by_run = by_agent_run_on(conn, *lookup.agent_run_id, lookup.agent_types, lookup.max_created_at);
            if (by_run) return by_run;
        }
        auto by_message = by_msg_id_on(conn, lookup.msg_id, lookup.msg_ids, lookup.max_created_at);
        if (by_message) return by_message;
        return by_agent_types_on(conn, lookup.agent_types, lookup.msg_ids, lookup.max_created_at);
    });
}

boost::asio::awaitable<RepoResult<TodoListSnapshot>> TodoListRepositoryImpl::get_todo_list_snapshot_by_id(
    std::int32_t id) {
    co_return co_await read([id](dal::Connection& conn) { return snapshot_by_id_on(conn, id); });
}

boost::asio::awaitable<RepoResult<TodoListSnapshot>> TodoListRepositoryImpl::get_last_todo_list_snapshot_by_msg_id(
    std::string msg_id, std::vector<std::string> curr_msg_ids, std::int64_t max_created_at) {
    // The parameters are held by value in the coroutine frame, so the references outlive the
    // awaited job.
    co_return co_await read([&](dal::Connection& conn) { return by_msg_id_on(conn, msg_id, curr_msg_ids, max_created_at); });
}

boost::asio::awaitable<RepoResult<TodoListSnapshot>>
TodoListRepositoryImpl::get_last_todo_list_snapshot_by_agent_run_id_and_agent_types(
    std::string agent_run_id, std::vector<agent_v3::AgentType> agent_types, std::int64_t max_created_at) {
    co_return co_await read(
        [&](dal::Connection& conn) { return by_agent_run_on(conn, agent_run_id, agent_types, max_created_at); });
}

boost::asio::awaitable<RepoResult<TodoListSnapshot>> TodoListRepositoryImpl::get_last_todo_list_snapshot_by_agent_types(
    std::vector<agent_v3::AgentType> agent_types, std::vector<std::string> msg_ids, std::int64_t max_created_at) {
    co_return co_await read(
        [&](dal::Connection& conn) { return by_agent_types_on(conn, agent_types, msg_ids, max_created_at); });
}

// Awaitable counterpart of newest_on, for single statements that need no shared connection. It
// keeps the same three outcomes.
boost::asio::awaitable<RepoResult<std::optional<HistoryTodoListRow>>> TodoListRepositoryImpl::newest(
    Statement statement) {
    auto row = co_await db_.query_first_row(std::move(statement));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    if (!*row) co_return std::optional<HistoryTodoListRow>{};
    co_return std::optional<HistoryTodoListRow>(history_row_of(**row));
}

// Each call inserts a version of its own; no row with the same hash is looked for first.
RepoResult<TodoListRow> TodoListRepositoryImpl::save_todo_list(const std::vector<TodoItem>& todos,
                                                               dal::Connection& tx) {
    TodoListRow row = encode_merged_todo_list(todos);
    auto inserted = tx.execute(Statement{"INSERT INTO todo_list (merged_todo_list, hash) VALUES (?, ?)",
                                         {row.merged_todo_list, row.hash}});
    if (!inserted) return std::unexpected(common::database_error(inserted.error()));
    // The insert leaves the id and the time columns to the database, so the row is read back to
    // return them. This must use the same connection, where the row is visible before the commit.
    auto stored = tx.query_first(Statement{
        "SELECT id, merged_todo_list, hash, created_at, updated_at, deleted_at FROM todo_list WHERE id = ?",
        {inserted->last_insert_id}});
    if (!stored) return std::unexpected(common::database_error(stored.error()));
    if (!*stored) return std::unexpected(not_found("not found todo list by id: " + std::to_string(inserted->last_insert_id)));
    return todo_row_of(**stored);
}

RepoResult<HistoryTodoListRow> TodoListRepositoryImpl::save_history_todo_list(const HistoryTodoListEntry& entry,
                                                                              dal::Connection& tx) {
    auto inserted = tx.execute(Statement{
        "INSERT INTO history_todo_list (session_id, message_id, history_v2_id, todo_list_id, agent_type, "
        "agent_run_id) VALUES (?, ?, ?, ?, ?, ?)",
        {entry.session_id, entry.message_id, entry.history_v2_id, static_cast<std::int64_t>(entry.todo_list_id),
         entry.agent_type, entry.agent_run_id}});
    if (!inserted) return std::unexpected(common::database_error(inserted.error()));
    auto stored = tx.query_first(Statement{std::string(history_columns) + " WHERE id = ?", {inserted->last_insert_id}});
    if (!stored) return std::unexpected(common::database_error(stored.error()));
    if (!*stored)
        return std::unexpected(not_found("not found history_todo_list by id: " + std::to_string(inserted->last_insert_id)));
    return history_row_of(**stored);
}

boost::asio::awaitable<RepoResult<std::optional<HistoryTodoListRow>>>
TodoListRepositoryImpl::get_last_todo_list_update_message(std::vector<std::string> msg_ids) {
    // No messages means no row, reported as success without a query.
    if (msg_ids.empty()) co_return std::optional<HistoryTodoListRow>{};
    // Unlike the candidate look-ups, this one keeps cleared links. is_last_todo_list_cleared
    // relies on that: with them filtered out it could not report a clear.
    Statement st{std::string(history_columns) + " WHERE message_id" + std::string(in_list) + std::string(newest_first),
                 {json_list(msg_ids)}};
    co_return co_await newest(std::move(st));
}

boost::asio::awaitable<RepoResult<void>> TodoListRepositoryImpl::clear_todo_list_by_msg_id(std::string msg_id) {
    std::function<RepoResult<void>(dal::Connection&)> job = [msg_id = std::move(msg_id)](dal::Connection& tx) -> RepoResult<void> {
        auto done = tx.execute(Statement{"UPDATE history_todo_list SET is_clear = 1 WHERE message_id = ?", {msg_id}});
        if (!done) return std::unexpected(common::database_error(done.error()));
        return {};
    };
    co_return co_await in_transaction(std::move(job));
}

boost::asio::awaitable<RepoResult<void>> TodoListRepositoryImpl::link_history_record(std::string msg_id,
                                                                                   std::string agent_run_id,
                                                                                   std::string history_v2_id) {
    std::function<RepoResult<void>(dal::Connection&)> job =
        [msg_id = std::move(msg_id), run = std::move(agent_run_id), id = std::move(history_v2_id)](dal::Connection& tx)
        -> RepoResult<void> {
        // The test for an empty history_v2_id keeps links that already name a record as they are,
        // so a repeated call changes nothing more. The new id is bound first because SET comes
        // before WHERE.
        auto done = tx.execute(Statement{"UPDATE history_todo_list SET history_v2_id = ? WHERE message_id = ? AND "
                                         "agent_run_id = ? AND history_v2_id = ''",
                                         {id, msg_id, run}});
        if (!done) return std::unexpected(common::database_error(done.error()));
        return {};
    };
    co_return co_await in_transaction(std::move(job));
}

boost::asio::awaitable<RepoResult<ClearedFlags>> TodoListRepositoryImpl::is_last_todo_list_cleared(
    std::string msg_id, std::vector<std::string> msg_ids) {
    // The message's own newest row first; then the newest row among the messages.
    Statement own_st{std::string(history_columns) + " WHERE message_id = ?" + std::string(newest_first), {msg_id}};
    auto own = co_await newest(std::move(own_st));
    if (!own) co_return std::unexpected(std::move(own.error()));
    if (*own) {
        // The message's own newest link decides alone. If it is not cleared, the answer is found
        // and not cleared, even when another message has a newer link that is.
        ClearedFlags flags{true, (*own)->is_clear};
        co_return flags;
    }
    auto last = co_await get_last_todo_list_update_message(std::move(msg_ids));
    if (!last) co_return std::unexpected(std::move(last.error()));
    if (*last) {
        ClearedFlags flags{true, (*last)->is_clear};
        co_return flags;
    }
    // Neither search found a link: both flags are false, which differs from a link that was found
    // and is not cleared.
    co_return ClearedFlags();
}

boost::asio::awaitable<RepoResult<void>> TodoListRepositoryImpl::in_transaction(
    std::function<RepoResult<void>(dal::Connection&)> job) {
    // The transaction helper is used here with a bool result, so the job's empty success becomes
    // true. The value itself means nothing; only success or error decides the outcome, and an
    // error is passed on unchanged.
    std::function<RepoResult<bool>(dal::Connection&)> wrapped = [job = std::move(job)](dal::Connection& tx) -> RepoResult<bool> {
        auto done = job(tx);
        if (!done) return std::unexpected(std::move(done.error()));
        return true;
    };
    auto done = co_await common::in_write_transaction<bool>(db_, std::move(wrapped));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return RepoResult<void>{};
}

}  // namespace corvo::todo_list

/*
 * Maps the records of the snapshot, snapshot_file and staging tables to SQL and back. A read
 * builds its select list from the row model and passes each row through record_of, so one faulty
 * row fails the whole read. A write turns the record into cells, pairs of column and value, which
 * the insert and update helpers bind as parameters. Long lists are cut into slices of
 * max_ids_per_statement. Each method works on the connection it is given; the import's savepoint
 * is the one transaction begun here, so other operations of several statements need the caller's
 * transaction to be atomic.
 */
#include "domain/snapshot/v1/snapshot_repository.hpp"

#include "domain/snapshot/snapshot_models.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <type_traits>

namespace corvo::snapshot {

namespace {

using common::RepoResult;
using dal::Row;
using dal::SqlValue;

// Times are stored in whole seconds, so two writes within the same second carry the same time and
// cannot be ordered by it.
std::int64_t now_seconds() { return seconds_of(util::UtcDateTime::now()); }
// The record's time as written; a record built in the process always holds a time it can write.
util::UtcDateTime time_of(std::int64_t seconds) { return time_from_seconds(seconds).value_or(util::UtcDateTime{}); }

// A column without a text value reads as "", where the row models would fail the row. It serves
// the queries that select a few columns and build no full record.
std::string text_at(const Row& r, std::string_view c) { return r.get_text(c).value_or(""); }

// The row model of each record the repositories read, and the record's conversion.
template <class Record>
struct RowModel;
// The primary template is declared but not defined, so reading a record type that has no
// specialisation here fails to compile. A new table needs its model, its conversion and a
// specialisation.
template <>
struct RowModel<Snapshot> {
    using Model = SnapshotModel;
    static RepoResult<Snapshot> convert(SnapshotModel m) { return to_snapshot(std::move(m)); }
};
template <>
struct RowModel<SnapshotFile> {
    using Model = SnapshotFileModel;
    static RepoResult<SnapshotFile> convert(SnapshotFileModel m) { return to_snapshot_file(std::move(m)); }
};
template <>
struct RowModel<Staging> {
    using Model = StagingModel;
    static RepoResult<Staging> convert(StagingModel m) { return to_staging(std::move(m)); }
};

// The one reader of a record's rows: read by its model and converted; a faulty row fails the read.
template <class Record>
RepoResult<Record> record_of(const Row& r) {
    // Called without a prefix: the column names in the result must be the bare names of the model,
    // as select_where lists them.
    auto m = read_model<typename RowModel<Record>::Model>(r);
    if (!m) return std::unexpected(common::database_error(m.error()));
    return RowModel<Record>::convert(std::move(*m));
}

std::string snapshot_id_at(const Row& r) { return text_at(r, "snapshot_id"); }

// The written columns of a snapshot row and their values; `deleted_at` only when the record has one.
std::vector<std::pair<std::string_view, SqlValue>> snapshot_cells(const Snapshot& s, std::int64_t now) {
    // `id` is not among the cells, so an insert lets the table assign it and an update leaves it
    // alone. A record without a mode is stored as "builder", and a missing time becomes `now`; a
    // time the record does hold is written as it is, which is why callers that want a fresh
    // `updated_at` set it first.
    std::vector<std::pair<std::string_view, SqlValue>> out{
        {"snapshot_id", s.snapshot_id},
        {"chat_session_id", s.chat_session_id},
        {"project_id", s.project_id},
        {"chat_message_id", s.chat_message_id},
        {"version", std::int64_t{s.version}},
        {"last_version", std::int64_t{s.last_version}},
        {"is_archived", std::int64_t{s.is_archived ? 1 : 0}},
        {"state", std::string(change_state_text(s.state))},
        {"mode", std::string(snapshot_mode_text(s.mode.value_or(SnapshotMode::builder)))},
        {"migrated", std::int64_t{s.migrated ? 1 : 0}},
        {"created_at", s.created_at ? seconds_of(*s.created_at) : now},
        {"updated_at", s.updated_at ? seconds_of(*s.updated_at) : now},
    };
    // Without this cell an insert takes the column's default and an update keeps the deletion time
    // already stored.
    if (s.deleted_at) out.emplace_back("deleted_at", seconds_of(*s.deleted_at));
    return out;
}

// The order of the cells matters here: upsert_many takes the values alone and pairs them by
// position with its own column list. A cell added, moved or removed must be changed in that list
// too, and `deleted_at` has to stay last.
std::vector<std::pair<std::string_view, SqlValue>> file_cells(const SnapshotFile& f, std::int64_t now) {
    std::vector<std::pair<std::string_view, SqlValue>> out{
        {"snapshot_id", f.snapshot_id},
        {"file_path", f.file_path},
        {"change_type", std::string(change_state_text(f.change_type))},
        {"pre_content_path", f.pre_content_path},
        {"current_content_path", f.current_content_path},
        {"new_content_path", f.new_content_path},
        {"file_action", f.file_action},
        {"created_by", f.created_by},
        {"created_at", f.created_at ? seconds_of(*f.created_at) : now},
        {"updated_at", f.updated_at ? seconds_of(*f.updated_at) : now},
        {"applied", std::int64_t{f.applied}},
        {"mode", std::string(snapshot_mode_text(f.mode.value_or(SnapshotMode::builder)))},
        {"migrated", std::int64_t{f.migrated ? 1 : 0}},
    };
    if (f.deleted_at) out.emplace_back("deleted_at", seconds_of(*f.deleted_at));
    return out;
}

// As with file_cells, StagingRepository::upsert_many relies on this order, with `deleted_at` last.
std::vector<std::pair<std::string_view, SqlValue>> staging_cells(const Staging& s, std::int64_t now) {
    std::vector<std::pair<std::string_view, SqlValue>> out{
        {"staging_id", s.staging_id},
        {"chat_session_id", s.chat_session_id},
        {"project_id", s.project_id},
        {"state", std::string(change_state_text(s.state))},
        {"file_path", s.file_path},
        {"file_action", s.file_action},
        {"current_content_path", s.current_content_path},
        {"new_content_path", s.new_content_path},
        {"created_by", s.created_by},
        {"created_at", s.created_at ? seconds_of(*s.created_at) : now},
        {"updated_at", s.updated_at ? seconds_of(*s.updated_at) : now},
    };
    if (s.deleted_at) out.emplace_back("deleted_at", seconds_of(*s.deleted_at));
    return out;
}

// One INSERT of the cells; the new row's id.
RepoResult<std::int64_t> insert_cells(dal::Connection& c, std::string_view table,
                                      std::vector<std::pair<std::string_view, SqlValue>> cells,
                                      std::string_view conflict = {}) {
    // Builds both lists side by side: the cells a and b give "(a, b) VALUES (?, ?)". Table, column
    // names and conflict clause go into the text unquoted and must be constants of the code; the
    // values are bound. At least one cell is needed for a valid statement.
    std::string names, marks;
    dal::Statement st;
    for (auto& [name, value] : cells) {
        names += (names.empty() ? "" : ", ") + std::string(name);
        marks += marks.empty() ? "?" : ", ?";
        st.params.push_back(std::move(value));
    }
    st.sql = "INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + marks + ")";
    if (!conflict.empty()) st.sql += " " + std::string(conflict);
    auto done = common::execute(c, st);
    if (!done) return std::unexpected(std::move(done.error()));
    // Meaningful for a plain insert. When a conflict clause turns the insert into an update,
    // SQLite does not set a new last rowid, so such a caller must find the row by its key.
    return done->last_insert_id;
}

SnapshotError inserted_item_missing() {
    return common::database_error(dal::SqlError::custom("Failed to find inserted item"));
}

// A converter's value, whether it can fail or not.
template <class T, class V>
RepoResult<T> as_result(V&& v) {
    // Lets rows_as and list_in take both kinds of converter: snapshot_id_at returns a plain
    // string, which gets wrapped, while record_of returns a RepoResult, which passes through with
    // its error.
    if constexpr (std::is_same_v<std::remove_cvref_t<V>, RepoResult<T>>) return std::forward<V>(v);
    else return T(std::forward<V>(v));
}

template <class T, class F>
RepoResult<std::vector<T>> rows_as(dal::Connection& c, const dal::Statement& st, F&& convert) {
    auto rows = common::query(c, st);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<T> out;
    out.reserve(rows->size());
    // The first row that fails to convert ends the call with its error; the rows converted before
    // it are dropped, so a caller gets a full list or none.
    for (const auto& r : *rows) {
        auto one = as_result<T>(convert(r));
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
    }
    return out;
}

// Converts every row the statement yields and keeps the first. A LIMIT 1 in the condition
// therefore does more than save work: without it a faulty later row would fail the lookup. No row
// is a success with an empty optional.
template <class T, class F>
RepoResult<std::optional<T>> first_as(dal::Connection& c, const dal::Statement& st, F&& convert) {
    auto rows = rows_as<T>(c, st, convert);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<T>();
    return std::optional<T>(std::move(rows->front()));
}

template <class T, class F>
RepoResult<std::vector<T>> list_in(dal::Connection& c, std::string head, std::string tail,
                                   std::vector<SqlValue> fixed, const std::vector<std::string>& ids, F&& convert) {
    // Rows of all slices are gathered in one vector. An ORDER BY in `tail` would sort within a
    // slice, not across them, so a caller that needs an order over more than one slice must sort
    // the result itself.
    std::vector<T> out;
    auto done = common::query_in_slices(
        c, head, tail, fixed, ids,
        [&](const Row& r) -> RepoResult<void> {
            auto one = as_result<T>(convert(r));
            if (!one) return std::unexpected(std::move(one.error()));
            out.push_back(std::move(*one));
            return {};
        },
        max_ids_per_statement);
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

// "SELECT" + the model's columns + " FROM" + its table + " WHERE " + `where`.
template <class Record>
std::string select_where(std::string_view where) {
    using Model = typename RowModel<Record>::Model;
    // Built once per record type, as each instantiation has its own static. `where` is appended as
    // it stands, so it may go on after the condition with ORDER BY or LIMIT: "id = ? LIMIT 1" for
    // Staging gives "SELECT id, staging_id, ... FROM staging WHERE id = ? LIMIT 1".
    static const std::string head = "SELECT " + model_columns<Model>() + " FROM " + std::string(Model::table) + " WHERE ";
    return head + std::string(where);
}

template <class Record>
RepoResult<std::vector<Record>> records_where(dal::Connection& c, std::string_view where,
                                              std::vector<SqlValue> params) {
    return rows_as<Record>(c, {select_where<Record>(where), std::move(params)}, record_of<Record>);
}

template <class Record>
RepoResult<std::optional<Record>> record_where(dal::Connection& c, std::string_view where,
                                               std::vector<SqlValue> params) {
    return first_as<Record>(c, {select_where<Record>(where), std::move(params)}, record_of<Record>);
}

// The records whose column in `where_head` ("... IN ") is one of `ids`, 99 ids to a statement.
template <class Record>
RepoResult<std::vector<Record>> records_in(dal::Connection& c, std::string_view where_head, std::vector<SqlValue> fixed,
                                           const std::vector<std::string>& ids) {
    return list_in<Record>(c, select_where<Record>(where_head), "", std::move(fixed), ids, record_of<Record>);
}

// Inserts the record's cells and reads the row back as stored.
template <class Record>
RepoResult<Record> insert_record(dal::Connection& c, std::vector<std::pair<std::string_view, SqlValue>> cells) {
    auto id = insert_cells(c, RowModel<Record>::Model::table, std::move(cells));
    if (!id) return std::unexpected(std::move(id.error()));
    // The row is read back so that the caller also gets what the cells did not hold, such as the
    // new `id` and the default of `deleted_at`. This works as long as `id` is the table's rowid,
    // since that is what the insert reports.
    auto back = record_where<Record>(c, "id = ?", {*id});
    if (!back) return std::unexpected(std::move(back.error()));
    if (!*back) return std::unexpected(inserted_item_missing());
    return std::move(**back);
}

// "UPDATE `table` SET" each cell "WHERE `where`", the cells' values bound before `params`.
RepoResult<void> update_cells(dal::Connection& c, std::string_view table,
                              std::vector<std::pair<std::string_view, SqlValue>> cells, std::string_view where,
                              std::vector<SqlValue> params) {
    dal::Statement st{"UPDATE " + std::string(table) + " SET ", {}};
    for (auto& [name, value] : cells) {
        // The comma depends on `st.params` being empty for the first cell, so the values of the
        // condition may not be added before this loop. The cells a and b with "id = ?" give "SET a
        // = ?, b = ? WHERE id = ?", bound in that order.
        st.sql += (st.params.empty() ? "" : ", ") + std::string(name) + " = ?";
        st.params.push_back(std::move(value));
    }
    st.sql += " WHERE " + std::string(where);
    std::move(params.begin(), params.end(), std::back_inserter(st.params));
    // A condition that matches no row is a success here; a caller that must know has to read the
    // row back, as StagingRepository::update does.
    auto done = common::execute(c, st);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// The rows inserted 99 to a statement, with the conflict clause.
RepoResult<void> insert_in_chunks(dal::Connection& c, std::string_view table, const std::vector<std::string_view>& names,
                                  std::vector<std::vector<SqlValue>> rows, std::string_view conflict = {}) {
    // With 250 rows and 99 to a statement the ranges are 0 to 98, 99 to 197 and 198 to 249. Chunks
    // inserted before a failing one stay in the table unless a surrounding transaction or
    // savepoint is rolled back. Each row must hold its values in the order of `names`.
    for (std::size_t start = 0; start < rows.size(); start += max_ids_per_statement) {
        std::size_t end = std::min(rows.size(), start + max_ids_per_statement);
        std::vector<std::vector<SqlValue>> chunk(std::make_move_iterator(rows.begin() + start),
                                                 std::make_move_iterator(rows.begin() + end));
        if (auto done = common::insert_rows(c, table, names, std::move(chunk), conflict); !done) return done;
    }
    return {};
}

// `head` + "(?, ...)" + `tail` for each slice of at most 99 ids; the rows changed in all.
RepoResult<std::uint64_t> execute_in(dal::Connection& c, std::string_view head, std::string_view tail,
                                     const std::vector<SqlValue>& fixed, const std::vector<std::string>& ids) {
    std::uint64_t changed = 0;
    // An empty list runs no statement and returns 0, so "IN ()" is not sent and a DELETE with no
    // ids deletes nothing.
    for (std::size_t start = 0; start < ids.size(); start += max_ids_per_statement) {
        std::size_t end = std::min(ids.size(), start + max_ids_per_statement);
        // The fixed values are bound before the ids, so their marks must all stand in `head`; a
        // mark in `tail` would be given the wrong value.
        dal::Statement st{std::string(head) + "(" + common::marks(end - start) + ")" + std::string(tail), fixed};
        for (std::size_t i = start; i < end; ++i) st.params.emplace_back(ids[i]);
        auto r = common::execute(c, st);
        if (!r) return std::unexpected(std::move(r.error()));
        changed += r->rows_affected;
    }
    return changed;
}

// Keeps the text and changes the kind of the error. Both delete_by_msg_ids methods report their
// failures this way, unlike the other methods, which hand on the error they got.
SnapshotError as_system(SnapshotError e) { return common::system_error(e.text()); }

}  // namespace

// ---- snapshot

namespace {

// The unarchived ids of the session whose version compares by `op` ("<=", ">") with that of
// `snapshot_id` (0 without that row), oldest first.
RepoResult<std::vector<std::string>> unarchived_ids_by_version(dal::Connection& c, const std::string& snapshot_id,
                                                                const std::string& project_id,
                                                                const std::string& chat_session_id,
                                                                std::string_view op) {
    // The reference row is looked up whether archived or not; the archive flag restricts the
    // result alone. With unarchived versions 1 to 5 and a reference of version 3, "<=" gives the
    // ids of 1, 2 and 3, and ">" those of 4 and 5.
    auto ref = common::query(c, {"SELECT version FROM snapshot WHERE snapshot_id = ? AND project_id = ? AND "
                                 "chat_session_id = ? LIMIT 1",
                                 {snapshot_id, project_id, chat_session_id}});
    if (!ref) return std::unexpected(std::move(ref.error()));
    // An unknown reference counts as version 0 and is no error: ">" then returns every unarchived
    // version above 0, and "<=" none of them.
    std::int64_t version = ref->empty() ? 0 : ref->front().get_int("version").value_or(0);
    // `op` becomes part of the SQL text, so it must be a constant of the calling code and not a
    // value from a request.
    return rows_as<std::string>(c,
                                {"SELECT snapshot_id FROM snapshot WHERE project_id = ? AND chat_session_id = ? AND "
                                 "is_archived = 0 AND version " + std::string(op) + " ? ORDER BY version ASC",
                                 {project_id, chat_session_id, version}},
                                snapshot_id_at);
}

}  // namespace

// Finds archived versions too, unlike the lookups by message below.
SnapshotResult<std::optional<Snapshot>> SnapshotRepository::get_by_snapshot_id(dal::Connection& c,
                                                                                const std::string& snapshot_id) const {
    return record_where<Snapshot>(c, "snapshot_id = ? LIMIT 1", {snapshot_id});
}

SnapshotResult<std::optional<Snapshot>> SnapshotRepository::get_by_session_msg_project(
    dal::Connection& c, const std::string& chat_session_id, const std::string& chat_message_id,
    const std::string& project_id) const {
    return record_where<Snapshot>(c, "chat_session_id = ? AND chat_message_id = ? AND project_id = ? AND is_archived = 0 LIMIT 1", {chat_session_id, chat_message_id, project_id});
}

// Archived versions are found as well, so a version number can be resolved after its row has been
// archived.
SnapshotResult<std::optional<Snapshot>> SnapshotRepository::get_by_version(dal::Connection& c, std::int32_t version,
                                                                            const std::string& chat_session_id,
                                                                            const std::string& project_id) const {
    return record_where<Snapshot>(c, "chat_session_id = ? AND version = ? AND project_id = ? LIMIT 1", {chat_session_id, std::int64_t{version}, project_id});
}

// Returns archived and unarchived versions alike, in no promised order.
SnapshotResult<std::vector<Snapshot>> SnapshotRepository::list_by_session_id(dal::Connection& c,
                                                                              const std::string& chat_session_id) const {
    return records_where<Snapshot>(c, "chat_session_id = ?", {chat_session_id});
}

SnapshotResult<Snapshot> SnapshotRepository::insert(dal::Connection& c, Snapshot snapshot) const {
    return insert_record<Snapshot>(c, snapshot_cells(snapshot, now_seconds()));
}

// Replaces every cell of the row, so pass a complete record, best one read before: a record
// without `created_at` would have its creation time set to now. A snapshot id without a row
// changes nothing and still succeeds.
SnapshotResult<void> SnapshotRepository::update_by_snapshot_id(dal::Connection& c, Snapshot snapshot) const {
    auto now = now_seconds();
    // Needed because snapshot_cells prefers the record's own time; without it the `updated_at`
    // read earlier would be written back unchanged.
    snapshot.updated_at = time_of(now);
    return update_cells(c, "snapshot", snapshot_cells(snapshot, now), "snapshot_id = ?", {snapshot.snapshot_id});
}

// Deletes archived versions too, and touches the snapshot rows alone.
// SnapshotFileRepository::delete_by_msg_ids finds its files through these rows, so it has to run
// first.
SnapshotResult<void> SnapshotRepository::delete_by_msg_ids(dal::Connection& c, const std::string& project_id,
                                                           const std::string& chat_session_id,
                                                           const std::vector<std::string>& chat_message_ids) const {
    auto done = execute_in(c, "DELETE FROM snapshot WHERE project_id = ? AND chat_session_id = ? AND chat_message_id IN ",
                           "", {project_id, chat_session_id}, chat_message_ids);
    if (!done) return std::unexpected(as_system(std::move(done.error())));
    return {};
}

SnapshotResult<std::vector<SnapshotRef>> SnapshotRepository::archive_other_sessions(
    dal::Connection& c, const std::string& project_id, const std::string& chat_session_id) const {
    // The rows are read before the update because afterwards they no longer match "is_archived =
    // 0". Both statements must keep the same condition, and a caller's transaction keeps a row
    // added in between from being archived without being returned.
    auto rows = rows_as<SnapshotRef>(
        c,
        {"SELECT project_id, chat_session_id, snapshot_id FROM snapshot WHERE project_id = ? AND chat_session_id <> ? "
         "AND is_archived = 0",
         {project_id, chat_session_id}},
        [](const Row& r) {
            return SnapshotRef{text_at(r, "project_id"), text_at(r, "chat_session_id"), text_at(r, "snapshot_id")};
        });
    // An error and an empty result both go straight back; the update runs when there is something
    // to archive.
    if (!rows || rows->empty()) return rows;
    auto done = common::execute(
        c, {"UPDATE snapshot SET is_archived = 1 WHERE project_id = ? AND chat_session_id <> ? AND is_archived = 0",
            {project_id, chat_session_id}});
    if (!done) return std::unexpected(std::move(done.error()));
    return rows;
}

// Rows already archived do not match, so repeating the call is harmless, and ids of another
// session or project are passed over.
SnapshotResult<void> SnapshotRepository::archive_by_snapshot_ids(dal::Connection& c, const std::string& chat_session_id,
                                                                 const std::string& project_id,
                                                                 const std::vector<std::string>& snapshot_ids) const {
    auto done = execute_in(c,
                           "UPDATE snapshot SET is_archived = 1 WHERE chat_session_id = ? AND project_id = ? AND "
                           "is_archived = 0 AND snapshot_id IN ",
                           "", {chat_session_id, project_id}, snapshot_ids);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// "Last" means the highest version number, not the latest time. get_last_by_session_id differs in
// that it also considers archived versions, so the two can return different rows.
SnapshotResult<std::optional<Snapshot>> SnapshotRepository::get_last_unarchived_by_session_id(
    dal::Connection& c, const std::string& chat_session_id) const {
    return record_where<Snapshot>(c, "chat_session_id = ? AND is_archived = 0 ORDER BY version DESC LIMIT 1", {chat_session_id});
}

SnapshotResult<std::optional<Snapshot>> SnapshotRepository::get_last_by_session_id(
    dal::Connection& c, const std::string& chat_session_id) const {
    return record_where<Snapshot>(c, "chat_session_id = ? ORDER BY version DESC LIMIT 1", {chat_session_id});
}

SnapshotResult<std::vector<Snapshot>> SnapshotRepository::list_from_snapshot(dal::Connection& c,
                                                                             const std::string& chat_session_id,
                                                                             const std::string& snapshot_id) const {
    // The reference must exist in the session, though it may be archived itself. An unknown one is
    // a not-found error here, where list_snapshot_ids_up_to and list_snapshot_ids_after would fall
    // back to version 0.
    auto ref = record_where<Snapshot>(c, "chat_session_id = ? AND snapshot_id = ? LIMIT 1", {chat_session_id, snapshot_id});
    if (!ref) return std::unexpected(std::move(ref.error()));
    if (!*ref) return std::unexpected(common::not_found_error("snapshot", snapshot_id));
    // The reference is included when it is unarchived: from version 3 of 1 to 5 the result holds
    // 3, 4 and 5. No order is asked for, so a caller that needs one must sort by version.
    return records_where<Snapshot>(c, "chat_session_id = ? AND is_archived = 0 AND version >= ?", {chat_session_id, std::int64_t{(*ref)->version}});
}

// Archived versions are included, and a message without a version simply adds nothing to the
// result.
SnapshotResult<std::vector<Snapshot>> SnapshotRepository::list_by_msg_ids(dal::Connection& c,
                                                                          const std::vector<std::string>& chat_message_ids,
                                                                          const std::string& project_id,
                                                                          const std::string& chat_session_id) const {
    return records_in<Snapshot>(c, "project_id = ? AND chat_session_id = ? AND chat_message_id IN ", {project_id, chat_session_id}, chat_message_ids);
}

// Includes `snapshot_id` itself as long as it is unarchived, and lists the oldest version first.
SnapshotResult<std::vector<std::string>> SnapshotRepository::list_snapshot_ids_up_to(
    dal::Connection& c, const std::string& snapshot_id, const std::string& project_id,
    const std::string& chat_session_id) const {
    return unarchived_ids_by_version(c, snapshot_id, project_id, chat_session_id, "<=");
}

SnapshotResult<std::optional<Snapshot>> SnapshotRepository::get_by_id(dal::Connection& c, std::int32_t id) const {
    return record_where<Snapshot>(c, "id = ? LIMIT 1", {std::int64_t{id}});
}

// The same lookup as get_by_session_msg_project, but across projects.
SnapshotResult<std::optional<Snapshot>> SnapshotRepository::get_by_session_msg_id(
    dal::Connection& c, const std::string& chat_session_id, const std::string& chat_message_id) const {
    return record_where<Snapshot>(c, "chat_session_id = ? AND chat_message_id = ? AND is_archived = 0 LIMIT 1", {chat_session_id, chat_message_id});
}

// Unlike list_snapshot_ids_up_to, this one sets no order and does not look at the project.
SnapshotResult<std::vector<std::string>> SnapshotRepository::list_snapshot_ids_by_session_id(
    dal::Connection& c, const std::string& chat_session_id) const {
    return rows_as<std::string>(
        c, {"SELECT snapshot_id FROM snapshot WHERE chat_session_id = ? AND is_archived = 0", {chat_session_id}},
        snapshot_id_at);
}

namespace {
// Used for queries that select just these three columns, which is too little for record_of and the
// full model.
SnapshotRef ref_of(const Row& r) {
    return {text_at(r, "project_id"), text_at(r, "chat_session_id"), text_at(r, "snapshot_id")};
}
}  // namespace

// Ids without a row are left out, so the result may be shorter than the list given and should not
// be matched to it by position.
SnapshotResult<std::vector<SnapshotRef>> SnapshotRepository::list_refs_by_snapshot_ids(
    dal::Connection& c, const std::vector<std::string>& snapshot_ids) const {
    return list_in<SnapshotRef>(c, "SELECT project_id, chat_session_id, snapshot_id FROM snapshot WHERE snapshot_id IN ",
                                "", {}, snapshot_ids, ref_of);
}

// Keeps the `keep` newest unarchived versions of the session and archives the older ones,
// returning their refs. With versions 1 to 5 and `keep` 3 the first query yields 5, 4, 3, the
// lowest kept is 3, and versions 1 and 2 are archived.
SnapshotResult<std::vector<SnapshotRef>> SnapshotRepository::archive_old_versions(dal::Connection& c,
                                                                                  const std::string& chat_session_id,
                                                                                  std::int32_t keep) const {
    // Zero or less archives nothing. The test is also needed for the query, since SQLite takes a
    // negative LIMIT as no limit.
    if (keep <= 0) return std::vector<SnapshotRef>();
    auto newest = common::query(c, {"SELECT version FROM snapshot WHERE chat_session_id = ? AND is_archived = 0 ORDER BY "
                                    "version DESC LIMIT ?",
                                    {chat_session_id, std::int64_t{keep}}});
    if (!newest) return std::unexpected(std::move(newest.error()));
    if (newest->empty()) return std::vector<SnapshotRef>();
    // The order is descending, so the last row is the oldest version to keep. With fewer than
    // `keep` versions it is the oldest of all, and "version < ?" then matches nothing. Gaps do no
    // harm, because the border is a stored version and not a computed one: 2, 5, 9 with `keep` 2
    // gives 5.
    std::int64_t lowest = newest->back().get_int("version").value_or(0);
    // Read before the update for the same reason as in archive_other_sessions: once archived, the
    // rows would no longer match.
    auto refs = rows_as<SnapshotRef>(c,
                                     {"SELECT project_id, chat_session_id, snapshot_id FROM snapshot WHERE "
                                      "chat_session_id = ? AND is_archived = 0 AND version < ?",
                                      {chat_session_id, lowest}},
                                     ref_of);
    if (!refs || refs->empty()) return refs;
    auto done = common::execute(
        c, {"UPDATE snapshot SET is_archived = 1 WHERE chat_session_id = ? AND is_archived = 0 AND version < ?",
            {chat_session_id, lowest}});
    if (!done) return std::unexpected(std::move(done.error()));
    return refs;
}

// Leaves out `snapshot_id` itself; together with list_snapshot_ids_up_to it splits the unarchived
// chain in two without overlap.
SnapshotResult<std::vector<std::string>> SnapshotRepository::list_snapshot_ids_after(
    dal::Connection& c, const std::string& snapshot_id, const std::string& project_id,
    const std::string& chat_session_id) const {
    return unarchived_ids_by_version(c, snapshot_id, project_id, chat_session_id, ">");
}

// ---- snapshot_file

SnapshotResult<SnapshotFile> SnapshotFileRepository::insert(dal::Connection& c, const SnapshotFile& file) const {
    // For a file that may already be recorded use upsert: its conflict clause requires a unique
    // index on file path and snapshot id, so a plain insert of an existing pair fails.
    return insert_record<SnapshotFile>(c, file_cells(file, now_seconds()));
}

// On a conflict the three content paths and `updated_at` are replaced; the stored change type,
// action, creator, `applied`, mode and creation time stay. The returned record shows the row as
// stored, so it can differ from `file` in those fields.
SnapshotResult<SnapshotFile> SnapshotFileRepository::upsert(dal::Connection& c, const SnapshotFile& file) const {
    auto now = now_seconds();
    SnapshotFile stamped = file;
    // file_cells would otherwise write the time the record came with, and the conflict clause
    // would copy that old time into the row.
    stamped.updated_at = time_of(now);
    auto id = insert_cells(c, "snapshot_file", file_cells(stamped, now),
                           "ON CONFLICT (file_path, snapshot_id) DO UPDATE SET pre_content_path = "
                           "excluded.pre_content_path, new_content_path = excluded.new_content_path, "
                           "current_content_path = excluded.current_content_path, updated_at = excluded.updated_at");
    if (!id) return std::unexpected(std::move(id.error()));
    // Found by its key and not by the id from insert_cells, which does not name the row when the
    // conflict clause updated an existing one.
    auto back = get_by_file_path(c, file.file_path, file.snapshot_id);
    if (!back) return std::unexpected(std::move(back.error()));
    if (!*back) return std::unexpected(inserted_item_missing());
    return std::move(**back);
}

// Slices the list itself because execute_in takes texts and these ids are numbers. Ids without a
// row are ignored, and slices done before a failure are not undone here.
SnapshotResult<void> SnapshotFileRepository::delete_by_ids(dal::Connection& c, const std::vector<std::int32_t>& ids) const {
    for (std::size_t start = 0; start < ids.size(); start += max_ids_per_statement) {
        std::size_t end = std::min(ids.size(), start + max_ids_per_statement);
        dal::Statement st{"DELETE FROM snapshot_file WHERE id IN (" + common::marks(end - start) + ")", {}};
        for (std::size_t i = start; i < end; ++i) st.params.emplace_back(std::int64_t{ids[i]});
        if (auto done = common::execute(c, st); !done) return std::unexpected(std::move(done.error()));
    }
    return {};
}

// Paths the version does not hold are missing from the result without an error.
SnapshotResult<std::vector<SnapshotFile>> SnapshotFileRepository::list_by_snapshot_id_and_file_paths(
    dal::Connection& c, const std::string& snapshot_id, const std::vector<std::string>& file_paths) const {
    return records_in<SnapshotFile>(c, "snapshot_id = ? AND file_path IN ", {snapshot_id}, file_paths);
}

SnapshotResult<std::optional<SnapshotFile>> SnapshotFileRepository::get_by_file_path(
    dal::Connection& c, const std::string& file_path, const std::string& snapshot_id) const {
    return record_where<SnapshotFile>(c, "file_path = ? AND snapshot_id = ? LIMIT 1", {file_path, snapshot_id});
}

SnapshotResult<std::vector<SnapshotFile>> SnapshotFileRepository::list_by_snapshot_id(
    dal::Connection& c, const std::string& snapshot_id) const {
    return records_where<SnapshotFile>(c, "snapshot_id = ?", {snapshot_id});
}

// Does not stamp the time as the upserts do: a record that holds an `updated_at` has that one
// written, and the current time is used when it has none. A pair without a row changes nothing and
// still succeeds.
SnapshotResult<void> SnapshotFileRepository::update_by_file_path(dal::Connection& c, const SnapshotFile& file) const {
    return update_cells(c, "snapshot_file", file_cells(file, now_seconds()), "snapshot_id = ? AND file_path = ?",
                        {file.snapshot_id, file.file_path});
}

// On a conflict this replaces more than upsert does, namely change type, creator and `applied` as
// well, but it leaves `pre_content_path` alone, so the content path first recorded for the file's
// earlier state survives later changes. All rows of the call share one `updated_at`.
SnapshotResult<void> SnapshotFileRepository::upsert_many(dal::Connection& c, const std::vector<SnapshotFile>& files) const {
    if (files.empty()) return {};
    auto now = now_seconds();
    bool any_action = std::any_of(files.begin(), files.end(), [](const auto& f) { return !f.file_action.empty(); });
    // The columns are listed in the order in which file_cells returns its cells, with `deleted_at`
    // at the end: 14 names for 14 values. A mismatch would put values into the wrong columns, as
    // the names of the cells are dropped below.
    static constexpr std::string_view columns[] = {"snapshot_id", "file_path", "change_type", "pre_content_path",
                                                   "current_content_path", "new_content_path", "file_action",
                                                   "created_by", "created_at", "updated_at", "applied", "mode",
                                                   "migrated", "deleted_at"};
    std::string conflict =
        "ON CONFLICT (snapshot_id, file_path) DO UPDATE SET new_content_path = excluded.new_content_path, "
        "current_content_path = excluded.current_content_path, updated_at = excluded.updated_at, change_type = "
        "excluded.change_type, created_by = excluded.created_by, applied = excluded.applied";
    // One clause serves the whole batch: stored actions are replaced when at least one file brings
    // an action, and kept when none does.
    if (any_action) conflict += ", file_action = excluded.file_action";
    std::vector<std::vector<SqlValue>> rows;
    rows.reserve(files.size());
    for (const auto& f : files) {
        SnapshotFile stamped = f;
        stamped.updated_at = time_of(now);
        auto cells = file_cells(stamped, now);
        // Every row of a multi-row insert needs the same number of values, so the cell that
        // file_cells leaves out is added here as 0.
        if (!f.deleted_at) cells.emplace_back("deleted_at", std::int64_t{0});
        std::vector<SqlValue> row;
        for (auto& cell : cells) row.push_back(std::move(cell.second));
        rows.push_back(std::move(row));
    }
    return insert_in_chunks(c, "snapshot_file", {std::begin(columns), std::end(columns)}, std::move(rows), conflict);
}

SnapshotResult<std::uint64_t> SnapshotFileRepository::delete_by_file_path(dal::Connection& c,
                                                                          const std::string& file_path,
                                                                          const std::string& snapshot_id) const {
    auto done = common::execute(c, {"DELETE FROM snapshot_file WHERE file_path = ? AND snapshot_id = ?",
                                    {file_path, snapshot_id}});
    if (!done) return std::unexpected(std::move(done.error()));
    // Deleting a file that is not recorded is no failure: it is logged, and the caller can tell
    // from the count 0.
    if (done->rows_affected == 0)
        CORVO_LOG_INFO("SnapshotFile not found: file_path={}, snapshot_id={}", file_path, snapshot_id);
    return done->rows_affected;
}

// Returns the sum over all slices. An empty list deletes nothing.
SnapshotResult<std::uint64_t> SnapshotFileRepository::delete_by_snapshot_ids(
    dal::Connection& c, const std::vector<std::string>& snapshot_ids) const {
    return execute_in(c, "DELETE FROM snapshot_file WHERE snapshot_id IN ", "", {}, snapshot_ids);
}

SnapshotResult<void> SnapshotFileRepository::delete_by_msg_ids(dal::Connection& c, const std::string& project_id,
                                                               const std::string& chat_session_id,
                                                               const std::vector<std::string>& message_ids) const {
    // The file rows do not hold a message id, so the way to them leads through the snapshot table.
    // Call this before SnapshotRepository::delete_by_msg_ids: once the snapshot rows are gone the
    // list is empty and the files would stay behind.
    auto ids = list_in<std::string>(
        c, "SELECT snapshot_id FROM snapshot WHERE project_id = ? AND chat_session_id = ? AND chat_message_id IN ", "",
        {project_id, chat_session_id}, message_ids, snapshot_id_at);
    if (!ids) return std::unexpected(as_system(std::move(ids.error())));
    auto done = delete_by_snapshot_ids(c, *ids);
    if (!done) return std::unexpected(as_system(std::move(done.error())));
    return {};
}

SnapshotResult<std::optional<SnapshotFile>> SnapshotFileRepository::get_first_by_file_path(
    dal::Connection& c, const std::string& file_path, const std::vector<std::string>& snapshot_ids) const {
    auto rows = records_in<SnapshotFile>(c, "file_path = ? AND snapshot_id IN ", {file_path}, snapshot_ids);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<SnapshotFile>();
    // Takes the lowest id over all slices, which no ORDER BY of a single statement could do. The
    // order of `snapshot_ids` has no influence on which row is chosen.
    auto first = std::min_element(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return std::optional<SnapshotFile>(std::move(*first));
}

SnapshotResult<std::vector<SnapshotFile>> SnapshotFileRepository::list_non_bulk_by_snapshot_id(
    dal::Connection& c, const std::string& snapshot_id) const {
    // Leaves out files settled by an accept-all or reject-all. The texts must match those of
    // change_state_text. A row with any other state text, which a plain read turns into pending,
    // is not found here because SQL compares the stored text.
    return records_where<SnapshotFile>(c, "snapshot_id = ? AND change_type IN ('pending', 'accepted', 'rejected')", {snapshot_id});
}

SnapshotResult<std::vector<SnapshotFile>> SnapshotFileRepository::list_by_snapshot_ids(
    dal::Connection& c, const std::vector<std::string>& snapshot_ids) const {
    return records_in<SnapshotFile>(c, "snapshot_id IN ", {}, snapshot_ids);
}

// ---- import of a legacy database

namespace {

// A savepoint on the target connection: released by `commit`, rolled back otherwise.
class ImportTransaction {
public:
    // A savepoint also works inside a transaction that is already open on the connection, where
    // BEGIN would fail; outside of one, SQLite starts a transaction with it.
    static RepoResult<ImportTransaction> begin(dal::Connection& c) {
        if (auto r = common::execute(c, {"SAVEPOINT legacy_import", {}}); !r) return std::unexpected(std::move(r.error()));
        return ImportTransaction(c);
    }
    // The source is marked closed, since otherwise its destructor would roll back the savepoint
    // that now belongs to the new object. This happens on every `begin`, which moves the object
    // into its result.
    ImportTransaction(ImportTransaction&& o) noexcept : c_(o.c_), open_(o.open_) { o.open_ = false; }
    ImportTransaction& operator=(ImportTransaction&&) = delete;
    ~ImportTransaction() {
        // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so RELEASE must
        // follow to remove it. A destructor has no way to report an error, so the result is
        // dropped.
        if (open_) (void)c_.exec("ROLLBACK TO legacy_import; RELEASE legacy_import");
    }
    RepoResult<void> commit() {
        // If the release fails, `open_` stays true and the destructor still rolls back.
        if (auto r = common::execute(c_, {"RELEASE legacy_import", {}}); !r) return std::unexpected(std::move(r.error()));
        open_ = false;
        return {};
    }

private:
    explicit ImportTransaction(dal::Connection& c) : c_(c) {}
    // Not owned: the connection must outlive the transaction object.
    dal::Connection& c_;
    bool open_ = true;
};

// The snapshot ids of `ids` that have a row in `table` of `c`.
RepoResult<std::set<std::string>> present_ids(dal::Connection& c, std::string_view table,
                                              const std::vector<std::string>& ids) {
    // Several rows with the same id, as in snapshot_file, collapse into one entry of the set.
    std::set<std::string> out;
    auto done = common::query_in_slices(
        c, "SELECT snapshot_id FROM " + std::string(table) + " WHERE snapshot_id IN ", "", {}, ids,
        [&](const Row& r) -> RepoResult<void> {
            out.insert(text_at(r, "snapshot_id"));
            return {};
        },
        max_ids_per_statement);
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

// The legacy rows as stored (NULLs included), `mode` "chat" and `migrated` set; the columns written.
struct CopiedRows {
    std::vector<std::string_view> columns;
    std::vector<std::vector<SqlValue>> rows;
    // One id per copied row, so a snapshot with three files appears three times; copy_into removes
    // the repeats before marking.
    std::vector<std::string> snapshot_ids;
};

// Skipping goes by snapshot id, not by row: if the target already holds one file of a snapshot,
// all legacy files of that snapshot are left out. Values are copied without going through the row
// models, so NULLs and unknown state texts arrive unchanged.
CopiedRows copy_rows(const std::vector<Row>& legacy, const std::vector<std::string_view>& copied,
                     const std::set<std::string>& skip) {
    CopiedRows out;
    out.columns = copied;
    out.columns.push_back("mode");
    out.columns.push_back("migrated");
    for (const auto& r : legacy) {
        std::string id = text_at(r, "snapshot_id");
        if (skip.contains(id)) continue;
        std::vector<SqlValue> row;
        row.reserve(out.columns.size());
        for (auto column : copied) {
            // A column missing from the row is written as NULL, which keeps the number of values
            // equal to the number of columns.
            const SqlValue* v = r.get(column);
            row.push_back(v ? *v : SqlValue{});
        }
        // These two values belong to the columns appended last above, in the same order.
        row.emplace_back(std::string("chat"));
        row.emplace_back(std::int64_t{1});
        out.rows.push_back(std::move(row));
        out.snapshot_ids.push_back(std::move(id));
    }
    return out;
}

// Inserts the rows, 99 to a statement, all or none; then marks the legacy rows of their ids.
RepoResult<void> copy_into(dal::Connection& legacy, dal::Connection& target, std::string_view table,
                           CopiedRows copied) {
    {
        // The target is released before the legacy rows are marked. If marking fails, a later run
        // finds the ids in the target and does not copy them twice; in the opposite order, a
        // failed copy would leave rows marked that were not copied. The block ends the savepoint,
        // by release or rollback, before the legacy side is touched.
        auto tx = ImportTransaction::begin(target);
        if (!tx) return std::unexpected(std::move(tx.error()));
        if (auto done = insert_in_chunks(target, table, copied.columns, std::move(copied.rows)); !done) return done;
        if (auto done = tx->commit(); !done) return done;
    }
    // std::unique removes neighbours only, so the ids are sorted first. Without this the same
    // update could be repeated in several slices for a snapshot with many files.
    std::sort(copied.snapshot_ids.begin(), copied.snapshot_ids.end());
    copied.snapshot_ids.erase(std::unique(copied.snapshot_ids.begin(), copied.snapshot_ids.end()),
                              copied.snapshot_ids.end());
    auto marked = execute_in(legacy, "UPDATE " + std::string(table) + " SET migrated = 1 WHERE snapshot_id IN ", "",
                             {}, copied.snapshot_ids);
    if (!marked) return std::unexpected(std::move(marked.error()));
    return {};
}

}  // namespace

// Copies the snapshots not yet marked in the legacy database: read them, drop those whose id the
// target already has, insert the rest under one savepoint, then mark them. Because of the first
// two steps the call can be repeated.
SnapshotResult<void> SnapshotRepository::import_legacy_snapshots(dal::Connection& legacy, dal::Connection& target) const {
    // `mode` and `migrated` are missing from this list because copy_rows adds both itself; naming
    // them here would list the columns twice in the insert.
    static const std::vector<std::string_view> copied = {
        "snapshot_id", "chat_session_id", "project_id", "chat_message_id", "state",      "version",
        "is_archived", "last_version",    "created_at", "updated_at",      "deleted_at"};
    std::string select = "SELECT ";
    for (std::size_t i = 0; i < copied.size(); ++i) select += (i ? ", " : "") + std::string(copied[i]);
    // COALESCE makes a NULL in `migrated` count as not yet imported; a plain "migrated = 0" would
    // pass such rows over.
    auto rows = common::query(legacy, {select + " FROM snapshot WHERE COALESCE(migrated, 0) = 0", {}});
    if (!rows) return std::unexpected(std::move(rows.error()));
    CORVO_LOG_INFO("[Snapshot] Original Snapshot Count: {}", rows->size());
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (const auto& r : *rows) ids.push_back(text_at(r, "snapshot_id"));
    auto present = present_ids(target, "snapshot", ids);
    if (!present) return std::unexpected(std::move(present.error()));
    auto rows_to_copy = copy_rows(*rows, copied, *present);
    CORVO_LOG_INFO("[Snapshot] Snapshot Importing Count: {}", rows_to_copy.rows.size());
    // With nothing left to copy, neither database is written.
    if (rows_to_copy.rows.empty()) return {};
    return copy_into(legacy, target, "snapshot", std::move(rows_to_copy));
}

SnapshotResult<void> SnapshotFileRepository::import_legacy_snapshot_files(dal::Connection& legacy,
                                                                          dal::Connection& target) const {
    static const std::vector<std::string_view> copied = {
        "snapshot_id", "file_path",  "change_type", "pre_content_path", "current_content_path", "new_content_path",
        "file_action", "created_by", "created_at",  "updated_at",       "deleted_at",           "applied"};
    std::string select = "SELECT ";
    for (std::size_t i = 0; i < copied.size(); ++i) select += (i ? ", " : "") + std::string(copied[i]);
    // All file rows are read, whatever their `migrated` mark, so it is the presence of the
    // snapshot id in the target that decides what is copied.
    auto rows = common::query(legacy, {select + " FROM snapshot_file", {}});
    if (!rows) return std::unexpected(std::move(rows.error()));
    CORVO_LOG_INFO("[Snapshot] Original Snapshotfile Count: {}", rows->size());
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(text_at(r, "snapshot_id"));
    // Each snapshot id is looked up once, however many files it has: 300 rows of 10 snapshots need
    // one statement and not four.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto present = present_ids(target, "snapshot_file", ids);
    if (!present) return std::unexpected(std::move(present.error()));
    auto rows_to_copy = copy_rows(*rows, copied, *present);
    CORVO_LOG_INFO("[Snapshot] SnapshotFile Importing Count: {}", rows_to_copy.rows.size());
    if (rows_to_copy.rows.empty()) return {};
    return copy_into(legacy, target, "snapshot_file", std::move(rows_to_copy));
}

// ---- staging

SnapshotResult<std::optional<Staging>> StagingRepository::get_by_id(dal::Connection& c, std::int32_t id) const {
    return record_where<Staging>(c, "id = ? LIMIT 1", {std::int64_t{id}});
}

SnapshotResult<std::optional<Staging>> StagingRepository::get_by_staging_id(dal::Connection& c,
                                                                            const std::string& staging_id) const {
    return record_where<Staging>(c, "staging_id = ? LIMIT 1", {staging_id});
}

SnapshotResult<std::vector<Staging>> StagingRepository::list_by_session(dal::Connection& c,
                                                                        const std::string& chat_session_id,
                                                                        const std::string& project_id) const {
    return records_where<Staging>(c, "chat_session_id = ? AND project_id = ?", {chat_session_id, project_id});
}

// The project is not part of this lookup, although it is part of the key that upsert_many uses, so
// call it where session and path are enough to name one row.
SnapshotResult<std::optional<Staging>> StagingRepository::get_by_file_path(dal::Connection& c,
                                                                           const std::string& chat_session_id,
                                                                           const std::string& file_path) const {
    return record_where<Staging>(c, "chat_session_id = ? AND file_path = ? LIMIT 1", {chat_session_id, file_path});
}

// Returns the row as stored, with its new `id`. For a change that may already be staged use
// upsert_many, whose conflict clause requires session, path and project to be unique together.
SnapshotResult<Staging> StagingRepository::insert(dal::Connection& c, const Staging& staging) const {
    return insert_record<Staging>(c, staging_cells(staging, now_seconds()));
}

SnapshotResult<Staging> StagingRepository::update(dal::Connection& c, const Staging& staging) const {
    // The row is found by session, path and project, so the record's `staging_id` is written like
    // any other cell and not used to find it. An `updated_at` the record holds is kept; the
    // current time is used when it has none.
    auto done = update_cells(c, "staging", staging_cells(staging, now_seconds()),
                             "chat_session_id = ? AND file_path = ? AND project_id = ?",
                             {staging.chat_session_id, staging.file_path, staging.project_id});
    if (!done) return std::unexpected(std::move(done.error()));
    auto back = record_where<Staging>(c, "chat_session_id = ? AND file_path = ? AND project_id = ? LIMIT 1", {staging.chat_session_id, staging.file_path, staging.project_id});
    if (!back) return std::unexpected(std::move(back.error()));
    // update_cells does not tell when no row matched, so a missing row shows up here, as a
    // not-found error naming the file path.
    if (!*back) return std::unexpected(common::not_found_error("staging", staging.file_path));
    return std::move(**back);
}

// Returns 0 for an unknown id, which is not an error.
SnapshotResult<std::uint64_t> StagingRepository::delete_by_id(dal::Connection& c, std::int32_t id) const {
    auto done = common::execute(c, {"DELETE FROM staging WHERE id = ?", {std::int64_t{id}}});
    if (!done) return std::unexpected(std::move(done.error()));
    return done->rows_affected;
}

SnapshotResult<std::vector<Staging>> StagingRepository::list_non_bulk_by_session(dal::Connection& c,
                                                                                 const std::string& chat_session_id,
                                                                                 const std::string& project_id) const {
    // The same three states as in list_non_bulk_by_snapshot_id: changes settled by an accept-all
    // or reject-all are left out.
    return records_where<Staging>(c, "chat_session_id = ? AND project_id = ? AND state IN ('pending', "
                                            "'accepted', 'rejected')", {chat_session_id, project_id});
}

// For a change already staged for the same session, path and project, the row keeps its
// `staging_id`, `created_at` and `deleted_at` and takes the rest from the new record. The stored
// id can therefore differ from the one passed in, so read it back before relying on it.
SnapshotResult<void> StagingRepository::upsert_many(dal::Connection& c, const std::vector<Staging>& stagings) const {
    if (stagings.empty()) return {};
    auto now = now_seconds();
    // In the order of staging_cells, with `deleted_at` last: 12 names for 12 values, paired by
    // position.
    static constexpr std::string_view columns[] = {"staging_id", "chat_session_id", "project_id", "state",
                                                   "file_path", "file_action", "current_content_path",
                                                   "new_content_path", "created_by", "created_at", "updated_at",
                                                   "deleted_at"};
    std::vector<std::vector<SqlValue>> rows;
    for (const auto& s : stagings) {
        Staging stamped = s;
        // Stamped on a copy, because staging_cells would otherwise write the record's older time.
        stamped.updated_at = time_of(now);
        auto cells = staging_cells(stamped, now);
        // Keeps all rows of the insert equally long, as in SnapshotFileRepository::upsert_many.
        if (!s.deleted_at) cells.emplace_back("deleted_at", std::int64_t{0});
        std::vector<SqlValue> row;
        for (auto& cell : cells) row.push_back(std::move(cell.second));
        rows.push_back(std::move(row));
    }
    std::vector<std::string_view> names(std::begin(columns), std::end(columns));
    const std::string conflict =
        "ON CONFLICT (chat_session_id, file_path, project_id) DO UPDATE SET state = excluded.state, new_content_path = "
        "excluded.new_content_path, current_content_path = excluded.current_content_path, updated_at = "
        "excluded.updated_at, file_action = excluded.file_action, created_by = excluded.created_by";
    // More than 99 stagings take several statements, so the call as a whole is atomic only inside
    // a transaction of the caller.
    return insert_in_chunks(c, "staging", names, std::move(rows), conflict);
}

}  // namespace corvo::snapshot

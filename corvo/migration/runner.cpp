/*
 * Brings a database to a given migration list and records how to undo each step, so that a build
 * lacking some of those migrations can remove them later. run_migrations reads the version table,
 * drops retired records, rolls back unknown versions newest first, then applies the missing ones.
 * An applied migration leaves a version row and a store row with its up and down texts; rollback
 * runs the stored down text. Transaction ties a step to its records, so both are kept or undone
 * together.
 */
#include "migration/backup.hpp"
#include "migration/migration.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace corvo::migration {

namespace {

// Run by apply_one inside its transaction and not at start-up, so readers have to check that the
// table exists.
constexpr std::string_view store_create_sql =
    "\n        CREATE TABLE IF NOT EXISTS migration_sql_store (\n"
    "            version TEXT PRIMARY KEY,\n"
    "            up_sql TEXT NOT NULL,\n"
    "            down_sql TEXT NOT NULL\n"
    "        )\n        ";

constexpr std::string_view version_table_create_sql =
    "CREATE TABLE IF NOT EXISTS \"seaql_migrations\" ( \"version\" varchar NOT NULL PRIMARY KEY, "
    "\"applied_at\" bigint NOT NULL )";

// One row of the version table. applied_at, which apply_one writes in microseconds, decides the
// order of rollback.
struct AppliedVersion {
    std::string version;
    std::int64_t applied_at = 0;
};

// A transaction on the connection that rolls back unless committed. Inside a transaction already
// open it is a savepoint: committing releases it into the open transaction, and an abandoned one
// undoes only its own work.
class Transaction {
public:
    static SqlResult<Transaction> begin(dal::Connection& conn) {
        // Autocommit is off while a transaction is open. run_migrations relies on this: its own
        // begin opens the transaction, and those in apply_one then become savepoints.
        const bool nested = conn.raw() && !sqlite3_get_autocommit(conn.raw());
        // IMMEDIATE takes the write lock now, so a competing writer shows up here and not halfway
        // through a step.
        if (auto r = conn.exec(nested ? "SAVEPOINT migration_step" : "BEGIN IMMEDIATE"); !r)
            return std::unexpected(std::move(r.error()));
        return Transaction(conn, nested);
    }
    // begin returns by value; the moved-from object must not roll back in its destructor.
    Transaction(Transaction&& o) noexcept : conn_(o.conn_), nested_(o.nested_), open_(o.open_) { o.open_ = false; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() {
        // Some errors, such as a full disk, can make SQLite roll back the whole transaction
        // itself. Autocommit is then on again and another ROLLBACK would only fail.
        if (!open_ || !conn_.raw() || sqlite3_get_autocommit(conn_.raw())) return;
        // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE must follow. Where
        // savepoints of this name are nested, SQLite picks the innermost.
        if (nested_) (void)conn_.exec("ROLLBACK TO migration_step; RELEASE migration_step");
        else (void)conn_.exec("ROLLBACK");
    }
    SqlResult<void> commit() {
        auto r = conn_.exec(nested_ ? "RELEASE migration_step" : "COMMIT");
        // After a failed commit open_ stays set, so the destructor still rolls back.
        if (r) open_ = false;
        return r;
    }

private:
    Transaction(dal::Connection& conn, bool nested) : conn_(conn), nested_(nested), open_(true) {}
    dal::Connection& conn_;
    bool nested_;
    bool open_;
};

// After a failed migration: commits the ones applied before it, unless the failure already ended
// the transaction.
void keep_applied(dal::Connection& conn, Transaction& all) {
    if (!conn.raw() || sqlite3_get_autocommit(conn.raw())) return;
    // A failure here is only logged, because the caller returns the error of the migration itself.
    if (auto kept = all.commit(); !kept)
        CORVO_LOG_WARN("[migration] the migrations applied before the failure were not kept: {}", readable(kept.error()));
}

std::int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string list_text(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"' + names[i] + '"';
    }
    return out + "]";
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

SqlResult<std::vector<AppliedVersion>> list_applied(dal::Connection& conn) {
    // Lets a new database answer with an empty list instead of a missing-table error.
    if (auto r = conn.exec(version_table_create_sql); !r) return std::unexpected(std::move(r.error()));
    auto rows = conn.query({"SELECT \"version\", \"applied_at\" FROM \"seaql_migrations\" ORDER BY \"version\"", {}});
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<AppliedVersion> out;
    out.reserve(rows->size());
    for (const auto& row : *rows)
        out.push_back({row.get_text("version").value_or(""), row.get_int("applied_at").value_or(0)});
    return out;
}

SqlResult<void> delete_version_row(dal::Connection& conn, const std::string& version) {
    auto r = conn.execute({"DELETE FROM \"seaql_migrations\" WHERE \"version\" = ?", {version}});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

SqlResult<void> delete_store_row(dal::Connection& conn, const std::string& version) {
    // The table must exist: forget_retired checks for it, and roll_back_one runs only after
    // find_down_sql has found a row in it.
    auto r = conn.execute({"DELETE FROM migration_sql_store WHERE version = ?", {version}});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// The stored down text of a version; nothing when the version has no stored row (or the store
// table does not exist, as in databases written by builds without the store).
SqlResult<std::optional<std::string>> find_down_sql(dal::Connection& conn, const std::string& version) {
    SchemaManager sm(conn);
    auto has = sm.has_table("migration_sql_store");
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return std::optional<std::string>{};
    auto row = conn.query_first({"SELECT version, up_sql, down_sql FROM migration_sql_store WHERE version = ?", {version}});
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    // An empty text still counts as found, unlike the empty optional above, which makes
    // roll_back_foreign stop.
    return (*row)->get_text("down_sql").value_or("");
}

// Removes the records of retired versions that are there, and only those: a start whose database
// holds none writes nothing here, so it does not wait on another process's write lock for them.
SqlResult<void> forget_retired(dal::Connection& conn, std::vector<AppliedVersion>& applied) {
    SchemaManager sm(conn);
    auto has_store = sm.has_table("migration_sql_store");
    if (!has_store) return std::unexpected(std::move(has_store.error()));
    for (std::string_view name : retired_versions) {
        const std::string version(name);
        // Erasing from the caller's list as well keeps run_migrations from taking a retired
        // version for a foreign one.
        if (std::erase_if(applied, [&](const AppliedVersion& row) { return row.version == version; }) > 0)
            if (auto r = delete_version_row(conn, version); !r) return r;
        if (!*has_store) continue;
        // Asked even when no version row was there, so a start that ended between the two deletes
        // is completed by the next one.
        auto stored = conn.query_first({"SELECT 1 FROM migration_sql_store WHERE version = ?", {version}});
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (*stored)
            if (auto r = delete_store_row(conn, version); !r) return r;
    }
    return {};
}

// Errors a later attempt may not meet again.
bool transient(const SqlError& e) {
    // roll_back_foreign returns these errors to its caller but leaves the version applied on
    // others, so a code added below makes a start fail where it now goes on.
    if (e.kind != SqlError::Kind::engine) return false;
    switch (e.code) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN: return true;
        default: return false;
    }
}

enum class RollbackSwitch { enabled, disabled };

RollbackSwitch read_rollback_switch() {
    // Unset reads as "false", which leaves rollback on. The match is exact: "TRUE" or "1" brings
    // the warning, and rollback stays on.
    const std::string value = base::env_or(base::env::disable_db_migration_rollback, "false");
    if (value == "true") return RollbackSwitch::disabled;
    if (value == "false") return RollbackSwitch::enabled;
    CORVO_LOG_WARN("DISABLE_DB_MIGRATION_ROLLBACK is not valid; using \"false\"");
    return RollbackSwitch::enabled;
}

SqlResult<void> roll_back_one(dal::Connection& conn, const std::string& version, const std::string& down_sql) {
    // An early return below lets the destructor undo the down text and the deletes together, so
    // the records keep matching the schema.
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = conn.exec(down_sql); !r) return r;
    if (auto r = delete_version_row(conn, version); !r) return r;
    if (auto r = delete_store_row(conn, version); !r) return r;
    return tx->commit();
}

SqlResult<void> roll_back_foreign(dal::Connection& conn, const std::vector<AppliedVersion>& applied_rows,
                                  const std::vector<std::string>& supported) {
    auto sorted = applied_rows;
    // Newest first, so a migration is undone before those it was built on. The recorded time has
    // to decide, because unknown versions have no place in the list.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const AppliedVersion& a, const AppliedVersion& b) { return a.applied_at > b.applied_at; });
    bool backed_up = false;
    // Take unknown versions applied at 30, 20 and 10, with no stored text for the one at 20: the
    // one at 30 is undone, then the loop ends and the other two stay.
    for (const auto& row : sorted) {
        if (contains(supported, row.version)) continue;
        CORVO_LOG_INFO("Rolling back migration: {}", row.version);
        auto down = find_down_sql(conn, row.version);
        if (!down) return std::unexpected(std::move(down.error()));
        if (!*down) {
            // Left applied: failing here would fail every start-up. Older unknown versions stay
            // too, so nothing is undone beneath a version that remains.
            CORVO_LOG_WARN("Cannot find SQL for migration {}, cannot perform rollback; it stays applied", row.version);
            return {};
        }
        // One copy serves the whole run: made before the first lossy text, it holds what later
        // ones remove as well.
        if (!backed_up && down_sql_loses_data(**down)) {
            auto copy = copy_database_aside(conn, row.version);
            if (!copy) {
                CORVO_LOG_WARN("[migration] could not copy the database aside before rolling back {}: {}; it stays applied",
                               row.version, copy.error());
                // Returned as success, so run_migrations goes on to the pending migrations.
                return {};
            }
            if (!copy->empty()) CORVO_LOG_INFO("[migration] database copied to {} before rollback", *copy);
            backed_up = true;
        }
        if (auto r = roll_back_one(conn, row.version, **down); !r) {
            // Returning the error ends run_migrations before anything is applied; the version is
            // still recorded, so a later start tries it again.
            if (transient(r.error())) return r;
            // A stored down text this database cannot run would otherwise fail every start-up.
            CORVO_LOG_WARN("[migration] rollback of {} failed: {}; it stays applied", row.version,
                           readable(r.error()));
            return {};
        }
    }
    CORVO_LOG_INFO("Rollback completed");
    return {};
}

SqlResult<void> apply_one(dal::Connection& conn, const Migration& m, const std::vector<std::string>& up,
                          const std::vector<std::string>& down) {
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = conn.exec(store_create_sql); !r) return r;
    // If a store row is already there its texts are replaced, so the down text belongs to the step
    // about to run.
    auto store = conn.execute({"INSERT INTO migration_sql_store (version, up_sql, down_sql) VALUES (?, ?, ?) "
                               "ON CONFLICT (version) DO UPDATE SET up_sql = excluded.up_sql, down_sql = excluded.down_sql",
                               {m.name, join_sql(up), join_sql(down)}});
    if (!store) return std::unexpected(std::move(store.error()));
    SchemaManager sm(conn);
    // The step itself changes the schema; the up text above is only stored.
    if (auto r = m.up(sm); !r) return r;
    // A plain insert: a version already recorded fails on the primary key, and the whole step is
    // undone.
    auto version = conn.execute(
        {"INSERT INTO \"seaql_migrations\" (\"version\", \"applied_at\") VALUES (?, ?)", {m.name, now_micros()}});
    if (!version) return std::unexpected(std::move(version.error()));
    return tx->commit();
}

}  // namespace

// "A" and "B" give "A;B", and no texts give an empty string. apply_one stores the result, and
// rollback later runs it as one script.
std::string join_sql(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ';';
        out += texts[i];
    }
    return out;
}

SqlResult<void> run_migrations(dal::Connection& conn, const MigrationList& list, const MigrationSqlMap& sql) {
    auto applied_rows = list_applied(conn);
    if (!applied_rows) return std::unexpected(std::move(applied_rows.error()));
    if (auto r = forget_retired(conn, *applied_rows); !r) return r;

    std::vector<std::string> supported;
    supported.reserve(list.size());
    for (const auto& m : list) supported.push_back(m.name);
    // Not refreshed after the rollback below, which removes only names outside the list; those
    // cannot be pending anyway.
    std::vector<std::string> applied;
    applied.reserve(applied_rows->size());
    for (const auto& row : *applied_rows) applied.push_back(row.version);

    const auto rollback = read_rollback_switch();
    const bool has_foreign = std::any_of(applied.begin(), applied.end(),
                                         [&](const std::string& v) { return !contains(supported, v); });
    // With rollback disabled, foreign versions stay and pending migrations are still applied.
    if (rollback == RollbackSwitch::enabled && has_foreign) {
        CORVO_LOG_INFO("Detected migrations that need to be rolled back");
        CORVO_LOG_INFO("Current code supported migration versions: {}", list_text(supported));
        CORVO_LOG_INFO("Applied migration versions in database: {}", list_text(applied));
        if (auto r = roll_back_foreign(conn, *applied_rows, supported); !r) return r;
    }

    // Points into list, which outlives the call. Gaps count: with the first and third of three
    // applied, the second is pending and runs now, after the third.
    std::vector<const Migration*> pending;
    for (const auto& m : list)
        if (!contains(applied, m.name)) pending.push_back(&m);
    if (pending.empty()) {
        CORVO_LOG_INFO("Database migrations are up to date");
        return {};
    }
    CORVO_LOG_INFO("Found new migrations to apply:");
    for (const auto* m : pending) CORVO_LOG_INFO("  - {}", m->name);

    const auto up_map = sql.find("up");
    const auto down_map = sql.find("down");
    // Each migration is a savepoint of one transaction: the schema is written and committed once,
    // and a failing migration still leaves the ones before it applied.
    auto all = Transaction::begin(conn);
    if (!all) return std::unexpected(std::move(all.error()));
    for (const auto* m : pending) {
        const std::vector<std::string>* up = nullptr;
        const std::vector<std::string>* down = nullptr;
        if (up_map != sql.end())
            if (auto it = up_map->second.find(m->name); it != up_map->second.end()) up = &it->second;
        if (down_map != sql.end())
            if (auto it = down_map->second.find(m->name); it != down_map->second.end()) down = &it->second;
        // Checked before the migration runs, since one applied without a stored down text could
        // not be undone later.
        if (!up || !down) {
            keep_applied(conn, *all);
            return std::unexpected(SqlError::custom("No SQL found for migration " + m->name));
        }
        // apply_one has undone its own savepoint by the time it returns, so keep_applied commits
        // just the migrations before it.
        if (auto r = apply_one(conn, *m, *up, *down); !r) {
            keep_applied(conn, *all);
            return r;
        }
    }
    // If this commit fails, the destructor of all undoes the migrations of this run together with
    // their records.
    if (auto r = all->commit(); !r) return r;
    CORVO_LOG_INFO("All new migrations applied successfully");
    return {};
}

}  // namespace corvo::migration

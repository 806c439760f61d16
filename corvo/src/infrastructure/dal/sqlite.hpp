#pragma once
// A thin layer over one SQLite (SQLCipher) connection: statements with bound values, rows by
// column name, and errors that keep SQLite's extended result code.

#include "infrastructure/dal/db_key.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvo::dal {

struct SqlError {
    // engine: reported by SQLite; custom: our own; pool: no connection could be had;
    // decode: a value of a row does not fit the type it is read as.
    enum class Kind { engine, custom, pool, decode } kind = Kind::engine;
    int code = 0;           // primary result code (engine errors)
    int extended_code = 0;  // extended result code (engine errors)
    std::string message;

    static SqlError custom(std::string text) { return {Kind::custom, 0, 0, std::move(text)}; }
    static SqlError pool(std::string text) { return {Kind::pool, 0, 0, std::move(text)}; }
    static SqlError decode(std::string text) { return {Kind::decode, 0, 0, std::move(text)}; }
    // "Custom Error: ..." for our own errors, the engine's text otherwise.
    std::string display() const;
};

using Blob = std::vector<std::uint8_t>;
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

struct Statement {
    std::string sql;
    std::vector<SqlValue> params;
};

// One row of a result; the rows of one statement share their list of column names.
struct Row {
    std::shared_ptr<const std::vector<std::string>> columns;
    std::vector<SqlValue> values;

    // By column name: a search through the names, for a few reads of a row.
    const SqlValue* get(std::string_view column) const;
    // By position in the select list (nullptr past its end), for reading many rows: find the
    // position once with `index_of` and read every row by it.
    const SqlValue* at(std::size_t index) const { return index < values.size() ? &values[index] : nullptr; }
    SqlValue* at(std::size_t index) { return index < values.size() ? &values[index] : nullptr; }
    std::optional<std::size_t> index_of(std::string_view column) const;
    std::optional<std::int64_t> get_int(std::string_view column) const;
    std::optional<std::string> get_text(std::string_view column) const;
};

struct ExecResult {
    std::uint64_t rows_affected = 0;
    std::int64_t last_insert_id = 0;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// The writers of one database file in this process take turns: a connection that is about to
// write waits until no other connection of the process is in a write of that file, and wakes as
// soon as that write ends, instead of meeting SQLite's lock and sleeping in its busy handler (whose
// sleeps are milliseconds long). The wait is bounded by the configured busy time-out; past it the
// write goes on to SQLite's own waiting. Writers in other processes meet SQLite's lock as before.
//
// Writes made on a thread while a `BackgroundWrites` lives there (state kept for a resume, written
// behind the work) wait for the gate behind every foreground writer that waits for it. A write's
// turn ends once its commit is in the log: the log's copy into the file that a commit may start
// (SQLite's automatic checkpoint) runs outside the turn, beside the next writer.
struct WriteGate;
class Connection;

// The connection that owns a log commit callback, and the log length at which a commit copies the
// log into the file (SQLite's automatic checkpoint; none when 0).
struct WalTurn {
    Connection* owner = nullptr;
    int checkpoint_pages = 0;
};

class BackgroundWrites {
public:
    BackgroundWrites();
    ~BackgroundWrites();
    BackgroundWrites(const BackgroundWrites&) = delete;
    BackgroundWrites& operator=(const BackgroundWrites&) = delete;
};

class Connection {
public:
    // Opens (creating when `create`) the database file at `path`. An error names the path.
    static SqlResult<Connection> open(const std::string& path, bool create = true);
    // Opens with explicit sqlite3_open_v2 flags.
    static SqlResult<Connection> open_with_flags(const std::string& path, int flags);
    Connection() = default;
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Sets the encryption key (SQLCipher's raw-key form); the key never passes through SQL text.
    SqlResult<void> apply_key(const DbKey& key);

    // Runs one or more statements without bound values.
    SqlResult<void> exec(std::string_view sql);
    // Runs every statement of `sql` in order, handing each row of each to `on_row`; stops at the
    // first failure. Returns how many statements ran.
    SqlResult<std::size_t> run_statements(std::string_view sql, const std::function<void(const Row&)>& on_row);
    // A statement's compiled form is kept for the next statement with the same text (a few dozen
    // per connection, the least recently used dropped first), so a repeated query is not
    // compiled again.
    SqlResult<ExecResult> execute(const Statement& statement);
    SqlResult<std::vector<Row>> query(const Statement& statement);
    SqlResult<std::optional<Row>> query_first(const Statement& statement);
    // A query whose rows are handed to `on_row` one at a time as they are read, without keeping
    // them: the row is one buffer, refilled for each row, which `on_row` may take values out of.
    // `on_row` returns false to stop reading (not a failure).
    SqlResult<void> query_each(const Statement& statement, const std::function<bool(Row&)>& on_row);

    // Rows changed by the last statement, and the last inserted row id.
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;

    sqlite3* raw() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    // No connection of the process has committed to the file since this one last began reading
    // it or committed, so SQLite will keep this connection's page cache at its next read (in WAL
    // mode a connection drops it once the log has changed under it). False without a file.
    bool page_cache_current() const;
    // This connection made the last commit to the file that this process made: its page cache is
    // current and holds the pages the writes before it touched.
    bool made_last_commit() const;
    // Finalizes the kept statements and closes the connection.
    void close();

private:
    friend class CachedStatement;
    friend class WriteTurn;
    struct KeptStatement {
        std::string sql;
        sqlite3_stmt* statement = nullptr;
    };

    explicit Connection(sqlite3* db) : db_(db) {}
    SqlError last_error(int rc) const;
    // Takes this file's gate before a statement that writes (unless held already); lets it go
    // once no transaction is open. Refuses the write when the file at the connection's path is no
    // longer the one it opened.
    std::optional<SqlError> enter_write(bool writes);
    void leave_write();
    void give_back_gate();
    // Before a statement that may begin a transaction: the commits its read will see.
    void note_read_start();
    friend int after_wal_commit(void* turn, sqlite3* db, const char* name, int pages);

    sqlite3* db_ = nullptr;
    std::vector<KeptStatement> cache_;  // reset and unbound; most recently used last
    std::shared_ptr<WriteGate> gate_;   // none for a database without a file
    std::atomic<bool> holds_gate_ = false;  // a connection shared between threads gives it back once
    std::unique_ptr<WalTurn> wal_turn_;     // what the log's commit callback needs, at a fixed address
    std::atomic<std::uint64_t> seen_commits_ = 0;  // the gate's commit count this connection has seen
    std::atomic<std::uint64_t> own_commit_ = 0;    // the gate's count at this connection's last commit
};

}  // namespace corvo::dal

#include "infrastructure/dal/sqlite.hpp"
#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/sqlite_bind.hpp"
#include "infrastructure/dal/sqlite_row_view.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <utility>

namespace corvo::dal {

// Given back by whichever thread ends the write. A background writer waits while any foreground
// writer waits, so the writes a user waits on go first when a turn is free.
struct WriteGate {
    std::mutex m;
    std::condition_variable freed;
    bool held = false;
    std::size_t foreground_waiting = 0;
    std::atomic<std::uint64_t> commits = 0;  // log commits made through the gate's turns

    bool enter(bool background, std::chrono::milliseconds patience) {
        std::unique_lock lock(m);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        bool taken;
        if (background) {
            taken = freed.wait_until(lock, deadline, [this] { return !held && foreground_waiting == 0; });
        } else {
            ++foreground_waiting;
            taken = freed.wait_until(lock, deadline, [this] { return !held; });
            --foreground_waiting;
            // A background writer that let this one go first may take the turn once it is free.
            if (!taken && foreground_waiting == 0) freed.notify_all();
        }
        if (taken) held = true;
        return taken;
    }
    void leave() {
        {
            std::lock_guard lock(m);
            held = false;
        }
        freed.notify_all();
    }
};

namespace {
thread_local int background_scopes = 0;
}  // namespace

BackgroundWrites::BackgroundWrites() { ++background_scopes; }
BackgroundWrites::~BackgroundWrites() { --background_scopes; }

namespace {

// The gate of the connection's main file, shared by every connection of the process to it.
std::shared_ptr<WriteGate> write_gate_of(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file) return nullptr;
    static std::mutex m;
    static std::map<std::string, std::weak_ptr<WriteGate>, std::less<>> gates;
    std::lock_guard lock(m);
    if (auto found = gates.find(std::string_view(file)); found != gates.end())
        if (auto gate = found->second.lock()) return gate;
    std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
    auto gate = std::make_shared<WriteGate>();
    gates[file] = gate;
    return gate;
}

// The first word of `sql` after white space, and where the text after it starts.
std::string first_word(std::string_view sql, std::size_t& end) {
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string word;
    for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i)
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    end = i;
    return word;
}

// BEGIN IMMEDIATE and BEGIN EXCLUSIVE take the write lock, though SQLite counts them as reading.
bool begins_writing(std::string_view sql) {
    std::size_t end = 0;
    if (first_word(sql, end) != "BEGIN") return false;
    std::size_t ignored = 0;
    const std::string mode = first_word(sql.substr(end), ignored);
    return mode == "IMMEDIATE" || mode == "EXCLUSIVE";
}

bool statement_writes(sqlite3_stmt* s, std::string_view sql) {
    return (s && !sqlite3_stmt_readonly(s)) || begins_writing(sql);
}

// A text run whole: a plain BEGIN, the end of a transaction, a read or a PRAGMA is left to SQLite.
bool text_writes(std::string_view sql) {
    std::size_t end = 0;
    const std::string word = first_word(sql, end);
    if (word == "BEGIN") return begins_writing(sql);
    for (const char* other : {"COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE", "SELECT", "PRAGMA", "EXPLAIN"})
        if (word == other) return false;
    return !word.empty();
}

}  // namespace

// The write turn of one statement: taken before it steps when it writes, given back once it is
// reset (declared before the statement's guard) and no transaction is left open.
class WriteTurn {
public:
    explicit WriteTurn(Connection& conn) : conn_(conn) { conn_.note_read_start(); }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    ~WriteTurn() { conn_.leave_write(); }
    // The error that refuses the write, if any.
    std::optional<SqlError> enter(bool writes) { return conn_.enter_write(writes); }

private:
    Connection& conn_;
};

// Called by SQLite after a commit to the log, once its write lock is free: the turn goes to the next
// writer, then the log is copied as SQLite's own callback would.
int after_wal_commit(void* turn, sqlite3* db, const char* name, int pages) {
    auto* t = static_cast<WalTurn*>(turn);
    Connection& owner = *t->owner;
    if (owner.gate_) {
        const std::uint64_t made = owner.gate_->commits.fetch_add(1) + 1;
        owner.seen_commits_.store(made);
        owner.own_commit_.store(made);
    }
    owner.give_back_gate();
    if (t->checkpoint_pages > 0 && pages >= t->checkpoint_pages) (void)sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
}

std::optional<SqlError> Connection::enter_write(bool writes) {
    if (!writes || holds_gate_.load() || !gate_ || !db_) return std::nullopt;
    // A data folder removed or moved while the process runs leaves the connection writing files
    // that no one opens again: such a write is refused instead of reported done.
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
        return SqlError{SqlError::Kind::engine, SQLITE_READONLY, SQLITE_READONLY_DBMOVED,
                        std::string("the database file ") + sqlite3_db_filename(db_, "main") +
                            " is no longer there: it was moved, removed or replaced while open"};
    if (!gate_->enter(background_scopes > 0, std::chrono::milliseconds(busy_timeout_ms()))) return std::nullopt;
    holds_gate_.store(true);
    // Set again before each turn: the automatic checkpoint's setting (PRAGMA wal_autocheckpoint)
    // puts SQLite's own callback back, whose argument is its log length.
    if (!wal_turn_) wal_turn_ = std::make_unique<WalTurn>();
    wal_turn_->owner = this;
    void* before = sqlite3_wal_hook(db_, after_wal_commit, wal_turn_.get());
    if (before != wal_turn_.get())
        wal_turn_->checkpoint_pages = static_cast<int>(reinterpret_cast<std::intptr_t>(before));
    return std::nullopt;
}

void Connection::note_read_start() {
    if (gate_ && db_ && sqlite3_get_autocommit(db_)) seen_commits_.store(gate_->commits.load());
}

bool Connection::page_cache_current() const {
    return gate_ && db_ && seen_commits_.load() == gate_->commits.load();
}

bool Connection::made_last_commit() const {
    const std::uint64_t made = own_commit_.load();
    return gate_ && db_ && made != 0 && made == gate_->commits.load();
}

void Connection::leave_write() {
    if (!holds_gate_.load() || (db_ && !sqlite3_get_autocommit(db_))) return;
    give_back_gate();
}

void Connection::give_back_gate() {
    if (holds_gate_.exchange(false)) gate_->leave();
}

std::string SqlError::display() const {
    if (kind == Kind::custom) return "Custom Error: " + message;
    return message;
}

std::optional<std::size_t> Row::index_of(std::string_view column) const {
    if (!columns) return std::nullopt;
    for (std::size_t i = 0; i < columns->size(); ++i)
        if ((*columns)[i] == column) return i;
    return std::nullopt;
}

const SqlValue* Row::get(std::string_view column) const {
    auto i = index_of(column);
    return i ? at(*i) : nullptr;
}

std::optional<std::int64_t> Row::get_int(std::string_view column) const {
    const SqlValue* v = get(column);
    if (v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
    return std::nullopt;
}

std::optional<std::string> Row::get_text(std::string_view column) const {
    const SqlValue* v = get(column);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
}

SqlResult<Connection> Connection::open(const std::string& path, bool create) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
    if (create) flags |= SQLITE_OPEN_CREATE;
    return open_with_flags(path, flags);
}

SqlResult<Connection> Connection::open_with_flags(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        SqlError err{SqlError::Kind::engine, rc & 0xff, db ? sqlite3_extended_errcode(db) : rc,
                     "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))};
        if (db) sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    sqlite3_extended_result_codes(db, 1);
    Connection conn(db);
    conn.gate_ = write_gate_of(db);
    return conn;
}

Connection::Connection(Connection&& o) noexcept
    : db_(o.db_),
      cache_(std::move(o.cache_)),
      gate_(std::move(o.gate_)),
      holds_gate_(o.holds_gate_.exchange(false)),
      wal_turn_(std::move(o.wal_turn_)),
      seen_commits_(o.seen_commits_.load()),
      own_commit_(o.own_commit_.load()) {
    o.db_ = nullptr;
    if (wal_turn_) wal_turn_->owner = this;
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = o.db_;
        cache_ = std::move(o.cache_);
        gate_ = std::move(o.gate_);
        holds_gate_ = o.holds_gate_.exchange(false);
        wal_turn_ = std::move(o.wal_turn_);
        seen_commits_ = o.seen_commits_.load();
        own_commit_ = o.own_commit_.load();
        if (wal_turn_) wal_turn_->owner = this;
        o.db_ = nullptr;
        o.cache_.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    for (auto& kept : cache_) sqlite3_finalize(kept.statement);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    if (holds_gate_.exchange(false)) gate_->leave();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

SqlError Connection::last_error(int rc) const {
    return SqlError{SqlError::Kind::engine, rc & 0xff, sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

SqlResult<void> Connection::apply_key(const DbKey& key) {
    if (!is_valid_key_text(key.text())) return std::unexpected(SqlError::custom("the database key is not a raw key"));
    // The raw-key form without its double quotes: x'<64 hex digits>'.
    std::string_view raw = key.text().substr(1, key.text().size() - 2);
    int rc = sqlite3_key(db_, raw.data(), static_cast<int>(raw.size()));
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

SqlResult<void> Connection::exec(std::string_view sql) {
    std::string text(sql);
    WriteTurn turn(*this);
    if (auto refused = turn.enter(text_writes(sql))) return std::unexpected(std::move(*refused));
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        SqlError e{SqlError::Kind::engine, rc & 0xff, sqlite3_extended_errcode(db_), err ? err : sqlite3_errstr(rc)};
        sqlite3_free(err);
        return std::unexpected(std::move(e));
    }
    return {};
}

int bind_value(sqlite3_stmt* s, int index, const SqlValue& value) {
    return std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(s, index);
            else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(s, index, v);
            else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(s, index, v);
            else if constexpr (std::is_same_v<T, std::string>)
                return sqlite3_bind_text64(s, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
            else return sqlite3_bind_blob64(s, index, v.data(), v.size(), SQLITE_STATIC);
        },
        value);
}

namespace {

struct StmtGuard {
    sqlite3_stmt* s = nullptr;
    ~StmtGuard() { sqlite3_finalize(s); }
};

// The values are bound in place, not copied: they outlive the statement's use, whose guard clears
// the bindings before the statement goes back to the cache.
int bind_all(sqlite3_stmt* s, const std::vector<SqlValue>& params) {
    for (std::size_t i = 0; i < params.size(); ++i)
        if (int rc = bind_value(s, static_cast<int>(i + 1), params[i]); rc != SQLITE_OK) return rc;
    return SQLITE_OK;
}

SqlValue value_of(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_value_int64(v));
        case SQLITE_FLOAT: return sqlite3_value_double(v);
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
            if (!text) return std::string();
            return std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(v)));
        }
        case SQLITE_BLOB: {
            auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
            if (!p) return Blob();
            return Blob(p, p + sqlite3_value_bytes(v));
        }
        default: return std::monostate{};
    }
}

// The column is looked up once and read through its value: each sqlite3_column_* call looks it
// up again. The value is read right away, by the one thread that steps the statement.
SqlValue column_value(sqlite3_stmt* s, int i) { return value_of(sqlite3_column_value(s, i)); }

}  // namespace

// A prepared statement of a connection, taken from its cache (or compiled) and, once done with,
// reset and put back. A statement in use is out of the cache, so the same text used again inside
// (a query run while reading another's rows) gets a statement of its own.
class CachedStatement {
public:
    static constexpr std::size_t capacity = 32;
    // Texts this long are mostly long IN lists, compiled once; they are not kept.
    static constexpr std::size_t longest_kept = 4096;

    CachedStatement(Connection& conn, const std::string& sql) : conn_(conn), sql_(sql) {}
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement() {
        if (!s_) return;
        auto& cache = conn_.cache_;
        if (sql_.size() > longest_kept || !conn_.db_) {
            sqlite3_finalize(s_);
            return;
        }
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        for (auto& kept : cache)
            if (kept.sql == sql_) {
                sqlite3_finalize(s_);  // a copy made while the kept one was in use
                return;
            }
        if (cache.size() >= capacity) {
            sqlite3_finalize(cache.front().statement);
            cache.erase(cache.begin());
        }
        cache.push_back({sql_, s_});
    }

    // The statement, or the compilation's result code.
    int prepare() {
        auto& cache = conn_.cache_;
        for (std::size_t i = cache.size(); i-- > 0;)
            if (cache[i].sql == sql_) {
                s_ = cache[i].statement;
                cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(i));
                return SQLITE_OK;
            }
        unsigned flags = sql_.size() > longest_kept ? 0 : SQLITE_PREPARE_PERSISTENT;
        return sqlite3_prepare_v3(conn_.db_, sql_.c_str(), static_cast<int>(sql_.size()), flags, &s_, nullptr);
    }
    sqlite3_stmt* get() const { return s_; }

private:
    Connection& conn_;
    const std::string& sql_;
    sqlite3_stmt* s_ = nullptr;
};

namespace {

// Steps a statement whose rows are not wanted; the last step's result code.
int step_to_end(sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    return rc;
}

}  // namespace

SqlResult<ExecResult> Connection::execute(const Statement& statement) {
    WriteTurn turn(*this);
    CachedStatement g(*this, statement.sql);
    int rc = g.prepare();
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    if (auto refused = turn.enter(statement_writes(g.get(), statement.sql)))
        return std::unexpected(std::move(*refused));
    if ((rc = bind_all(g.get(), statement.params)) != SQLITE_OK) return std::unexpected(last_error(rc));
    if ((rc = step_to_end(g.get())) != SQLITE_DONE) return std::unexpected(last_error(rc));
    return ExecResult{static_cast<std::uint64_t>(sqlite3_changes64(db_)), sqlite3_last_insert_rowid(db_)};
}

namespace {

std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* s) {
    auto columns = std::make_shared<std::vector<std::string>>();
    int n = sqlite3_column_count(s);
    columns->reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(s, i);
        columns->emplace_back(name ? name : "");
    }
    return columns;
}

// Steps a prepared statement to its end, handing over each row; the last step's result code.
// The columns are read at the first row: a step may compile the statement again after a schema
// change, with another list of columns (SELECT *).
template <class OnRow>
int step_rows(sqlite3_stmt* s, OnRow&& on_row) {
    std::shared_ptr<const std::vector<std::string>> columns;
    int n = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (!columns) {
            columns = column_names(s);
            n = sqlite3_column_count(s);
        }
        Row row{columns, {}};
        row.values.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) row.values.push_back(column_value(s, i));
        on_row(std::move(row));
    }
    return rc;
}

}  // namespace

SqlResult<std::vector<Row>> Connection::query(const Statement& statement) {
    WriteTurn turn(*this);
    CachedStatement g(*this, statement.sql);
    int rc = g.prepare();
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    if (auto refused = turn.enter(statement_writes(g.get(), statement.sql)))
        return std::unexpected(std::move(*refused));
    std::vector<Row> rows;
    if ((rc = bind_all(g.get(), statement.params)) != SQLITE_OK) return std::unexpected(last_error(rc));
    rc = step_rows(g.get(), [&rows](Row&& row) { rows.push_back(std::move(row)); });
    if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
    return rows;
}

SqlResult<void> Connection::query_each(const Statement& statement, const std::function<bool(Row&)>& on_row) {
    WriteTurn turn(*this);
    CachedStatement g(*this, statement.sql);
    int rc = g.prepare();
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    if (auto refused = turn.enter(statement_writes(g.get(), statement.sql)))
        return std::unexpected(std::move(*refused));
    if ((rc = bind_all(g.get(), statement.params)) != SQLITE_OK) return std::unexpected(last_error(rc));
    sqlite3_stmt* st = g.get();
    Row row;
    std::size_t n = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (!row.columns) {  // at the first row, as in step_rows
            row.columns = column_names(st);
            n = static_cast<std::size_t>(sqlite3_column_count(st));
        }
        row.values.resize(n);  // `on_row` may have taken the values away
        for (std::size_t i = 0; i < n; ++i) row.values[i] = column_value(st, static_cast<int>(i));
        if (!on_row(row)) return {};
    }
    if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
    return {};
}

RowView::Column RowView::column(std::size_t i) const {
    return Column(sqlite3_column_value(statement_, static_cast<int>(i)));
}

RowView::Type RowView::Column::type() const {
    switch (sqlite3_value_type(value_)) {
        case SQLITE_INTEGER: return Type::integer;
        case SQLITE_FLOAT: return Type::real;
        case SQLITE_TEXT: return Type::text;
        case SQLITE_BLOB: return Type::blob;
        default: return Type::null;
    }
}

std::int64_t RowView::Column::integer() const { return sqlite3_value_int64(value_); }

std::string_view RowView::Column::text() const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value_));
    if (!text) return {};
    return {text, static_cast<std::size_t>(sqlite3_value_bytes(value_))};
}

SqlValue RowView::Column::value() const { return value_of(value_); }

SqlResult<void> query_each_view(Connection& conn, const Statement& statement,
                                const std::function<bool(const RowView&)>& on_row) {
    // The error of `Connection::last_error`.
    auto failed = [&conn](int rc) {
        return std::unexpected(
            SqlError{SqlError::Kind::engine, rc & 0xff, sqlite3_extended_errcode(conn.raw()), sqlite3_errmsg(conn.raw())});
    };
    WriteTurn turn(conn);
    CachedStatement g(conn, statement.sql);
    int rc = g.prepare();
    if (rc != SQLITE_OK) return failed(rc);
    if (auto refused = turn.enter(statement_writes(g.get(), statement.sql)))
        return std::unexpected(std::move(*refused));
    if ((rc = bind_all(g.get(), statement.params)) != SQLITE_OK) return failed(rc);
    sqlite3_stmt* st = g.get();
    std::optional<RowView> row;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (!row) row.emplace(st, column_names(st));  // at the first row, as in step_rows
        if (!on_row(*row)) return {};
    }
    if (rc != SQLITE_DONE) return failed(rc);
    return {};
}

SqlResult<std::size_t> Connection::run_statements(std::string_view sql, const std::function<void(const Row&)>& on_row) {
    std::size_t ran = 0;
    const char* next = sql.data();
    const char* end = sql.data() + sql.size();
    while (next < end) {
        WriteTurn turn(*this);
        StmtGuard g;
        const char* tail = nullptr;
        const char* at = next;
        int rc = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &g.s, &tail);
        if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
        next = tail ? tail : end;
        if (!g.s) continue;  // white space or a comment
        if (auto refused = turn.enter(statement_writes(g.s, std::string_view(at, static_cast<std::size_t>(next - at)))))
            return std::unexpected(std::move(*refused));
        rc = step_rows(g.s, [&on_row](Row&& row) { on_row(row); });
        if (rc != SQLITE_DONE) return std::unexpected(last_error(rc));
        ++ran;
    }
    return ran;
}

SqlResult<std::optional<Row>> Connection::query_first(const Statement& statement) {
    auto rows = query(statement);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<Row>{};
    return std::optional<Row>(std::move(rows->front()));
}

}  // namespace corvo::dal

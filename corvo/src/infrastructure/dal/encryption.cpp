/*
 * Gets a database file ready to be opened with a key: it creates the file when missing, tells a
 * plain file from an encrypted one, and rewrites a plain one as an encrypted copy. The three steps
 * build on each other: the first tells whether there is content to probe, the probe tells whether
 * that content is plain, and the export makes sense only for a plain file. They share no state but
 * the files on disk. Each coroutine hands a blocking function to run_blocking and passes its
 * SqlResult on, so an error stays distinct from a yes or no answer.
 */
#include "infrastructure/dal/encryption.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/recovery.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace corvo::dal {
namespace fs = std::filesystem;
namespace {

// Creates (or truncates) an empty file readable and writable by the owner only.
SqlResult<void> create_private_file(const fs::path& path) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        if (!f) return std::unexpected(SqlError::custom("cannot create " + path.string() + ": " + std::strerror(errno)));
    }
    // The inner block has closed the stream by now, so the permissions are set on a finished,
    // empty file.
    return make_private(path.string());
}

void log_statement(bool on, std::string_view sql) {
    if (on) CORVO_LOG_DEBUG("[DB] executing: {}", sql);
}

// The result means "has content that may need encrypting", not merely "exists": a zero-byte file
// gives false, just like one created here.
SqlResult<bool> ensure_database_file_now(const std::string& path) {
    CORVO_LOG_DEBUG("[DB] Database path: {}", path);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing and no file is
    // created through it.
    bool exists = fs::exists(fs::symlink_status(path, ec));
    CORVO_LOG_DEBUG("[DB] Database exists: {}", exists);
    if (exists) {
        if (auto tightened = make_database_files_private(path); !tightened)
            return std::unexpected(std::move(tightened.error()));
        // An empty file holds nothing to encrypt: it is a new database. Another process starting at
        // the same moment may have just created it and be opening it; encrypting it in place would
        // move a new file under that process.
        std::error_code size_error;
        const auto size = fs::file_size(path, size_error);
        // A size that cannot be read counts as content, so the file is not mistaken for a new,
        // empty database.
        return size_error || size != 0;
    }
    fs::path parent = fs::path(path).parent_path();
    // A bare file name such as "agent.db" has an empty parent path, and there is no folder to
    // create.
    if (!parent.empty()) {
        CORVO_LOG_DEBUG("[DB] Parent directory: \"{}\"", parent.string());
        if (!fs::exists(parent)) {
            CORVO_LOG_DEBUG("[DB] Creating parent directory: \"{}\"", parent.string());
            fs::create_directories(parent, ec);
            if (ec) return std::unexpected(file_error("cannot create the folder", parent.string(), ec));
        }
    }
    CORVO_LOG_INFO("[DB] Creating database file");
    auto created = create_private_file(path);
    if (!created) return std::unexpected(std::move(created.error()));
    return false;
}

SqlResult<bool> is_database_encrypted_now(const std::string& path, bool log_statements) {
    CORVO_LOG_DEBUG("[DB] Checking if database is encrypted: {}", build_database_url(path));
    // Without SQLITE_OPEN_CREATE a missing file is an error here; the probe cannot bring an empty
    // database into being and then report it as plain.
    auto conn = Connection::open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI);
    // Another process may hold the database for a moment (its own start, a write): the probe waits
    // for it as a pooled connection would, instead of taking a busy database for a failed start.
    if (conn) sqlite3_busy_timeout(conn->raw(), busy_timeout_ms());
    if (!conn) {
        std::string text = conn.error().display();
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Matching is done on a lower-cased copy, so the capitals in the message do not matter.
        // Any other failure to open is returned as an error, because it says nothing about
        // encryption.
        if (lower.find("not a database") != std::string::npos || lower.find("file is encrypted") != std::string::npos) {
            CORVO_LOG_DEBUG("[DB] Database is encrypted");
            return true;
        }
        CORVO_LOG_DEBUG("[DB] Failed to check database encryption status: {}", text);
        return std::unexpected(std::move(conn.error()));
    }
    static constexpr std::string_view probe = "SELECT sql FROM sqlite_master WHERE type='table'";
    log_statement(log_statements, probe);
    // SQLite reads the file's header lazily, so opening an encrypted file without its key usually
    // succeeds and this first read of the schema is what fails. The rows themselves are not used;
    // a database without tables still answers, and counts as plain.
    auto rows = conn->query({std::string(probe), {}});
    if (rows) {
        CORVO_LOG_DEBUG("[DB] Database is not encrypted");
        return false;
    }
    // Only SQLITE_NOTADB counts as encrypted. A busy or unreadable database gives another code and
    // goes back as an error, since a wrong "plain" would send it on to be exported.
    if (rows.error().code == SQLITE_NOTADB) {
        CORVO_LOG_DEBUG("[DB] Database is encrypted (query failed)");
        return true;
    }
    CORVO_LOG_DEBUG("[DB] Failed to check database encryption status: {}", rows.error().display());
    return std::unexpected(std::move(rows.error()));
}

// Absence is success: SQLite normally deletes the -wal and -shm files itself when the last
// connection closes, so often nothing is left to remove.
SqlResult<void> remove_if_present(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    fs::remove(path, ec);
    if (ec) return std::unexpected(file_error("cannot remove", path, ec));
    return {};
}

SqlResult<void> encrypt_existing_database_now(const std::string& path, const DbKey& key, bool log_statements) {
    CORVO_LOG_DEBUG("[DB] Attempting to encrypt existing database: {}", build_database_url(path));
    // Also guards the substr further down: a default-constructed DbKey has empty text, and
    // substr(1, ...) on that would throw.
    if (!is_valid_key_text(key.text())) return std::unexpected(SqlError::custom("the database key is not a raw key"));

    auto plain = Connection::open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI);
    if (!plain) {
        CORVO_LOG_ERROR("[DB] Failed to connect to existing database: {}", plain.error().display());
        return std::unexpected(std::move(plain.error()));
    }
    auto version = plain->query_first({"PRAGMA cipher_version;", {}});
    if (!version) return std::unexpected(std::move(version.error()));
    if (!*version) return std::unexpected(SqlError::custom("SQLCipher is not available: PRAGMA cipher_version gave no row"));

    // Everything committed goes into the main file first, so nothing of the plain database lives
    // only in its write-ahead log when that is removed below.
    log_statement(log_statements, "PRAGMA wal_checkpoint(TRUNCATE);");
    auto checkpoint = plain->query_first({"PRAGMA wal_checkpoint(TRUNCATE);", {}});
    if (!checkpoint) {
        CORVO_LOG_ERROR("[DB] Failed to encrypt database: {}", checkpoint.error().display());
        return std::unexpected(std::move(checkpoint.error()));
    }
    if (*checkpoint && (*checkpoint)->values.size() > 0 && (*checkpoint)->values[0] != SqlValue{std::int64_t{0}}) {
        CORVO_LOG_ERROR("[DB] Failed to encrypt database: database is busy");
        return std::unexpected(SqlError::custom("cannot encrypt the database: it is in use"));
    }

    // The copy sits in the same folder, hence on the same file system, which lets the later rename
    // replace the original in one step instead of copying.
    const std::string temp = path + ".temp";
    std::error_code ec;
    if (auto parent = fs::path(temp).parent_path(); !parent.empty() && !fs::exists(parent)) {
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(file_error("cannot create the folder", parent.string(), ec));
    }
    // Truncating matters when an interrupted run left a .temp file behind: ATTACH then finds zero
    // bytes and treats the file as a new database. The owner-only mode stays with the file through
    // the rename.
    if (auto created = create_private_file(temp); !created) return created;
    CORVO_LOG_DEBUG("[DB] Created temporary database file: {}", temp);

    // The path and the key are bound, never spliced into the text.
    const std::string raw_key(key.text().substr(1, key.text().size() - 2));
    // The steps run in a lambda so that a failure in any of them reaches the single cleanup below,
    // which closes the connection and deletes the partial copy.
    SqlResult<void> exported = [&]() -> SqlResult<void> {
        log_statement(log_statements, "ATTACH DATABASE ? AS encrypted KEY ?");
        // The bound key is the text without its outer double quotes: 69 characters become 67,
        // x'<64 hex digits>', the form SQLCipher takes as a raw key instead of deriving one from
        // it.
        auto attached = plain->execute({"ATTACH DATABASE ? AS encrypted KEY ?", {temp, raw_key}});
        if (!attached) return std::unexpected(std::move(attached.error()));
        log_statement(log_statements, "SELECT sqlcipher_export('encrypted');");
        auto copied = plain->query({"SELECT sqlcipher_export('encrypted');", {}});
        log_statement(log_statements, "DETACH DATABASE encrypted;");
        // DETACH runs even when the export failed, so the copy is released either way; the
        // export's error is then reported ahead of the one from DETACH.
        auto detached = plain->exec("DETACH DATABASE encrypted;");
        if (!copied) return std::unexpected(std::move(copied.error()));
        if (!detached) return std::unexpected(std::move(detached.error()));
        return {};
    }();
    if (!exported) {
        CORVO_LOG_ERROR("[DB] Failed to encrypt database: {}", exported.error().display());
        plain->close();
        fs::remove(temp, ec);
        return exported;
    }
    // Both files must be closed before the swap, or this connection would go on using the replaced
    // file.
    plain->close();

    // Plain companions must not sit beside the encrypted file: SQLite would read them as its own.
    for (const char* suffix : {"-wal", "-shm"}) {
        // Done before the rename, so the encrypted file never appears beside a plain log. Stopping
        // between the two steps still leaves a usable plain database, as the checkpoint moved the
        // log's commits into it.
        if (auto removed = remove_if_present(path + suffix); !removed) return removed;
    }
    CORVO_LOG_DEBUG("[DB] Replacing original database with encrypted version");
    fs::rename(temp, path, ec);
    if (ec) return std::unexpected(file_error("cannot move " + temp + " to", path, ec));

    // Here the question mark is part of a file name, not a URI parameter: for "agent.db" this is a
    // separate file called "agent.db?mode=rwc".
    const std::string parameter_file = path + "?mode=rwc";
    if (fs::exists(fs::symlink_status(parameter_file, ec))) {
        CORVO_LOG_INFO("[DB] Removing database file with parameters: {}", parameter_file);
        fs::remove(parameter_file, ec);
        if (ec) return std::unexpected(file_error("cannot remove", parameter_file, ec));
    }
    return {};
}

}  // namespace

asio::awaitable<SqlResult<bool>> ensure_database_file(std::string path) {
    // The job captures its own copies of the arguments, so it does not depend on the coroutine's
    // parameters.
    auto job = [path]() { return ensure_database_file_now(path); };
    auto r = co_await base::run_blocking(std::move(job));
    co_return std::move(*r);
}

asio::awaitable<SqlResult<bool>> is_database_encrypted(std::string path, bool log_statements) {
    auto job = [path, log_statements]() { return is_database_encrypted_now(path, log_statements); };
    auto r = co_await base::run_blocking(std::move(job));
    co_return std::move(*r);
}

asio::awaitable<SqlResult<void>> encrypt_existing_database(std::string path, DbKey key, bool log_statements) {
    auto job = [path, key, log_statements]() { return encrypt_existing_database_now(path, key, log_statements); };
    auto r = co_await base::run_blocking(std::move(job));
    co_return std::move(*r);
}

}  // namespace corvo::dal

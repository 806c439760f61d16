/*
 * Decides from its text whether a down script may lose data, and copies a database file aside so
 * the rows survive that script. The text check is a plain word search over upper-cased SQL with
 * single spaces. The copy first asks SQLite to empty its write-ahead log, then writes the main
 * file, and whatever log is left, under a fresh name.
 */
#include "migration/backup.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace corvo::migration {

namespace {

// Inner runs of blanks become one space and outer ones vanish, so "drop", a line break and "table
// x" give "DROP TABLE X". Quoted text changes too, so the result is for searching, not for
// running.
std::string normalised(std::string_view sql) {
    std::string out;
    bool blank = false;
    for (unsigned char c : sql) {
        if (std::isspace(c)) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += static_cast<char>(std::toupper(c));
    }
    return out;
}

// Keeps version names (foreign data) from reaching outside the database's folder.
std::string file_safe(std::string_view text) {
    std::string out;
    // Dots and slashes go too: "../a" becomes "___a".
    for (unsigned char c : text) out += (std::isalnum(c) || c == '_' || c == '-') ? static_cast<char>(c) : '_';
    return out.substr(0, 128);
}

std::string utc_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 32> buf{};
    std::strftime(buf.data(), buf.size(), "%Y%m%dT%H%M%SZ", &tm);
    return buf.data();
}

std::string errno_text(std::string_view what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Copies `from` into a new file `to` created with mode 0600; `to` must not exist.
std::expected<void, std::string> copy_private(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno_text("cannot open", from));
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        auto e = errno_text("cannot create", to);
        ::close(in);
        return std::unexpected(e);
    }
    auto fail = [&](std::string_view what, const std::string& path) {
        // Built first because close and unlink may overwrite errno.
        auto e = errno_text(what, path);
        ::close(in);
        ::close(out);
        ::unlink(to.c_str());
        return std::unexpected(e);
    };
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    if (::fchmod(out, 0600) != 0) return fail("cannot restrict", to);
    std::array<char, 1 << 16> buf;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot read", from);
        }
        if (n == 0) break;
        // write may take fewer bytes than asked; done advances by what was taken, and an
        // interrupted call repeats from the same place.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail("cannot write", to);
            }
            done += w;
        }
    }
    // The caller goes on to destroy data after a success, so the bytes are flushed first.
    if (::fsync(out) != 0) return fail("cannot sync", to);
    ::close(in);
    if (::close(out) != 0) {
        auto e = errno_text("cannot close", to);
        ::unlink(to.c_str());
        return std::unexpected(e);
    }
    return {};
}

}  // namespace

bool down_sql_loses_data(std::string_view down_sql) {
    const std::string s = normalised(down_sql);
    // A substring match errs towards a copy: a column named updated_at contains UPDATE and counts,
    // whereas a lone DROP INDEX does not.
    for (std::string_view word : {"DROP TABLE", "DROP COLUMN", "DELETE", "UPDATE", "REPLACE"})
        if (s.find(word) != std::string::npos) return true;
    return false;
}

std::expected<std::string, std::string> copy_database_aside(dal::Connection& conn, std::string_view version) {
    const char* name = conn.raw() ? sqlite3_db_filename(conn.raw(), "main") : nullptr;
    if (!name || !*name) return std::string();
    const std::string db = name;
    // Moves committed pages from the write-ahead log into the main file first.
    (void)conn.query({"PRAGMA wal_checkpoint(TRUNCATE)", {}});

    const std::string base = db + ".rollback-" + file_safe(version) + "-" + utc_stamp();
    std::string target = base + ".bak";
    // Tries "-1" to "-99" after the plain name; if all are taken, O_EXCL in copy_private makes the
    // copy fail rather than overwrite one.
    for (int i = 1; std::filesystem::exists(target) && i < 100; ++i) target = base + "-" + std::to_string(i) + ".bak";
    if (auto r = copy_private(db, target); !r) return std::unexpected(r.error());

    std::error_code ec;
    const std::string wal = db + "-wal";
    if (std::filesystem::exists(wal, ec) && std::filesystem::file_size(wal, ec) > 0 && !ec) {
        // SQLite looks for a log at the database name plus "-wal", so the copy is opened with its
        // log.
        if (auto r = copy_private(wal, target + "-wal"); !r) {
            // Without its log the main copy could lack committed pages, so neither is kept.
            std::filesystem::remove(target, ec);
            return std::unexpected(r.error());
        }
    }
    return target;
}

}  // namespace corvo::migration

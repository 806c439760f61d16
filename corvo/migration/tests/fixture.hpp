/*
 * Gives the migration tests what they share: a capture of the common logger's output, a scoped
 * change of one environment variable, and a gtest base with a folder, database path and open
 * connection for each test. SetUp has to run before the helpers, since they work on conn_. run_all
 * takes the full migration_list() through the runner; the other helpers read the outcome back
 * through SQL or a SchemaManager. LogCapture and EnvGuard change process-wide state and put it
 * back when their scope ends.
 */
#pragma once

#include "migration/migration.hpp"

#include "corvo/base/log.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>

namespace corvo::migration::test {

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        // The level name comes first, so a line reads "info [migration] ..." and a test can match
        // on the level as well.
        sink_->set_pattern("%l %v");
        base::logger().sinks().push_back(sink_);
        old_level_ = base::logger().level();
        base::logger().set_level(spdlog::level::info);
    }
    ~LogCapture() {
        auto& sinks = base::logger().sinks();
        // Erases by pointer, so the other sinks stay, also those of a nested capture.
        std::erase(sinks, sink_);
        base::logger().set_level(old_level_);
    }
    std::string text() const { return out_.str(); }
    bool has(std::string_view line) const { return out_.str().find(line) != std::string::npos; }
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        const auto s = out_.str();
        // Moves on by one character after a match, so overlapping matches count: "aa" is found
        // twice in "aaa".
        for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
        return n;
    }

private:
    // Declared before sink_, which writes into it, so it is built first and destroyed last.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

// Sets or clears an environment variable for one scope.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        // Copied at once, because setenv may invalidate the text getenv points to. An unset
        // variable leaves old_ empty, which is not the same as a variable set to "".
        if (const char* v = std::getenv(name)) old_ = v;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder with a database file, optionally keyed.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        // The process id keeps parallel test processes apart, the counter the tests within one
        // process.
        dir_ = std::filesystem::temp_directory_path() /
               ("corvo-migration-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "database.db").string();
        conn_ = open();
    }
    void TearDown() override {
        conn_.close();
        std::filesystem::remove_all(dir_);
    }

    dal::Connection open(bool keyed = false) {
        auto c = dal::Connection::open(path_);
        EXPECT_TRUE(c);
        if (keyed) {
            // The key has to be set before anything reads the database file.
            EXPECT_TRUE(c->exec("PRAGMA key = \"x'" + std::string(64, 'b') + "'\";"));
        }
        return std::move(*c);
    }

    void exec(std::string_view sql) {
        auto r = conn_.exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }
    std::int64_t count(const std::string& sql) {
        auto r = conn_.query_first({sql, {}});
        EXPECT_TRUE(r && *r) << sql << (r ? "" : ": " + r.error().message);
        // A failed query, a missing row and a non-integer value all give -1, which no real count
        // can equal.
        if (!r || !*r) return -1;
        const auto& v = (*r)->values.at(0);
        return std::holds_alternative<std::int64_t>(v) ? std::get<std::int64_t>(v) : -1;
    }
    std::string schema() {
        // The fixed order makes two schema texts comparable with ==.
        auto rows = conn_.query({"SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", {}});
        EXPECT_TRUE(rows);
        std::string out;
        for (const auto& r : *rows)
            out += r.get_text("type").value_or("") + "|" + r.get_text("name").value_or("") + "|" +
                   r.get_text("sql").value_or("") + "\n";
        return out;
    }
    SqlResult<void> run_all() {
        const auto list = migration_list();
        return run_migrations(conn_, list, build_sql_map(list));
    }
    bool has_table(std::string_view t) {
        SchemaManager sm(conn_);
        return sm.has_table(t).value_or(false);
    }
    bool has_column(std::string_view t, std::string_view c) {
        SchemaManager sm(conn_);
        return sm.has_column(t, c).value_or(false);
    }
    bool has_index(std::string_view i) {
        SchemaManager sm(conn_);
        return sm.has_index(i).value_or(false);
    }

    std::filesystem::path dir_;
    std::string path_;
    dal::Connection conn_;
};

}  // namespace corvo::migration::test

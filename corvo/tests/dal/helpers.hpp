#pragma once
// Shared pieces of the database layer tests: a temporary folder, a log capture, running a
// coroutine to its end, environment variables set for one test.

#include "infrastructure/dal/sqlite.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "../support/count_lines.hpp"
#include "../support/scoped_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dal_test {

namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(corvo::base::own_strand(corvo::base::task_runtime().executor()), std::move(work), boost::asio::use_future).get();
}
inline void run(boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(corvo::base::own_strand(corvo::base::task_runtime().executor()), std::move(work), boost::asio::use_future).get();
}

// A fresh folder of its own under the temporary folder, removed with everything in it.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& prefix = "corvo-dal-") {
        std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path / name).string(); }
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Waits until a line holding `fragment` has been logged; false after the time-out.
    bool wait_for(std::string_view fragment, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_)
                if (l.find(fragment) != std::string::npos) return true;
            return false;
        });
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
        grew_.notify_all();
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
    std::condition_variable_any grew_;
};

// Every log line of the process from the first call on, at debug level and above.
inline CaptureSink& log_capture() {
    static std::shared_ptr<CaptureSink> sink = [] {
        auto s = std::make_shared<CaptureSink>();
        corvo::base::logger().sinks().push_back(s);
        corvo::base::logger().set_level(spdlog::level::debug);
        return s;
    }();
    return *sink;
}

// Installed before main runs: adding a sink while a background task logs would race with it.
inline const bool log_capture_installed = (log_capture(), true);

using corvo::test_support::count_lines;
using corvo::test_support::ScopedEnv;

inline std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline bool has_plain_header(const std::string& path) {
    return read_bytes(path).starts_with(std::string("SQLite format 3\0", 16));
}

inline unsigned mode_bits(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// A plain (unencrypted) database with a table `note` holding `rows` rows.
inline void make_plain_database(const std::string& path, int rows) {
    auto c = corvo::dal::Connection::open(path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE note(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"));
    for (int i = 0; i < rows; ++i)
        ASSERT_TRUE(c->execute({"INSERT INTO note(body) VALUES (?)", {std::string("row ") + std::to_string(i)}}));
}

// Opens `path` with `key` directly.
inline corvo::dal::SqlResult<corvo::dal::Connection> open_keyed(const std::string& path, const corvo::dal::DbKey& key,
                                                                 bool create = false) {
    auto c = corvo::dal::Connection::open(path, create);
    if (!c) return c;
    auto k = c->apply_key(key);
    if (!k) return std::unexpected(k.error());
    return c;
}

// The key text's 64 hex digits, to look for in output that must not hold them.
inline std::string key_hex(const corvo::dal::DbKey& key) { return std::string(key.text().substr(3, 64)); }

}  // namespace dal_test

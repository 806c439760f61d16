#pragma once
// The store of the benchmark programs that read and write the agent database: one migrated,
// encrypted database in a temporary folder of its own, closed and removed when the program ends;
// and `run`, which awaits a piece of work on the task runtime.

#include "infrastructure/dal/db.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bench_store {

template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(corvo::base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}

struct TempDatabase {
    std::filesystem::path dir;
    corvo::dal::AgentDbConnection db;

    // The folder is named corvo-`name`-bench-XXXXXX; the library logs only warnings and errors.
    explicit TempDatabase(const std::string& name) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("corvo-" + name + "-bench-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        corvo::base::logger().set_level(spdlog::level::warn);
        auto opened = run(corvo::dal::init_database((dir / "database.db").string(), "bench-passphrase"));
        if (!opened) throw std::runtime_error(opened.error().display());
        db = std::move(*opened);
    }
    ~TempDatabase() {
        run(db.close_and_wait());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;
};

}  // namespace bench_store

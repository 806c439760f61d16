#include "domain/snapshot/snapshot_store.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/recovery.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <filesystem>

namespace corvo::snapshot {

namespace {

std::expected<std::shared_ptr<dal::Connection>, std::string> open_keyed(const std::string& path,
                                                                         const std::string& key_material) {
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(dal::file_error("cannot create the folder", parent.string(), ec).message);
    }
    auto conn = dal::Connection::open(path);
    if (!conn) return std::unexpected(conn.error().display());
    auto cipher = conn->query_first({"PRAGMA cipher_version", {}});
    if (!cipher || !*cipher) return std::unexpected(std::string("the SQLite library in use cannot encrypt"));
    if (auto r = conn->apply_key(dal::derive_db_key(key_material)); !r) return std::unexpected(r.error().display());
    if (auto r = conn->query({"SELECT count(*) FROM sqlite_master", {}}); !r)
        return std::unexpected(r.error().display());
    if (auto r = dal::make_database_files_private(path); !r) return std::unexpected(r.error().message);
    return std::make_shared<dal::Connection>(std::move(*conn));
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<dal::Connection>, std::string>> init_snapshot_database(
    std::string url, std::string key_material) {
    std::string path = url;
    if (url.starts_with("sqlite://")) {
        auto parsed = dal::parse_database_url(url);
        if (!parsed) co_return std::unexpected(parsed.error().message);
        path = std::move(parsed->path);
    }
    auto job = [path, key_material] { return open_keyed(path, key_material); };
    auto opened = co_await base::run_blocking(std::move(job));
    co_return std::move(*opened);
}

boost::asio::awaitable<std::expected<std::shared_ptr<dal::Connection>, std::string>> init_snapshot_db_and_file(
    std::string db_location, std::string file_dir, std::string key_material) {
    auto conn = co_await init_snapshot_database(std::move(db_location), std::move(key_material));
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    CORVO_LOG_INFO("Setting database connection in global state");
    auto job = [file_dir]() -> std::string {
        std::error_code ec;
        std::filesystem::create_directories(file_dir, ec);
        return ec ? ec.message() : std::string();
    };
    auto created = co_await base::run_blocking(std::move(job));
    if (!created->empty()) co_return std::unexpected("cannot create the file folder " + file_dir + ": " + *created);
    co_return std::move(*conn);
}

}  // namespace corvo::snapshot

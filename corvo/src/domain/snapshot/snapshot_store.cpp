#include "domain/snapshot/snapshot_store.hpp"

#include "infrastructure/dal/connection.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <filesystem>
#include <mutex>

namespace corvo::snapshot {

namespace {

struct Cell {
    std::mutex m;
    std::shared_ptr<dal::Connection> connection;
};
Cell& cell() {
    static Cell* c = new Cell();
    return *c;
}

std::expected<std::shared_ptr<dal::Connection>, std::string> open_keyed(const std::string& path,
                                                                         const std::string& key_text) {
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    auto conn = dal::Connection::open(path);
    if (!conn) return std::unexpected(conn.error().display());
    auto cipher = conn->query_first({"PRAGMA cipher_version", {}});
    if (!cipher || !*cipher) return std::unexpected(std::string("the SQLite library in use cannot encrypt"));
    if (!dal::is_valid_key_text(key_text)) return std::unexpected(std::string("invalid database key"));
    if (auto r = conn->exec("PRAGMA key = " + key_text + ";"); !r) return std::unexpected(r.error().display());
    if (auto r = conn->query({"SELECT count(*) FROM sqlite_master", {}}); !r)
        return std::unexpected(r.error().display());
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    return std::make_shared<dal::Connection>(std::move(*conn));
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<dal::Connection>, std::string>> init_snapshot_database(
    std::string url, std::string key_material) {
    std::string path = url.starts_with("sqlite://") ? url.substr(9) : url;
    auto qm = path.find('?');
    if (qm != std::string::npos) path.resize(qm);
    std::string key_text = dal::derive_db_key(key_material);
    auto job = [path, key_text] { return open_keyed(path, key_text); };
    co_return *co_await base::run_blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> init_snapshot_db_and_file(std::string db_location,
                                                                                    std::string file_dir,
                                                                                    std::string key_material) {
    auto& c = cell();
    {
        std::lock_guard lock(c.m);
        if (c.connection) co_return std::expected<void, std::string>{};
    }
    auto conn = co_await init_snapshot_database(std::move(db_location), std::move(key_material));
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    {
        std::lock_guard lock(c.m);
        if (!c.connection) {
            c.connection = std::move(*conn);
            CORVO_LOG_INFO("Setting database connection in global state");
        }
    }
    auto job = [file_dir]() -> std::string {
        std::error_code ec;
        std::filesystem::create_directories(file_dir, ec);
        return ec ? ec.message() : std::string();
    };
    std::string err = *co_await base::run_blocking(std::move(job));
    if (!err.empty()) co_return std::unexpected("cannot create the file folder " + file_dir + ": " + err);
    co_return std::expected<void, std::string>{};
}

}  // namespace corvo::snapshot

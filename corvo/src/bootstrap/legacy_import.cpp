#include "bootstrap/legacy_import.hpp"

#include "domain/snapshot/snapshot_store.hpp"
#include "domain/snapshot/v1/snapshot_service.hpp"
#include "infrastructure/dal/connection.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

namespace corvo::bootstrap {

namespace fs = std::filesystem;

std::string legacy_database_key() {
    // The earlier chat module's own key; the setting lets installations that used another one
    // name it.
    return base::env_or(base::env::legacy_db_key, "k7Qm2Xv9Lp4Rt8Wz3Nc6Hb1Jd5Fg0Sy");
}

std::expected<void, std::string> copy_tree_keep_existing(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    if (!fs::is_directory(destination, ec)) {
        fs::create_directories(destination, ec);
        if (ec) return std::unexpected(ec.message());
    }
    auto src = fs::canonical(source, ec);
    if (ec) return std::unexpected(ec.message());
    auto dst = fs::canonical(destination, ec);
    if (ec) return std::unexpected(ec.message());
    fs::recursive_directory_iterator it(src, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::unexpected(ec.message());
    for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ec.message());
        const auto& entry = *it;
        // lexical: a link must name its own place, not where it points
        auto target = dst / entry.path().lexically_relative(src);
        auto status = entry.symlink_status(ec);
        if (ec) return std::unexpected(ec.message());
        if (fs::is_symlink(status)) {
            auto link = fs::read_symlink(entry.path(), ec);
            if (!ec) fs::create_symlink(link, target, ec);
            if (ec) return std::unexpected(ec.message());
        } else if (fs::is_directory(status)) {
            if (!fs::is_directory(target)) fs::create_directory(target, ec);
            if (ec) return std::unexpected(ec.message());
        } else if (fs::is_regular_file(status)) {
            if (fs::is_regular_file(target)) continue;  // an existing file is left as it is
            fs::copy_file(entry.path(), target, fs::copy_options::none, ec);
            if (ec) return std::unexpected(ec.message());
        }
    }
    return {};
}

std::shared_ptr<snapshot::SnapshotService> legacy_snapshot_service(const std::string& content_root) {
    auto db = snapshot::snapshot_db_connection();
    if (!db) return nullptr;
    return std::make_shared<snapshot::SnapshotServiceImpl>(std::move(*db), content_root);
}

boost::asio::awaitable<void> migrate_legacy_chat_data(std::shared_ptr<snapshot::SnapshotService> service,
                                                      std::string legacy_db_path, std::string legacy_key,
                                                      std::string legacy_snapshot_dir, std::string destination_dir) {
    std::string legacy_url = dal::build_database_url(legacy_db_path);
    auto legacy = co_await snapshot::init_snapshot_database(std::move(legacy_url), std::move(legacy_key));
    if (!legacy) {
        CORVO_LOG_ERROR("[Corvo Server] failed to connect to ai-chat database: {}", legacy.error().display());
    } else {
        auto target = snapshot::snapshot_db_connection();
        if (!service || !target) {
            CORVO_LOG_ERROR("[Corvo Server] migrate snapshot db failed: {}",
                            target ? std::string("snapshot service is not available") : target.error());
        } else {
            auto imported = co_await service->import_legacy_snapshot_data(*legacy, std::move(*target));
            if (imported)
                CORVO_LOG_INFO("[Corvo Server] migrate snapshot db successfully");
            else
                CORVO_LOG_ERROR("[Corvo Server] migrate snapshot db failed: {}", imported.error().text());
        }
        co_await legacy->close_and_wait();
    }
    auto job = [legacy_snapshot_dir, destination_dir]() -> std::optional<std::expected<void, std::string>> {
        std::error_code ec;
        if (!fs::exists(legacy_snapshot_dir, ec)) return std::nullopt;
        return copy_tree_keep_existing(legacy_snapshot_dir, destination_dir);
    };
    auto copied = *co_await base::run_blocking(std::move(job));
    if (!copied) {
        CORVO_LOG_INFO("[Corvo Server] ai-chat snapshot file not exists, skip migrating");
    } else if (*copied) {
        CORVO_LOG_INFO("[Corvo Server] migrate snapshot file successfully");
    } else {
        CORVO_LOG_ERROR("[Corvo Server] migrate snapshot file failed: {}", copied->error());
    }
}

}  // namespace corvo::bootstrap

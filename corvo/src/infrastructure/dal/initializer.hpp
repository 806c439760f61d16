#pragma once
// Bringing the agent database up at start-up: open, or restore from the recovery copy and open
// again; then start the backup and the size report. Recovery never loses a file: the copy must
// open with the key before anything moves, and when the open after it fails, or the start is
// stopped meanwhile, both files go back where they were.

#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvo::dal {

namespace asio = boost::asio;

struct InitializerStage {
    struct Init {};
    struct Recover {
        std::shared_ptr<const SqlError> first_error;
    };
    struct InitAfterRecover {
        std::shared_ptr<const SqlError> first_error;
        std::optional<std::string> aside;  // where the database that failed to open went
    };
    struct Finish {};
    std::variant<Init, Recover, InitAfterRecover, Finish> state;

    // "init", "recover", "init_after_recover", "finish"
    std::string_view name() const;
};

struct DatabaseInitializer {
    InitializerStage stage{InitializerStage::Init{}};
    std::string db_path;
    std::string backup_db_path;
    std::string recovery_db_path;
    std::string key;  // the passphrase; never logged
};

struct InitializerError {
    // KeyRejected: neither the database nor its recovery copy opens with the key (SQLite reads
    // both as "not a database"); neither file has moved. Stopped: BP_Shutdown came during the
    // recovery; the original files are where they were, or back there.
    enum class Kind { RecoveryFailed, ReinitFailed, KeyRejected, Stopped } kind;
    std::shared_ptr<const SqlError> first_error;
    SqlError step_error;
    std::string db_path;
    std::string recovery_db_path;

    std::string display() const;
};

// The opened database, which the caller owns from then on.
asio::awaitable<std::expected<AgentDbConnection, InitializerError>> initialize_with_recovery(
    DatabaseInitializer initializer);

}  // namespace corvo::dal

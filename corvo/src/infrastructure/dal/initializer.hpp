#pragma once
// Bringing the agent database up at start-up: open, or restore from the recovery copy and open
// again; then start the backup and the size report.

#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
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
    enum class Kind { RecoveryFailed, ReinitFailed } kind;
    std::shared_ptr<const SqlError> first_error;
    SqlError step_error;

    std::string display() const;
};

asio::awaitable<std::expected<void, InitializerError>> initialize_with_recovery(DatabaseInitializer initializer);

}  // namespace corvo::dal

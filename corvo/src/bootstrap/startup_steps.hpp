#pragma once
// Start-up's steps before the domain module is built, compiled apart from `bootstrap`, and the set
// of the start-up jobs nobody awaits (cancelled at BP_Shutdown with the library's other sets).

#include "domain/model/model_config_cache.hpp"
#include "infrastructure/dal/db.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace corvo::dal {
class Connection;
}

namespace corvo::bootstrap {

base::TaskSet& startup_tasks();

// Ends start-up with `message` (thrown as a std::runtime_error).
[[noreturn]] void fail(const std::string& message);

// Installs the boot configuration, in a few attempts of limited length; the process exits when
// none succeeds.
boost::asio::awaitable<void> init_boot_config();
boost::asio::awaitable<dal::AgentDbConnection> init_database(std::string data_dir, std::string key_material);
void init_model_config_cache(model::ModelConfigDbCacheCell& cell, const dal::AgentDbConnection& db);
// Shares the agent database with the snapshot store (its connection cell) and makes FILE_BASE_DIR.
boost::asio::awaitable<void> init_snapshot_store(dal::AgentDbConnection db);
boost::asio::awaitable<void> init_sandbox_folder();
// Moves the ai-chat data over in a start-up job when its database is there; after
// init_snapshot_store.
void start_legacy_import(boost::asio::any_io_executor ex);
void start_manager_monitor();

}  // namespace corvo::bootstrap

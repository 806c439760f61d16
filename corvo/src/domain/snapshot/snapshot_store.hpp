#pragma once
// The snapshot store's database: the connection the version chain's tables are reached through
// (the agent database, where those tables live), held in a set-once cell that start-up fills and
// the composition root reads, and the opening of a separate snapshot database file, which only the
// import of the earlier chat module's data uses.

#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvo::snapshot {

// Opens the encrypted snapshot database at `url` (a URL as dal::build_database_url makes it, or a
// bare path) with the key derived from `key_material`: creates a missing file (0600), encrypts a
// plain one in place (a failed encryption fails the opening and leaves the file as it was), sets
// WAL and a busy time-out of 5000 ms, and brings its schema to the six snapshot migrations. The
// pool is returned only when all of this succeeded. With S_J_4_Y exactly "true" the statements it
// runs itself are logged (the key never: it is bound, and shown as "***").
boost::asio::awaitable<dal::SqlResult<dal::AgentDbConnection>> init_snapshot_database(std::string url,
                                                                                     std::string key_material);

// Fills the cell: with `existing` when given (`url` and `key_material` unused, nothing opened or
// logged; a cell already set keeps its connection), else with the database `url` opens. An opening
// that fails leaves the cell empty; one that succeeds while the cell is set fails with "Failed to
// initialize database" and closes what it opened.
boost::asio::awaitable<dal::SqlResult<void>> init_snapshot_db_connection(
    std::string url, std::string key_material, std::optional<dal::AgentDbConnection> existing = std::nullopt);

// Stores the connection unless the cell is set; false when it was (the cell keeps its own).
bool store_snapshot_db_connection(dal::AgentDbConnection connection);

// The connection of the cell (copies share its pools); "Database connection not initialized"
// before start-up set it.
std::expected<dal::AgentDbConnection, std::string> snapshot_db_connection();

}  // namespace corvo::snapshot

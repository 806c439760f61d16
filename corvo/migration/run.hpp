#pragma once

#include "infrastructure/dal/sqlite.hpp"

namespace corvo::migration {

// Builds the migration list and its SQL catalogue afresh and runs the runner once on `conn`.
corvo::dal::SqlResult<void> run_agent_migrations(corvo::dal::Connection& conn);
// The same with the six migrations of a snapshot database file.
corvo::dal::SqlResult<void> run_snapshot_migrations(corvo::dal::Connection& conn);

}  // namespace corvo::migration

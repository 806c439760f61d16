#pragma once
// The chat's database optimisation step: the agent database tuned once per process from the
// sqliteOptimization section of the IDE's dynamic configuration.

#include "domain/chat/chat_service_tasks.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/sqlite_tuning.hpp"

namespace corvo::bootstrap {

// The section as the tuning reads it, fetched through `cache` (the process-wide one when absent)
// on behalf of `context`.
dal::SqliteOptimizationFetch sqlite_optimization_fetch(chat::AgentContext context,
                                                       dynamic_config::DynamicConfigCache* cache = nullptr);

// The step over `db`; `cache` as above.
chat::DbOptimizationStep database_optimization_step(dal::AgentDbConnection db,
                                                    dynamic_config::DynamicConfigCache* cache = nullptr);

}  // namespace corvo::bootstrap

// The codec of the records of sqlite_tuning.hpp, compiled once here.
#include "infrastructure/dal/sqlite_tuning.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::dal::SqliteOptimizationPlatformParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::dal::SqliteOptimizationPlatformConfig);

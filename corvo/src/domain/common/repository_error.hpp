#pragma once
// The error of every repository and the one conversion of a failed database call: a full disk
// becomes `disk_full` with code 800, any other failure `database` with code 5000.

#include "domain/common/service_error.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <cstdint>
#include <string>

namespace corvo::common {

using RepositoryError = ServiceError;

// Whether SQLite reported a full disk (SQLITE_FULL).
bool is_disk_full(const dal::SqlError& e);

RepositoryError database_error(const dal::SqlError& e);
RepositoryError not_found_error(std::string entity, std::string id);        // code 4040
RepositoryError invalid_data_error(std::string entity, std::string message);  // code 4000
RepositoryError system_error(std::string message, std::int32_t code = 5000);

}  // namespace corvo::common

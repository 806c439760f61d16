#pragma once
// The errors services of several areas share: a bare code and message, and the service error kinds
// (also the error of every repository, `RepositoryError`).

#include <cstdint>
#include <string>

namespace corvo::common {

// A failure that already carries the code and message the IDE is shown.
struct HandlerError {
    std::int32_t code = 0;
    std::string message;
};

struct ServiceError {
    enum class Kind {
        database,
        disk_full,
        not_found,
        invalid_data,
        system,
        custom,
        method_not_found,
        content_security_blocked,
    } kind = Kind::system;
    std::string message;  // database, disk_full, invalid_data, system, custom, method_not_found
    std::string entity;   // not_found, invalid_data; rule_name of content_security_blocked
    std::string id;       // not_found; detail_name of content_security_blocked
    std::int32_t code = 0;
    // database, disk_full: SQLite's extended result code of the failed call (0 when not SQLite's)
    std::int32_t db_extended_code = 0;

    std::string text() const;
    // The kind and its members: `System { message: "m", code: 5000 }`.
    std::string debug_text() const;
};

}  // namespace corvo::common

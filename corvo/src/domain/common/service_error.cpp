#include "domain/common/service_error.hpp"

namespace corvo::common {

std::string ServiceError::text() const {
    switch (kind) {
        case Kind::database: return "Database error: " + message;
        case Kind::disk_full: return "Disk full: " + message;
        case Kind::not_found: return entity + " with id " + id + " not found";
        case Kind::invalid_data: return "Invalid data for " + entity + ": " + message;
        case Kind::system: return "System error: " + message;
        case Kind::custom: return message;
        case Kind::method_not_found: return "Method not found: " + message;
        case Kind::content_security_blocked: return "Content security blocked by rule '" + entity + "': " + id;
    }
    return message;
}

}  // namespace corvo::common

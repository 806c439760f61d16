/*
 * Renders a service error as text in two forms, both chosen by its kind: a sentence, and a
 * struct-like form that quotes the strings and usually shows the code. The members have no meaning
 * of their own without the kind, since some kinds reuse them for other values.
 */
#include "domain/common/service_error.hpp"

#include "corvo/base/json_text.hpp"

namespace corvo::common {

std::string ServiceError::text() const {
    // Each kind returns from its case, so the return after the switch serves just a value outside
    // the enumerators. With entity "Session" and id "7", not_found reads "Session with id 7 not
    // found".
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

std::string ServiceError::debug_text() const {
    auto q = [](const std::string& s) { return json::debug_quoted(s); };
    const auto c = std::to_string(code);
    switch (kind) {
        case Kind::database: return "Database { message: " + q(message) + ", code: " + c + " }";
        case Kind::disk_full: return "DiskFull { message: " + q(message) + ", code: " + c + " }";
        case Kind::not_found: return "NotFound { entity: " + q(entity) + ", id: " + q(id) + ", code: " + c + " }";
        case Kind::invalid_data:
            return "InvalidData { entity: " + q(entity) + ", message: " + q(message) + ", code: " + c + " }";
        // Leaves the switch for the final return, which thereby also renders a value outside the
        // enumerators as System.
        case Kind::system: break;
        case Kind::custom: return "Custom { message: " + q(message) + ", code: " + c + " }";
        case Kind::method_not_found: return "MethodNotFound { message: " + q(message) + ", code: " + c + " }";
        case Kind::content_security_blocked:
            // The one form without a code.
            return "ContentSecurityBlocked { rule_name: " + q(entity) + ", detail_name: " + q(id) + " }";
    }
    return "System { message: " + q(message) + ", code: " + c + " }";
}

}  // namespace corvo::common

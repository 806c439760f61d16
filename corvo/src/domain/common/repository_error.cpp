/*
 * Builds repository errors, each function filling the members its kind uses and leaving the others
 * at their defaults. A failed database call is first tested for a full disk, and that one test
 * decides both kind and code.
 */
#include "domain/common/repository_error.hpp"

namespace corvo::common {

bool is_disk_full(const dal::SqlError& e) {
    constexpr int sqlite_full = 13;
    // An extended result code keeps the primary code in its low byte, so 269 (0x10d) masked with
    // 0xff gives 13 and counts as full. The kind is tested first because the numbers are read as
    // SQLite's only for engine errors.
    return e.kind == dal::SqlError::Kind::engine && (e.code == sqlite_full || (e.extended_code & 0xff) == sqlite_full);
}

RepositoryError database_error(const dal::SqlError& e) {
    RepositoryError out;
    out.kind = is_disk_full(e) ? RepositoryError::Kind::disk_full : RepositoryError::Kind::database;
    out.code = is_disk_full(e) ? 800 : 5000;
    out.message = e.display();
    out.db_extended_code = e.kind == dal::SqlError::Kind::engine ? e.extended_code : 0;
    return out;
}

RepositoryError not_found_error(std::string entity, std::string id) {
    RepositoryError out;
    out.kind = RepositoryError::Kind::not_found;
    out.entity = std::move(entity);
    out.id = std::move(id);
    out.code = 4040;
    return out;
}

RepositoryError invalid_data_error(std::string entity, std::string message) {
    RepositoryError out;
    out.kind = RepositoryError::Kind::invalid_data;
    out.entity = std::move(entity);
    out.message = std::move(message);
    out.code = 4000;
    return out;
}

RepositoryError system_error(std::string message, std::int32_t code) {
    RepositoryError out;
    out.kind = RepositoryError::Kind::system;
    out.message = std::move(message);
    out.code = code;
    return out;
}

}  // namespace corvo::common

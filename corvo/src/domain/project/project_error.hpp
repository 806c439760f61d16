#pragma once
// The failure of creating or finding a project.

#include <string>

namespace corvo::project {

struct ProjectError {
    enum class Kind { not_found, database, invalid_data } kind = Kind::database;
    std::string message;
};

}  // namespace corvo::project

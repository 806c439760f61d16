#pragma once
// The failure of reading or storing a user's configuration.

#include "domain/common/service_error.hpp"

#include <string>

namespace corvo::user_configuration {

struct ConfigurationError {
    enum class Kind { system, infrastructure } kind = Kind::system;
    std::string message;           // system
    common::ServiceError service;  // infrastructure

    std::string text() const;
};

}  // namespace corvo::user_configuration

#pragma once
// The error of auto and smart model selection: the back end's pick could not be had, or the pick
// could not be applied to the model catalogue.

#include "domain/common/service_error.hpp"

#include <string>

namespace corvo::model {

struct AutoModelSelectionError {
    enum class Kind { remote_service, override_config_name } kind = Kind::remote_service;
    common::HandlerError remote;  // remote_service: the back-end call's error
    std::string message;          // override_config_name

    static AutoModelSelectionError remote_service(common::HandlerError error) {
        return {Kind::remote_service, std::move(error), {}};
    }
    static AutoModelSelectionError override_config_name(std::string message) {
        return {Kind::override_config_name, {}, std::move(message)};
    }

    // "failed to call remote service: <error>" or "failed to override config_name automatically: <message>"
    std::string text() const;
};

}  // namespace corvo::model

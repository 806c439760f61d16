#pragma once
// The error enumerations of the areas handlers call, and their conversion into the handler status.

#include "handler/reply.hpp"

#include <string>
#include <variant>

namespace corvo::handler {

// The error a domain service returns to a handler: a code and a message.
struct HandlerError {
    std::int32_t code = 0;
    std::string message;
};
ErrorResponse handler_error_to_status(HandlerError error);

struct HTTPRequestError {
    enum class Kind {
        request,
        request_can_retry,
        default_error,
        proxy_connect,
        dns_error,
        internal_network_error,
        system_error,
        network_changed_error,
        network_disconnected_error,
    } kind = Kind::default_error;
    std::int32_t code = 0;
    std::int32_t status_code = 0;  // request and request_can_retry only
    std::string message;
};
ErrorResponse request_error_to_status(HTTPRequestError error);

struct ModelCallError {
    enum class Kind { system, remote_error, render_error, llm_client_error } kind = Kind::system;
    std::string text;                  // system, render_error; message of llm_client_error
    std::int32_t code = 0;             // llm_client_error
    HTTPRequestError remote;           // remote_error
    std::string remote_text;           // the HTTP client error's own text, for remote_error
};
ErrorResponse error_to_status(ModelCallError error);
std::string model_call_error_text(const ModelCallError& error);

struct ApplyError {
    enum class Kind {
        database,
        invalid_data,
        not_changed,
        model_response_content_empty,
        system,
        custom_error,
        file_too_large,
        fix_invalid_format,
    } kind = Kind::system;
    std::string message;
    std::int32_t code = 0;
};
ErrorResponse fast_apply_error_to_status(ApplyError error);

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

    std::string text() const;
};
ErrorResponse service_error_to_status(ServiceError error);

struct SystemDiagnosisError {
    enum class Kind { llm_remote_error, model_error, model_config_not_found, system_error } kind = Kind::system_error;
    std::string text;  // message of llm_remote_error; model_config_not_found; system_error
    std::int32_t code = 0;
    ModelCallError model;

    std::string display() const;
};
ErrorResponse system_diagnosis_error_to_status(SystemDiagnosisError error);

struct HTTPErrorResponse {
    std::int32_t code = 0;
    std::string message;
};
std::expected<HTTPErrorResponse, std::string> parse_http_error_response(std::string_view body);

}  // namespace corvo::handler

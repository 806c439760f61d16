#include "handler/status.hpp"

#include "corvo/base/json_text.hpp"

namespace corvo::handler {

ErrorResponse new_status(std::int32_t code, std::string message) { return {code, std::move(message), std::nullopt}; }

ErrorResponse new_status_with_data(std::int32_t code, std::string message, bj::value data) {
    return {code, std::move(message), std::move(data)};
}

Response success_status(bj::value data) { return Response::success(std::move(data)); }

Response error_status(const ErrorResponse& error) { return {error.message, error.code, error.data}; }

std::optional<std::string> event_from_name(std::string_view name) {
    if (name == "done") return std::nullopt;
    return std::string(name);
}

bj::value serialize_response(const Response& r) {
    bj::object o;
    o["message"] = r.message;
    o["code"] = r.code;
    o["data"] = r.data ? *r.data : bj::value(nullptr);
    return o;
}

std::string error_debug(const ErrorResponse& e) {
    std::string out = "ErrorResponse { code: " + std::to_string(e.code) + ", message: " + json::debug_quoted(e.message) +
                      ", data: ";
    out += e.data ? "Some(" + json::to_text(*e.data) + ")" : std::string("None");
    return out + " }";
}

ErrorResponse handler_error_to_status(HandlerError error) { return new_status(error.code, std::move(error.message)); }

ErrorResponse request_error_to_status(HTTPRequestError error) { return new_status(error.code, std::move(error.message)); }

ErrorResponse error_to_status(ModelCallError error) {
    using K = ModelCallError::Kind;
    switch (error.kind) {
        case K::system: return new_status(8000000, std::move(error.text));
        case K::remote_error: return request_error_to_status(std::move(error.remote));
        case K::render_error: return new_status(8000001, "Render error: " + error.text);
        case K::llm_client_error: return new_status(error.code, std::move(error.text));
    }
    return new_status(2000000, std::move(error.text));
}

std::string model_call_error_text(const ModelCallError& error) {
    using K = ModelCallError::Kind;
    switch (error.kind) {
        case K::system: return "system error: " + error.text;
        case K::remote_error: return "llm remote error: " + error.remote_text;
        case K::render_error: return "render error: " + error.text;
        case K::llm_client_error: return error.text;
    }
    return error.text;
}

ErrorResponse fast_apply_error_to_status(ApplyError error) {
    using K = ApplyError::Kind;
    switch (error.kind) {
        case K::database:
        case K::invalid_data:
        case K::system: return new_status(11000000, std::move(error.message));
        case K::not_changed: return new_status(982, "fast apply not changed");
        case K::model_response_content_empty: return new_status(991, "fast apply model returned empty result");
        case K::custom_error: return new_status(error.code, std::move(error.message));
        case K::file_too_large: return new_status(11000001, std::move(error.message));
        case K::fix_invalid_format: return new_status(11000002, std::move(error.message));
    }
    return new_status(11000000, std::move(error.message));
}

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

ErrorResponse service_error_to_status(ServiceError error) {
    std::int32_t code = error.kind == ServiceError::Kind::content_security_blocked ? 4410 : error.code;
    return new_status(code, error.text());
}

std::string SystemDiagnosisError::display() const {
    switch (kind) {
        case Kind::llm_remote_error:
            return "[SystemDiagnosis] llm remote error, code: " + std::to_string(code) + ", message: " + text;
        case Kind::model_error: return "[SystemDiagnosis] model error: " + model_call_error_text(model);
        case Kind::model_config_not_found: return "[SystemDiagnosis] model config not found: " + text;
        case Kind::system_error: return "[SystemDiagnosis] system error: " + text;
    }
    return text;
}

ErrorResponse system_diagnosis_error_to_status(SystemDiagnosisError error) {
    using K = SystemDiagnosisError::Kind;
    switch (error.kind) {
        case K::llm_remote_error: return new_status(error.code, std::move(error.text));
        case K::model_config_not_found: return new_status(978, std::move(error.text));
        case K::model_error:
        case K::system_error: return new_status(2000000, error.display());
    }
    return new_status(2000000, error.display());
}

namespace {

std::expected<std::int32_t, std::string> code_of(const bj::value& v) {
    if (v.is_int64() && v.get_int64() >= INT32_MIN && v.get_int64() <= INT32_MAX)
        return static_cast<std::int32_t>(v.get_int64());
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT32_MAX))
        return static_cast<std::int32_t>(v.get_uint64());
    return std::unexpected("invalid type: " + json::unexpected_of(v) + ", expected i32");
}

}  // namespace

std::expected<HTTPErrorResponse, std::string> parse_http_error_response(std::string_view body) {
    auto parsed = json::parse_strict(body, 128);
    if (!parsed) return std::unexpected(parsed.error().message);
    const bj::value& v = parsed->value;
    HTTPErrorResponse out;
    if (v.is_array()) {
        const auto& a = v.get_array();
        if (a.size() != 2)
            return std::unexpected("invalid length " + std::to_string(a.size()) +
                                   ", expected struct HTTPErrorResponse with 2 elements");
        auto c = code_of(a[0]);
        if (!c) return std::unexpected(c.error());
        if (!a[1].is_string()) return std::unexpected("invalid type: " + json::unexpected_of(a[1]) + ", expected a string");
        return HTTPErrorResponse{*c, std::string(a[1].get_string())};
    }
    if (!v.is_object())
        return std::unexpected("invalid type: " + json::unexpected_of(v) + ", expected struct HTTPErrorResponse");
    for (const auto& d : parsed->duplicates)
        if (d.path.empty() && (d.key == "code" || d.key == "message"))
            return std::unexpected("duplicate field `" + d.key + "`");
    const auto& o = v.get_object();
    auto code = o.find("code");
    if (code == o.end()) return std::unexpected(std::string("missing field `code`"));
    auto message = o.find("message");
    if (message == o.end()) return std::unexpected(std::string("missing field `message`"));
    auto c = code_of(code->value());
    if (!c) return std::unexpected(c.error());
    if (!message->value().is_string())
        return std::unexpected("invalid type: " + json::unexpected_of(message->value()) + ", expected a string");
    out.code = *c;
    out.message = std::string(message->value().get_string());
    return out;
}

}  // namespace corvo::handler

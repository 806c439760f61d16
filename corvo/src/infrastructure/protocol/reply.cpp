#include "infrastructure/protocol/reply.hpp"

#include "corvo/base/json_text.hpp"

namespace corvo::protocol {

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

bj::value serialize_response(Response&& r) {
    bj::object o;
    o["message"] = std::move(r.message);
    o["code"] = r.code;
    o["data"] = r.data ? std::move(*r.data) : bj::value(nullptr);
    return o;
}

std::string error_debug(const ErrorResponse& e) {
    std::string out = "ErrorResponse { code: " + std::to_string(e.code) + ", message: " + json::debug_quoted(e.message) +
                      ", data: ";
    out += e.data ? "Some(" + json::to_text(*e.data) + ")" : std::string("None");
    return out + " }";
}

}  // namespace corvo::protocol

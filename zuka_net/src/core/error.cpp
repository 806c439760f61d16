/*
 * Turns error objects into escaped debug text and into the kind and completion code the host
 * receives. The debug() methods share one quoting function, so messages with control characters
 * stay on one line. classify() tests the concrete type of the outer object, and the engine's own
 * error is split further by the alternative it holds.
 */
#include "core/error.hpp"

#include "pylox/error.hpp"

#include <cstdio>

namespace zuka_net {

std::string quoted(std::string_view s) {
    std::string out = "\"";
    // Unsigned, because a signed char would make bytes from 0x80 up negative and send them into
    // the control-character branch; as it is, UTF-8 passes through unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += "\"";
    return out;
}

std::string MessageError::debug() const { return quoted(m_); }
std::string PanicError::debug() const { return "PanicError(" + quoted(message_) + ")"; }
std::string NetworkLimited::debug() const { return "NetworkLimited(" + quoted(reason_) + ")"; }
std::string IoError::debug() const { return "Io(" + quoted(m_) + ")"; }
std::string Utf8Error::debug() const { return "Utf8Error(" + quoted(m_) + ")"; }

// An error inside a WrappedError is not looked into and gets the final 3000.
Classified classify(const Error& e) {
    if (e.as<NotReady>()) return {ErrorKind::not_ready, 1000};
    if (e.as<Elapsed>()) return {ErrorKind::timeout, 1003};
    if (e.as<NetworkLimited>()) return {ErrorKind::network_limited, 1004};
    if (e.as<TooManyRedirect>()) return {ErrorKind::too_many_redirect, 1006};
    if (e.as<RateLimitError>()) return {ErrorKind::rate_limited, 1005};
    if (e.as<PanicError>()) return {ErrorKind::body_panic, 3001};
    if (const auto* p = e.as<pylox::Error>()) {
        // An internal code of -7 is passed on as -7, but 5 becomes 1, so a positive engine value
        // cannot be mistaken for the codes from 1000 up used here.
        if (const auto* f = std::get_if<pylox::Failed>(&p->value()))
            return {ErrorKind::engine_failed, f->internal_code <= 0 ? f->internal_code : 1};
        if (std::holds_alternative<pylox::Code>(p->value())) return {ErrorKind::engine_code, 1001};
        return {ErrorKind::engine_other, 1002};
    }
    if (e.as<IoError>()) return {ErrorKind::io, 2000};
    if (e.as<Utf8Error>()) return {ErrorKind::invalid_utf8, 2001};
    return {ErrorKind::other, 3000};
}

}  // namespace zuka_net

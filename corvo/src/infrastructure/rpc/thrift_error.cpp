#include "infrastructure/rpc/thrift_error.hpp"

#include <fmt/format.h>

namespace corvo::rpc {

ThriftError ThriftError::protocol(ProtocolErrorKind kind, std::string message) {
    return {Class::protocol, static_cast<std::int32_t>(kind), std::move(message), {}, false};
}

ThriftError ThriftError::application(std::int32_t type, std::string message) {
    return {Class::application, type, std::move(message), {}, false};
}

ThriftError ThriftError::application(ApplicationErrorType type, std::string message) {
    return application(static_cast<std::int32_t>(type), std::move(message));
}

ThriftError ThriftError::transport(std::string message) {
    return {Class::transport, 0, std::move(message), {}, false};
}

ThriftError ThriftError::business(std::int32_t status_code, std::string message,
                                  std::map<std::string, std::string> extra) {
    return {Class::business, status_code, std::move(message), std::move(extra), false};
}

namespace {

// A text as a quoted literal: quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

}  // namespace

std::string ThriftError::text() const {
    switch (error_class) {
    case Class::application: return "application exception: " + message;
    case Class::transport: return "transport exception: " + message;
    case Class::protocol: return "protocol exception: " + message;
    case Class::business: break;
    }
    std::string out = fmt::format("biz error: status_code: {}, status_message: {}, extra: {{", code, message);
    bool first = true;
    for (const auto& [k, v] : extra) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, k);
        out += ": ";
        append_quoted(out, v);
    }
    out += '}';
    return out;
}

}  // namespace corvo::rpc

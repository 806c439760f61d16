/*
 * Prepares the text of outgoing requests and turns errors and events into names. A NUL is handled
 * in two ways: the method and URL lose it and go on, while a header that holds one is dropped
 * whole. Accepted headers go into two parallel lists, one for keys and one for values.
 */
#include "zuka/ipc/net_request.hpp"

#include "corvo/base/log.hpp"

namespace zuka::net {

std::string_view NetError::code_name() const {
    switch (code) {
    case Code::iface_unavailable: return "E_IFACE_UNAVAILABLE";
    case Code::channel_closed: return "E_CHANNEL_CLOSED";
    case Code::completed_early: return "E_COMPLETED_EARLY";
    case Code::invalid_header: return "E_INVALID_HEADER";
    case Code::system_error: return "SYSTEM_ERROR";
    case Code::body_too_large: return "E_BODY_TOO_LARGE";
    }
    // Reached by a code that no case above lists.
    return "SYSTEM_ERROR";
}

std::string NetError::display() const {
    switch (code) {
    case Code::iface_unavailable: return "interface unavailable";
    case Code::channel_closed: return "channel closed";
    case Code::completed_early: return "completed before start";
    case Code::invalid_header: return "invalid header: " + message;
    case Code::system_error:
    case Code::body_too_large: return message;
    }
    return message;
}

std::string cstring_lossy(std::string_view label, std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::string(text);
    // The log gives the label but not the text. From "a", NUL, "b" the result is "ab".
    CORVO_LOG_WARN("[zuka_net][error] cstring: {} contains NUL, stripped", label);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\0') out += c;
    return out;
}

NetRequest NetRequest::create(std::string_view method, std::string_view url) {
    return NetRequest{{}, {}, std::nullopt, cstring_lossy("method", method), cstring_lossy("url", url)};
}

bool header_is_sendable(std::string_view name, std::string_view value) {
    // The key is tested first, so when both hold a NUL the fault names the key.
    const char* fault = name.find('\0') != std::string_view::npos    ? "key contains NUL"
                        : value.find('\0') != std::string_view::npos ? "value contains NUL"
                                                                     : nullptr;
    if (!fault) return true;
    NetError e{NetError::Code::invalid_header, fault, {}, 0};
    CORVO_LOG_WARN("[zuka_net][error] header: {} code={} key_len={} value_len={}", e.display(), e.code_name(),
                   name.size(), value.size());
    return false;
}

NetRequest& push_header(NetRequest& request, std::string_view name, std::string_view value) {
    // A refused header leaves both lists untouched, so index i still pairs a key with its value. A
    // repeated name is appended again, not merged.
    if (!header_is_sendable(name, value)) return request;
    request.header_keys.emplace_back(name);
    request.header_values.emplace_back(value);
    return request;
}

std::string_view kind_name(const NetEvent& e) {
    // The numbers follow the order of the event's alternatives; reordering those changes the
    // names.
    switch (e.index()) {
    case 0: return "ResponseStarted";
    case 1: return "Data";
    default: return "Complete";
    }
}

}  // namespace zuka::net

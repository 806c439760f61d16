#pragma once
// The records of a fetch through the host's network stack ("BB_ZUKANET_SERVER;1.0"): the request
// the library builds, the events the host's callbacks deliver, and the bridge's errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zuka::net {

struct NetError {
    enum class Code {
        iface_unavailable,   // E_IFACE_UNAVAILABLE
        channel_closed,      // E_CHANNEL_CLOSED
        completed_early,     // E_COMPLETED_EARLY
        invalid_header,      // E_INVALID_HEADER
        system_error,        // SYSTEM_ERROR
        body_too_large,      // E_BODY_TOO_LARGE: the host sent more than the bridge keeps
    } code = Code::system_error;
    std::string message;     // invalid_header, system_error, body_too_large
    std::string request_id;  // system_error, body_too_large
    std::int32_t host_code = 0;  // system_error

    std::string_view code_name() const;
    std::string display() const;
};

// A text as a C string: NUL bytes are removed with a warning naming `label`; never fails.
std::string cstring_lossy(std::string_view label, std::string_view text);

struct NetRequest {
    std::vector<std::string> header_keys;
    std::vector<std::string> header_values;
    std::optional<std::string> body;  // absent and empty are sent alike
    std::string method;
    std::string url;

    static NetRequest create(std::string_view method, std::string_view url);
};

// Whether a header can be sent as C strings: a name or value holding NUL cannot, and is named in a
// warning.
bool header_is_sendable(std::string_view name, std::string_view value);

// Appends one header. A name or value holding NUL is left out with a warning; the request goes on.
NetRequest& push_header(NetRequest& request, std::string_view name, std::string_view value);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One host callback as routed to the request that waits for it.
struct ResponseStarted {
    std::int32_t status = 0;
    std::string status_text;
    HeaderList headers;
};
struct Data {
    std::string chunk;
    bool ascii = false;  // every byte is below 0x80, as found when the chunk was copied
};
struct Complete {
    std::optional<std::int32_t> error_code;  // present exactly when the host's code is not 0
    bool success = true;
    // Set by the bridge itself when the unread body outgrew its bound and the fetch was cancelled.
    std::optional<std::uint64_t> over_limit;
};
using NetEvent = std::variant<ResponseStarted, Data, Complete>;

std::string_view kind_name(const NetEvent& e);  // "ResponseStarted", "Data", "Complete"

}  // namespace zuka::net

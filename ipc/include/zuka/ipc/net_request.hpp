#pragma once
// The records a fetch through the host's network stack starts from, and the errors of a fetch.

#include "corvo/base/queue.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace zuka::net {

struct NetError {
    enum class Kind {
        interface_unavailable = 1,
        channel_closed,
        completed_before_start,
        runtime_init_failed,
        decode_error,
        invalid_header,
        request_failed,
        other,
    } kind = Kind::other;
    std::string text;  // what kinds 6 to 8 carry

    std::string display() const;
};

// A text as a C string: NUL characters are removed (and reported), never an error.
std::string to_c_string(std::string_view field, std::string_view text);

struct NetRequest {
    std::vector<std::string> header_keys;
    std::vector<std::string> header_values;
    std::optional<std::vector<std::uint8_t>> body;
    std::string method;
    std::string url;

    static NetRequest create(std::string_view method, std::string_view url);
};

// Appends one header; a key or value holding NUL fails and the request is dropped.
std::expected<void, NetError> add_header(NetRequest& request, std::string_view key, std::string_view value);

// The form handed to the host's fetch entry. Its body is wiped when it is released.
struct PreparedRequest {
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<std::pair<const char*, const char*>> headers;
    std::vector<std::uint8_t> body;
    std::string request_id;
    std::string method;
    std::string url;

    static PreparedRequest from(NetRequest request, std::string request_id);
    PreparedRequest() = default;
    PreparedRequest(PreparedRequest&&) = default;
    PreparedRequest& operator=(PreparedRequest&&) = default;
    ~PreparedRequest() { wipe_prepared_request(); }

    void wipe_prepared_request();
};

// Owns one host fetch; releasing it cancels the fetch.
class RequestGuard {
public:
    RequestGuard(std::string id, std::function<void(const std::string&)> cancel)
        : id_(std::move(id)), cancel_(std::move(cancel)) {}
    RequestGuard(RequestGuard&& o) noexcept : id_(std::move(o.id_)), cancel_(std::move(o.cancel_)) { o.cancel_ = nullptr; }
    RequestGuard& operator=(RequestGuard&&) = delete;
    ~RequestGuard();
    const std::string& id() const { return id_; }

private:
    std::string id_;
    std::function<void(const std::string&)> cancel_;
};

// Progress of one fetch, as the host reports it.
struct NetEvent {
    enum class Kind { started, data, complete, error } kind = Kind::data;
    std::int32_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string bytes;
};

using NetEventQueue = corvo::base::MpscQueue<NetEvent>;

struct StreamingResponse {
    std::string buffer;
    NetEventQueue::Receiver events;
    std::optional<RequestGuard> guard;
};

// Moves the buffer, the event receiver and the guard out; what is left cancels nothing.
std::tuple<std::string, NetEventQueue::Receiver, std::optional<RequestGuard>> take_response_parts(
    StreamingResponse& response);

}  // namespace zuka::net

#pragma once
// One relay stream's road back to the relay: the proxy handler's answer as a sequence of items,
// and the task that forwards them as "sse.delta", "sse.end" and "sse.error" notifications.

#include "infrastructure/relay_tunnel/relay_records.hpp"
#include "infrastructure/relay_tunnel/tunnel_error.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvo::relay {

struct StreamDelta {
    std::string event;
    boost::json::value payload;
    std::uint64_t seq = 0;
};
struct StreamEnd {
    std::optional<std::string> finish_reason;
    std::optional<boost::json::value> stats;
    std::uint64_t last_seq = 0;
};
struct StreamFailure {
    std::optional<std::uint64_t> seq;
    std::string message;
    std::optional<boost::json::value> details;  // its "origin" names where it arose
    std::int32_t code = 0;
};
using StreamItem = std::variant<StreamDelta, StreamEnd, StreamFailure>;

// A running model request as the proxy handler hands it over: items until the answer ends.
class ItemSource {
public:
    virtual ~ItemSource() = default;
    // The next item, a failure of the stream itself, or nothing once the answer has ended. A pending
    // call may be abandoned (the stream was cancelled); the source is then only destroyed.
    virtual boost::asio::awaitable<std::optional<std::expected<StreamItem, TunnelError>>> next() = 0;
    // True when next() answers without waiting for the upstream (an item already read, or the
    // end), so the stream need not race it against its cancellation.
    virtual bool has_ready() const { return false; }
};

// What a stream sends to the relay; false when the tunnel has gone (the message is dropped).
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual boost::asio::awaitable<bool> send(JsonRpcMessage notification) = 0;
};

// Whole milliseconds since the Unix epoch.
std::uint64_t current_timestamp_ms();

// Forwards the source's items until its answer ends, fails or `token` is cancelled; ends the stream
// towards the relay with exactly one "sse.end" or "sse.error" unless the sink has gone.
boost::asio::awaitable<void> process_stream(std::string stream_id, std::unique_ptr<ItemSource> source,
                                            base::CancellationToken token, std::shared_ptr<StreamSink> sink,
                                            std::optional<Meta> meta);

}  // namespace corvo::relay

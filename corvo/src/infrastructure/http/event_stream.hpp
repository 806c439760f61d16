#pragma once
// Server-sent-event streams of the back end. A stream is started at once and read item by item:
// a reader task makes the attempts (one request id per stream, resume with Last-Event-ID, bounded
// retries, read time-outs, the back end's queue protocol, the backup URL after a resolver failure,
// no proxy after a proxy failure) and hands the events over through a queue of 32 items (100 on the host road). The
// stream ends after a final event or with one failure item. Dropping the stream, or cancelling
// the caller's token, stops the reader and closes its connection.

#include "infrastructure/http/client.hpp"
#include "infrastructure/http/http_error.hpp"
#include "infrastructure/http/sse.hpp"
#include "infrastructure/http/transport.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::base {
class TaskSet;
}

namespace corvo::http {

using SseStreamItem = std::expected<SseEvent, HTTPRequestError>;

// Per-call options of a streamed request.
struct StreamRequestOptions {
    std::optional<HeaderMap> headers;  // sent with every attempt
    // Called with the headers of each response.
    std::shared_ptr<std::function<void(const std::vector<std::pair<std::string, std::string>>&)>> on_response_headers;
    std::optional<bool> seal_body;
};
using HttpRequestOptions = StreamRequestOptions;

// A request body record with the two fields the stream keeps up to date on each attempt.
struct StreamBody {
    std::function<boost::json::value(std::uint32_t request_seq, const std::optional<std::string>& queue_id)> encode;
};
template <class Body>
StreamBody stream_body(Body body) {
    return StreamBody{[body = std::move(body)](std::uint32_t seq, const std::optional<std::string>& queue_id) mutable {
        body.request_seq = seq;
        body.queue_id = queue_id;
        return json::encode(body);
    }};
}

class SseEventStream {
public:
    using Receiver = base::AsyncQueue<SseStreamItem>::Receiver;
    SseEventStream(Receiver rx, base::CancellationToken stop);
    SseEventStream(SseEventStream&& o) noexcept;
    SseEventStream& operator=(SseEventStream&&) = delete;
    ~SseEventStream();

    // The next item in the order sent, or nothing once the stream has ended.
    boost::asio::awaitable<std::optional<SseStreamItem>> next();

private:
    Receiver rx_;
    std::optional<base::CancellationToken> stop_;
};

// The set the reader tasks belong to; BP_Shutdown cancels and awaits it.
base::TaskSet& stream_tasks();

// Starts the reader task on the task runtime and returns at once. A token that is cancelled stops
// the stream without a failure item; the items already sent are still read.
SseEventStream spawn_event_stream(std::shared_ptr<const HTTPClient> client, std::string method, std::string path,
                                  StreamBody body, std::optional<StreamRequestOptions> options = std::nullopt,
                                  std::optional<base::CancellationToken> token = std::nullopt);

// The entry of every streamed request of the client.
SseEventStream fetch_stream_v2(const HTTPClient& client, std::string path, StreamBody body,
                               std::optional<StreamRequestOptions> options = std::nullopt,
                               std::optional<base::CancellationToken> token = std::nullopt);

template <class Body>
SseEventStream fetch_stream_v2(const HTTPClient& client, std::string path, Body body,
                               std::optional<StreamRequestOptions> options = std::nullopt,
                               std::optional<base::CancellationToken> token = std::nullopt) {
    return fetch_stream_v2(client, std::move(path), stream_body(std::move(body)), std::move(options), std::move(token));
}

// One attempt: the request with the common headers, and on success the response body (an error
// status becomes a Request failure from its body).
boost::asio::awaitable<std::expected<std::unique_ptr<ResponseBody>, HTTPRequestError>> fetch_stream(
    HTTPClient client, std::string method, std::string url, HeaderMap attempt_headers, boost::json::value body,
    bool seal_body, bool bypass_proxy, std::shared_ptr<const StreamRequestOptions> options = nullptr);

}  // namespace corvo::http

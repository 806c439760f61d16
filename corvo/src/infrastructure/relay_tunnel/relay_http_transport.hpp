#pragma once
// The relay over plain HTTP while the WebSocket is away: GetPending fetches the relay's requests
// for the tunnel, SubmitMessage posts the answers and stream notifications, batched. Used by the
// tunnel task alone.

#include "infrastructure/relay_tunnel/relay_outbox.hpp"
#include "infrastructure/relay_tunnel/relay_records.hpp"
#include "infrastructure/relay_tunnel/relay_tunnel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvo::relay {

class HttpTransport {
public:
    // `sleep`: the pause between two SubmitMessage attempts (none: a timer).
    using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
    HttpTransport(HttpFallbackConfig config, std::unique_ptr<HttpClient> client, Sleep sleep = {});

    struct Pending {
        std::unique_ptr<std::string> body;  // the answer's text, which the requests' params bytes point into
        ReceivedPending requests;
    };
    boost::asio::awaitable<std::expected<Pending, std::string>> get_pending();

    // Queues a message's text; anything but a delta, or a delta beyond the flush threshold,
    // flushes the queue at once.
    boost::asio::awaitable<std::expected<void, std::string>> send(std::string text, bool delta, Charge charge = {});
    // Everything queued in one SubmitMessage, retried with a doubling pause; a batch that fails
    // every attempt is dropped.
    boost::asio::awaitable<std::expected<void, std::string>> flush();

    const HttpFallbackConfig& config() const { return config_; }

private:
    struct Queued {
        std::string text;
        Charge charge;
    };
    HttpFallbackConfig config_;
    std::unique_ptr<HttpClient> client_;
    Sleep sleep_;
    std::vector<Queued> queue_;
};

}  // namespace corvo::relay

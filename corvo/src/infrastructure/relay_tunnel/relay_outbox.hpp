#pragma once
// The queue of what the tunnel's writer sends to the relay. Every message counts toward the bytes
// queued; a stream's notifications wait while they reach the tunnel's bound, the answers to the
// relay's requests never do (the slot count is far beyond what the bound lets streams fill).

#include "corvo/base/notifier.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace corvo::relay {

class Outbox {
public:
    Outbox(boost::asio::any_io_executor ex, std::size_t max_queued_bytes);

    // False once the outbox is closed.
    boost::asio::awaitable<bool> put(std::string text);
    // A stream's message: first waits for room below the bound.
    boost::asio::awaitable<bool> put_stream(std::string text);
    // The next message; nothing once closed.
    boost::asio::awaitable<std::optional<std::string>> take();
    // Ends the waits: what is queued is dropped.
    void close();
    std::size_t queued_bytes() const { return queued_.load(); }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel_;
    std::size_t bound_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> closed_{false};
    base::Notifier room_;
};

}  // namespace corvo::relay

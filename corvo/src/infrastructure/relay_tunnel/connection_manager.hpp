#pragma once
// Every attempt of a tunnel to open its WebSocket: the initial connect and each reconnect, under
// the retry policy, inside a reconnect window that bounds how long a run of failures keeps
// trying, and with a stability rule that forgets past failures once the last success lies far
// enough back. Used by one task at a time (the build, then the tunnel task).

#include "infrastructure/relay_tunnel/relay_socket.hpp"
#include "infrastructure/relay_tunnel/retry_policy.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvo::relay {

// The reason of a reconnect from the HTTP fallback mode: let through when reconnection is off,
// outside the window, with the one-shot policy.
inline constexpr const char* fallback_recovery_reason = "HTTP fallback recovery";

// What a connect reports to an observer, one event at a time and in order.
struct ConnectionEvent {
    struct AttemptStarted {
        std::uint32_t attempt = 0;
    };
    struct AttemptFailed {
        std::string error;
        std::uint32_t attempt = 0;
    };
    struct Connected {
        std::uint32_t attempts = 0;
        std::chrono::nanoseconds elapsed{0};
    };
    // The connect gave up, or the reconnect window ran out (then no attempt was made).
    struct Failed {
        std::uint32_t attempts = 0;
        std::chrono::nanoseconds elapsed{0};
    };
    struct Reconnecting {
        std::string reason;
    };
    using Kind = std::variant<AttemptStarted, AttemptFailed, Connected, Failed, Reconnecting>;

    Kind kind;
    std::chrono::steady_clock::time_point timestamp;
    bool is_reconnect = false;
};

// Awaited by the connect for each event: a slow observer delays the connect.
class ConnectionObserver {
public:
    virtual ~ConnectionObserver() = default;
    virtual boost::asio::awaitable<void> on_event(ConnectionEvent event) = 0;
};

struct ConnectionSettings {
    bool reconnect_enabled = true;
    std::chrono::nanoseconds max_reconnect_duration = std::chrono::seconds(300);
    std::chrono::nanoseconds stable_connection_threshold = std::chrono::seconds(60);
    RetrySettings retry;
};

class ConnectionManager {
public:
    // One attempt to open the connection.
    using Opener = std::function<boost::asio::awaitable<SocketResult>()>;

    ConnectionManager(ConnectionSettings settings, Opener open, RetryClocks clocks = {},
                      std::shared_ptr<ConnectionObserver> observer = nullptr);

    // A new connection; `reason` is absent for the initial connect. Errors are display texts.
    boost::asio::awaitable<SocketResult> connect(std::optional<std::string> reason);

    ConnectionState state() const { return state_; }
    bool reconnect_enabled() const { return settings_.reconnect_enabled; }
    const RetryState& retry_state() const { return retry_policy_.state(); }

private:
    // Builds nothing without an observer.
    boost::asio::awaitable<void> tell(ConnectionEvent::Kind kind, bool is_reconnect);

    ConnectionSettings settings_;
    Opener open_;
    RetryClocks clocks_;
    RetryPolicy retry_policy_;
    std::shared_ptr<ConnectionObserver> observer_;
    std::optional<std::chrono::steady_clock::time_point> reconnect_started_at_;
    std::optional<std::chrono::steady_clock::time_point> connected_at_;
    ConnectionState state_ = ConnectionState::Disconnected;
};

// The settings of a tunnel's configuration.
ConnectionSettings connection_settings(const RelayTunnelConfig& config);

}  // namespace corvo::relay

#include "infrastructure/relay_tunnel/connection_manager.hpp"
#include "infrastructure/relay_tunnel/tunnel_error.hpp"

#include "corvo/base/duration_text.hpp"
#include "corvo/base/log.hpp"

namespace corvo::relay {

namespace asio = boost::asio;

namespace {

// One attempt and at most one retry, 1 s after the first failure.
RetrySettings one_shot_settings() {
    RetrySettings s;
    s.initial_retry_delay = std::chrono::seconds(1);
    s.max_retry_delay = std::chrono::seconds(30);
    s.rapid_retry_window = std::chrono::seconds(5);
    s.backoff_multiplier = 2.0;
    s.jitter_factor = 0.1;
    s.rapid_retry_backoff_base = 2.0;
    s.max_retry_attempts = 1;
    s.rapid_retry_threshold = 3;
    return s;
}

}  // namespace

ConnectionSettings connection_settings(const RelayTunnelConfig& config) {
    ConnectionSettings s;
    s.reconnect_enabled = config.reconnect_enabled;
    s.max_reconnect_duration = config.max_reconnect_duration;
    s.stable_connection_threshold = config.stable_connection_threshold;
    s.retry.initial_retry_delay = config.initial_retry_delay;
    s.retry.max_retry_delay = config.max_retry_delay;
    s.retry.backoff_multiplier = config.backoff_multiplier;
    s.retry.max_retry_attempts = config.max_retry_attempts;
    return s;
}

ConnectionManager::ConnectionManager(ConnectionSettings settings, Opener open, RetryClocks clocks,
                                     std::shared_ptr<ConnectionObserver> observer)
    : settings_(std::move(settings)),
      open_(std::move(open)),
      clocks_(clocks),
      retry_policy_(settings_.retry, std::move(clocks)),
      observer_(std::move(observer)) {}

asio::awaitable<void> ConnectionManager::tell(ConnectionEvent::Kind kind, bool is_reconnect) {
    auto telling = observer_->on_event(ConnectionEvent{std::move(kind), clocks_.now(), is_reconnect});
    co_await std::move(telling);
}

asio::awaitable<SocketResult> ConnectionManager::connect(std::optional<std::string> reason) {
    const bool recovery = reason && *reason == fallback_recovery_reason;
    if (reason && !recovery && !settings_.reconnect_enabled)
        co_return std::unexpected(TunnelError::of(TunnelError::Kind::ReconnectionDisabled).text());
    if (state_ == ConnectionState::Connecting)
        co_return std::unexpected(TunnelError::of(TunnelError::Kind::InvalidMessage, "Already connecting").text());
    state_ = ConnectionState::Connecting;

    if (reason && !recovery) {
        const auto now = clocks_.now();
        if (!reconnect_started_at_) {
            reconnect_started_at_ = now;
        } else if (const auto elapsed = now - *reconnect_started_at_; elapsed >= settings_.max_reconnect_duration) {
            state_ = ConnectionState::Failed;
            CORVO_LOG_ERROR("Maximum reconnect time exceeded: {} >= {}", base::duration_text(elapsed),
                            base::duration_text(settings_.max_reconnect_duration));
            if (observer_) {
                auto telling = tell(ConnectionEvent::Failed{0, elapsed}, true);
                co_await std::move(telling);
            }
            co_return std::unexpected(TunnelError::of(TunnelError::Kind::ConnectionTimeout).text());
        }
    }
    const bool is_reconnect = reason.has_value();
    if (is_reconnect && observer_) {
        auto telling = tell(ConnectionEvent::Reconnecting{*reason}, true);
        co_await std::move(telling);
    }
    if (connected_at_) {
        const auto stable = clocks_.now() - *connected_at_;
        if (stable >= settings_.stable_connection_threshold) {
            CORVO_LOG_INFO("Connection has been stable for {}, resetting retry state", base::duration_text(stable));
            retry_policy_.reset();
            reconnect_started_at_.reset();
            connected_at_.reset();
        }
    }

    const bool own_policy = !recovery && settings_.reconnect_enabled;
    std::optional<RetryPolicy> one_shot;
    if (own_policy) retry_policy_.set_settings(settings_.retry);
    else one_shot.emplace(one_shot_settings(), clocks_);
    RetryPolicy& policy = own_policy ? retry_policy_ : *one_shot;

    const char* kind = reason ? "WebSocket reconnection attempt " : "WebSocket initial connection attempt ";
    std::uint32_t attempts = 0;
    auto attempt = [&]() -> asio::awaitable<SocketResult> {
        ++attempts;
        if (observer_) {
            auto telling = tell(ConnectionEvent::AttemptStarted{attempts}, is_reconnect);
            co_await std::move(telling);
        }
        auto opening = open_();
        auto opened = co_await std::move(opening);
        if (opened) {
            CORVO_LOG_INFO("{}{} succeeded", kind, attempts);
        } else {
            CORVO_LOG_WARN("{}{} failed: {}", kind, attempts, opened.error());
            if (observer_) {
                auto telling = tell(ConnectionEvent::AttemptFailed{opened.error(), attempts}, is_reconnect);
                co_await std::move(telling);
            }
        }
        co_return opened;
    };
    auto retrying = retry_with_backoff<std::shared_ptr<Socket>, std::string>(policy, attempt,
                                                                            [](const std::string& e) { return e; });
    auto connected = co_await std::move(retrying);
    const auto since_window = [&] {
        return reconnect_started_at_ ? std::chrono::nanoseconds(clocks_.now() - *reconnect_started_at_)
                                     : std::chrono::nanoseconds(0);
    };
    if (connected) {
        state_ = ConnectionState::Connected;
        connected_at_ = clocks_.now();
        if (observer_) {
            auto telling = tell(ConnectionEvent::Connected{attempts, since_window()}, is_reconnect);
            co_await std::move(telling);
        }
        reconnect_started_at_.reset();
        co_return connected;
    }
    state_ = ConnectionState::Failed;
    const auto elapsed = since_window();
    if (observer_) {
        auto telling = tell(ConnectionEvent::Failed{attempts, elapsed}, is_reconnect);
        co_await std::move(telling);
    }
    CORVO_LOG_ERROR("All connection attempts failed after {} attempts in {}: {}", attempts,
                    base::duration_text(elapsed), connected.error());
    co_return connected;
}

}  // namespace corvo::relay

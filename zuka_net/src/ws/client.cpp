#include "ws/client.hpp"

#include "core/engine.hpp"
#include "core/log.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zuka_net::ws {
namespace {

constexpr const char* kWsClientTarget = "zuka_net::ws";

using MessageChan = sync::Chan<Bytes>;
using ErrorChan = sync::Chan<WsError>;
using SignalChan = sync::Chan<int>;
using LogChan = sync::Chan<Bytes>;
using TrafficChan = sync::Chan<std::pair<std::uint32_t, std::uint32_t>>;

class ConnectionEventHandler final : public pylox::ws::Handle {
public:
    ConnectionEventHandler(ErrorChan::Sender e, SignalChan::Sender c, MessageChan::Sender m, LogChan::Sender l,
                           TrafficChan::Sender t)
        : error_tx_(std::move(e)), connected_(std::move(c)), message_tx_(std::move(m)), log_tx_(std::move(l)),
          traffic_tx_(std::move(t)) {}

    std::expected<pylox::ws::Flow, pylox::Error> on_state_changed(std::int32_t state, Bytes url) override {
        log::event(log::Level::trace, kWsClientTarget, "ws state changed", {{"url", quoted(url)}, {"state", std::to_string(state)}});
        if (state == FERROK_WS_CONNECTED) {
            int signal = 1;
            (void)connected_.try_send(signal);
        }
        return state >= 0 && state <= 4 ? pylox::ws::Flow::proceed : pylox::ws::Flow::stop;
    }
    std::expected<pylox::ws::Flow, pylox::Error> on_message(Bytes data) override {
        log::event(log::Level::trace, kWsClientTarget, "on message", {{"buf_size", std::to_string(data.size())}});
        return message_tx_.try_send(data) == sync::TrySend::ok ? pylox::ws::Flow::proceed : pylox::ws::Flow::stop;
    }
    std::expected<pylox::ws::Flow, pylox::Error> on_error(std::int32_t state, Bytes url, Bytes msg) override {
        log::event(log::Level::trace, kWsClientTarget, "on error",
                   {{"state", std::to_string(state)}, {"url", quoted(url)}, {"msg", quoted(msg)}});
        if (error_tx_) {
            WsError e{WsError::Kind::state, corvo::base::utf8::sanitize(msg), corvo::base::utf8::sanitize(url), state};
            (void)error_tx_.try_send(e);
            error_tx_.reset();
        }
        return pylox::ws::Flow::stop;
    }
    void feedback(Bytes text) override {
        log::event(log::Level::trace, kWsClientTarget, "feedback", {{"msg", quoted(text)}});
        (void)log_tx_.try_send(text);
    }
    void traffic_changed(std::uint32_t sent, std::uint32_t received) override {
        log::event(log::Level::trace, kWsClientTarget, "traffic changed",
                   {{"sent_bytes", std::to_string(sent)}, {"received_bytes", std::to_string(received)}});
        std::pair<std::uint32_t, std::uint32_t> p{sent, received};
        (void)traffic_tx_.try_send(p);
    }

private:
    ErrorChan::Sender error_tx_;
    SignalChan::Sender connected_;
    MessageChan::Sender message_tx_;
    LogChan::Sender log_tx_;
    TrafficChan::Sender traffic_tx_;
};

boost::asio::awaitable<void> log_task(LogChan::Receiver rx, std::shared_ptr<WsHandle> h) {
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) co_return;
        h->log(std::move(*item));
    }
}

boost::asio::awaitable<void> traffic_task(TrafficChan::Receiver rx, std::shared_ptr<WsHandle> h) {
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) co_return;
        h->on_traffic(item->first, item->second);
    }
}

boost::asio::awaitable<void> driver_task(pylox::ws::Driver d, std::unique_ptr<pylox::ws::Handle> h) {
    co_await pylox::ws::Driver::run(std::move(d), std::move(h));
}

// On the way out of the online phase: the sender goes, then the host hears "offline".
struct OfflineGuard {
    WsClient* client;
    std::function<void()> on_exit;
    ~OfflineGuard() { on_exit(); }
};

}  // namespace

std::string WsError::display() const {
    if (kind == Kind::custom) return "custom error: '" + text + "'";
    return "ws error state=" + std::to_string(state) + ", msg=" + text;
}

pylox::ws::ConnectionParams ConnectionParamsBuilder::build() const {
    pylox::ws::ConnectionParams p;
    p.add_urls(url.c_str());
    Cronet_WSClientConnectionParams_ignoreOfflineState_set(p.get(), ignore_offline_state);
    bool bypass = no_proxy;
    if (!bypass)
        if (const Config* cfg = config()) bypass = cfg->with_proxy([](const ProxyMode& m) { return is_none(m); });
    Cronet_WSClientConnectionParams_load_flags_set(p.get(), bypass ? FERROK_LOAD_BYPASS_PROXY : 0);
    if (timeout) Cronet_WSClientConnectionParams_timeout_set(p.get(), *timeout);
    Cronet_WSClientConnectionParams_sharedConnection_set(p.get(), shared_connection);
    for (const auto& [n, v] : headers) p.add_custom_header(n.c_str(), v.c_str());
    if (tidewell_config) {
        const auto& t = *tidewell_config;
        Cronet_WSClientConnectionParams_fpid_set(p.get(), t.fpid);
        Cronet_WSClientConnectionParams_appId_set(p.get(), t.app_id);
        Cronet_WSClientConnectionParams_deviceId_set(p.get(), t.device_id);
        Cronet_WSClientConnectionParams_appKey_set(p.get(), t.app_key.c_str());
        if (t.install_id) Cronet_WSClientConnectionParams_installId_set(p.get(), *t.install_id);
        if (t.app_state_report_enabled)
            Cronet_WSClientConnectionParams_appStateReportEnabled_set(p.get(), *t.app_state_report_enabled);
        if (t.app_version) Cronet_WSClientConnectionParams_appVersion_set(p.get(), *t.app_version);
        p.set_mode(0);
    } else {
        p.set_mode(1);
    }
    return p;
}

struct WsClient::Online {
    pylox::ws::Sender sender;
    MessageChan::Receiver messages;
    ErrorChan::Receiver errors;
};

boost::asio::awaitable<std::expected<WsClient::Online, WsError>> WsClient::connect() {
    auto params = std::make_optional(params_.build());
    const pylox::Client* client = pylox::GlobalClient::try_get();
    if (!client) co_return std::unexpected(WsError::custom("not init"));
    auto [sender, driver] = pylox::ws::with_executor(client->executor, *params);
    driver.set_mode(2);
    auto [connected_tx, connected_rx] = SignalChan::make(1);
    auto [error_tx, error_rx] = ErrorChan::make(1);
    auto [message_tx, message_rx] = MessageChan::make(MessageChan::unbounded);
    auto [log_tx, log_rx] = LogChan::make(LogChan::unbounded);
    auto [traffic_tx, traffic_rx] = TrafficChan::make(TrafficChan::unbounded);
    // The client's tasks share its worker.
    const auto ex = co_await boost::asio::this_coro::executor;
    spawn_on(ex, log_task(std::move(log_rx), handler_));
    spawn_on(ex, traffic_task(std::move(traffic_rx), handler_));
    spawn_on(ex, driver_task(std::move(driver),
                      std::make_unique<ConnectionEventHandler>(std::move(error_tx), std::move(connected_tx),
                                                               std::move(message_tx), std::move(log_tx),
                                                               std::move(traffic_tx))));
    // Wait for the first of: connected, a message, an error. A source that ended drops out; when
    // messages and errors both ended, the attempt counts as connected.
    enum class First { connected, message, error } first = First::connected;
    std::optional<WsError> error;
    bool messages_open = true, errors_open = true;
    for (;;) {
        co_await sync::wait_any(&connected_rx, messages_open ? &message_rx : nullptr, errors_open ? &error_rx : nullptr);
        std::optional<int> sig;
        if (connected_rx.try_recv(sig) == sync::TryRecv::item) break;
        std::optional<Bytes> msg;
        const auto mr = messages_open ? message_rx.try_recv(msg) : sync::TryRecv::closed;
        if (mr == sync::TryRecv::item) {
            first = First::message;
            break;
        }
        if (mr == sync::TryRecv::closed) messages_open = false;
        const auto er = errors_open ? error_rx.try_recv(error) : sync::TryRecv::closed;
        if (er == sync::TryRecv::item) {
            first = First::error;
            break;
        }
        if (er == sync::TryRecv::closed) errors_open = false;
        if (!messages_open && !errors_open) break;
    }
    params.reset();
    if (first == First::connected) co_return Online{std::move(sender), std::move(message_rx), std::move(error_rx)};
    // The driver sees its outgoing queue closed (the sender goes here) and stops the connection.
    if (first == First::message) co_return std::unexpected(WsError::custom("unexpected message before connected"));
    co_return std::unexpected(std::move(*error));
}

boost::asio::awaitable<AttemptOutcome> WsClient::event_loop() {
    auto connected = co_await connect();
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    Online online = std::move(*connected);
    {
        std::unique_lock lock(lock_);
        sender_ = std::move(online.sender);
    }
    handler_->on_online_state(0);
    OfflineGuard guard{this, [this] {
                           take_sender();
                           handler_->on_online_state(1);
                       }};
    bool messages_open = true, errors_open = true;
    for (;;) {
        co_await sync::wait_any(messages_open ? &online.messages : nullptr, errors_open ? &online.errors : nullptr);
        std::optional<Bytes> msg;
        const auto mr = messages_open ? online.messages.try_recv(msg) : sync::TryRecv::closed;
        if (mr == sync::TryRecv::item) {
            auto r = handler_->handle_server_push(std::move(*msg));
            if (!r) co_return std::unexpected(std::move(r.error()));
            continue;
        }
        if (mr == sync::TryRecv::closed) messages_open = false;
        std::optional<WsError> err;
        const auto er = errors_open ? online.errors.try_recv(err) : sync::TryRecv::closed;
        if (er == sync::TryRecv::item) co_return std::unexpected(std::move(*err));
        if (er == sync::TryRecv::closed) errors_open = false;
        if (!messages_open && !errors_open) co_return AttemptOutcome{};
    }
}

boost::asio::awaitable<void> WsClient::launch(std::shared_ptr<WsClient> self) {
    for (;;) {
        AttemptOutcome outcome = co_await self->event_loop();
        self->take_sender();
        auto delay = self->handler_->retry_until(outcome);
        if (!delay) co_return;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

std::optional<pylox::ws::Sender> WsClient::take_sender() {
    std::unique_lock lock(lock_);
    auto out = std::move(sender_);
    sender_.reset();
    return out;
}

void WsClient::close() { take_sender(); }

bool WsClient::blocking_send(Bytes data) {
    std::optional<pylox::ws::Sender> s;
    {
        std::shared_lock lock(lock_);
        if (!sender_) return false;
        s = *sender_;
    }
    return !s->blocking_send_bytes(std::move(data)).has_value();
}

bool WsClient::is_online() const {
    std::shared_lock lock(lock_);
    return sender_.has_value();
}

}  // namespace zuka_net::ws

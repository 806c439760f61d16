#pragma once
// The engine's WebSocket client as a Sender (any thread queues outgoing messages) and a Driver
// (one task that starts the connection, hands queued messages to the engine and passes every
// engine event, in order, to a handler).

#include "pylox/body.hpp"
#include "sync/chan.hpp"

#include <ferrok/ferrok.h>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <variant>

namespace zuka_net::pylox::ws {

class ConnectionParams {
public:
    ConnectionParams();
    ConnectionParams(ConnectionParams&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ConnectionParams(const ConnectionParams&) = delete;
    ~ConnectionParams();
    void add_urls(const char* url);
    void set_mode(std::int32_t mode);
    void add_custom_header(const char* name, const char* value);
    Cronet_WSClientConnectionParams* get() const { return p_; }

private:
    Cronet_WSClientConnectionParams* p_;
};

struct StateChanged {
    std::int32_t state;
    Bytes url;
};
struct Message {
    Bytes data;
};
struct ConnectionError {
    std::int32_t state;
    Bytes url;
    Bytes error;
};
struct FeedbackLog {
    Bytes log;
};
struct TrafficChanged {
    std::uint32_t sent, received;
};
using Event = std::variant<StateChanged, Message, ConnectionError, FeedbackLog, TrafficChanged>;
using EventChan = sync::Chan<Event>;
using OutChan = sync::Chan<Bytes>;

enum class Flow { proceed, stop };

class Handle {
public:
    virtual ~Handle() = default;
    virtual std::expected<Flow, Error> on_state_changed(std::int32_t state, Bytes url) = 0;
    virtual std::expected<Flow, Error> on_message(Bytes data) = 0;
    virtual std::expected<Flow, Error> on_error(std::int32_t state, Bytes url, Bytes error) = 0;
    virtual void feedback(Bytes log) = 0;
    virtual void traffic_changed(std::uint32_t sent, std::uint32_t received) = 0;
};

class Sender {
public:
    Sender() = default;
    explicit Sender(OutChan::Sender tx) : tx_(std::move(tx)) {}
    explicit operator bool() const { return static_cast<bool>(tx_); }
    // Blocks until the message is queued; hands it back when the queue is closed.
    std::optional<Bytes> blocking_send_bytes(Bytes data) const { return tx_.blocking_send(std::move(data)); }

private:
    OutChan::Sender tx_;
};

class Driver {
public:
    Driver(Cronet_WSClientDelegate* d, Cronet_WSClient* c, OutChan::Receiver out, EventChan::Receiver ev)
        : delegate_(d), client_(c), out_(std::move(out)), events_(std::move(ev)) {}
    Driver(Driver&& o) noexcept
        : delegate_(std::exchange(o.delegate_, nullptr)), client_(std::exchange(o.client_, nullptr)),
          out_(std::move(o.out_)), events_(std::move(o.events_)) {}
    Driver(const Driver&) = delete;
    ~Driver();
    void set_mode(std::int32_t mode) { Cronet_WSClient_SetupMode(client_, mode); }

    // Runs the connection until the handler stops it, the outgoing queue closes or the events end.
    static boost::asio::awaitable<void> run(Driver d, std::unique_ptr<Handle> h);

private:
    boost::asio::awaitable<void> loop(Handle& h);
    Cronet_WSClientDelegate* delegate_;
    Cronet_WSClient* client_;
    OutChan::Receiver out_;
    EventChan::Receiver events_;
};

std::pair<Sender, Driver> with_executor(Cronet_Executor* executor, const ConnectionParams& params);

}  // namespace zuka_net::pylox::ws

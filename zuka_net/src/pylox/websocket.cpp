#include "pylox/websocket.hpp"

#include <random>

namespace zuka_net::pylox::ws {
namespace {

struct DelegateContext {
    EventChan::Sender events;
};

EventChan::Sender* events_of(Cronet_WSClientDelegate* self) {
    PYLOX_ASSERT(self != nullptr);
    auto* ctx = static_cast<DelegateContext*>(Cronet_WSClientDelegate_GetClientContext(self));
    return ctx ? &ctx->events : nullptr;
}

void push(Cronet_WSClientDelegate* self, Event e) {
    if (auto* tx = events_of(self)) (void)tx->try_send(e);  // a closed queue drops the event
}

void on_connection_state_changed(Cronet_WSClientDelegate* self, int32_t state, const char* url) {
    PYLOX_ASSERT(self != nullptr);
    PYLOX_ASSERT(url != nullptr);
    push(self, StateChanged{state, url});
}
void on_connection_error(Cronet_WSClientDelegate* self, int32_t state, const char* url, const char* error) {
    PYLOX_ASSERT(self != nullptr);
    PYLOX_ASSERT(url != nullptr);
    PYLOX_ASSERT(error != nullptr);
    push(self, ConnectionError{state, url, error});
}
void on_message_received(Cronet_WSClientDelegate* self, const void* data, size_t length) {
    PYLOX_ASSERT(self != nullptr);
    push(self, Message{Bytes(static_cast<const char*>(data), length)});
}
void on_feedback_log(Cronet_WSClientDelegate* self, const char* log) {
    PYLOX_ASSERT(self != nullptr);
    PYLOX_ASSERT(log != nullptr);
    push(self, FeedbackLog{log});
}
void on_traffic_changed(Cronet_WSClientDelegate* self, void*, uint32_t sent, uint32_t received) {
    PYLOX_ASSERT(self != nullptr);
    push(self, TrafficChanged{sent, received});
}

// Stops the engine connection however the run ends.
struct ClientStop {
    explicit ClientStop(Cronet_WSClient* c) : client(c) {}
    ClientStop(const ClientStop&) = delete;
    ClientStop& operator=(const ClientStop&) = delete;
    ~ClientStop() { Cronet_WSClient_StopConnection(client); }
    Cronet_WSClient* client;
};

std::expected<Flow, Error> dispatch(Handle& h, Event e) {
    struct V {
        Handle& h;
        std::expected<Flow, Error> operator()(StateChanged& s) const { return h.on_state_changed(s.state, std::move(s.url)); }
        std::expected<Flow, Error> operator()(Message& m) const { return h.on_message(std::move(m.data)); }
        std::expected<Flow, Error> operator()(ConnectionError& c) const {
            return h.on_error(c.state, std::move(c.url), std::move(c.error));
        }
        std::expected<Flow, Error> operator()(FeedbackLog& f) const {
            h.feedback(std::move(f.log));
            return Flow::proceed;
        }
        std::expected<Flow, Error> operator()(TrafficChanged& t) const {
            h.traffic_changed(t.sent, t.received);
            return Flow::proceed;
        }
    };
    return std::visit(V{h}, e);
}

}  // namespace

ConnectionParams::ConnectionParams() : p_(Cronet_WSClientConnectionParams_Create()) {
    Cronet_WSClientConnectionParams_sharedConnection_set(p_, false);
}
ConnectionParams::~ConnectionParams() {
    if (p_) Cronet_WSClientConnectionParams_Destroy(p_);
}
void ConnectionParams::add_urls(const char* url) { Cronet_WSClientConnectionParams_urls_add(p_, url); }
void ConnectionParams::set_mode(std::int32_t mode) { Cronet_WSClientConnectionParams_mode_set(p_, mode); }
void ConnectionParams::add_custom_header(const char* name, const char* value) {
    Cronet_WSClientConnectionParams_customHeaders_add(p_, name, value);
}

std::pair<Sender, Driver> with_executor(Cronet_Executor* executor, const ConnectionParams& params) {
    Cronet_WSClient* client = Cronet_WSClient_Create();
    auto [out_tx, out_rx] = OutChan::make(3);
    auto [ev_tx, ev_rx] = EventChan::make(EventChan::unbounded);
    auto* ctx = new DelegateContext{std::move(ev_tx)};
    Cronet_WSClientDelegate* delegate =
        Cronet_WSClientDelegate_CreateWith(&on_connection_state_changed, &on_connection_error, &on_message_received,
                                           &on_feedback_log, &on_traffic_changed);
    Cronet_WSClientDelegate_SetClientContext(delegate, ctx);
    Cronet_WSClient_ConfigConnection(client, params.get());
    Cronet_WSClient_AddDelegate(client, delegate, executor);
    return {Sender(std::move(out_tx)), Driver(delegate, client, std::move(out_rx), std::move(ev_rx))};
}

Driver::~Driver() {
    if (!client_) return;
    Cronet_WSClient_RemoveDelegate(client_, delegate_);
    delete static_cast<DelegateContext*>(Cronet_WSClientDelegate_GetClientContext(delegate_));
    Cronet_WSClientDelegate_Destroy(delegate_);
    Cronet_WSClient_Destroy(client_);
    out_.close();
    events_.close();
}

boost::asio::awaitable<void> Driver::run(Driver d, std::unique_ptr<Handle> h) {
    Cronet_WSClient_StartConnection(d.client_);
    std::optional<ClientStop> stop;
    stop.emplace(d.client_);
    co_await d.loop(*h);
    // The engine connection stops, then the driver goes, then the handler.
    stop.reset();
    { Driver gone = std::move(d); }
    h.reset();
}

boost::asio::awaitable<void> Driver::loop(Handle& handler) {
    Driver& d = *this;
    Handle* h = &handler;
    thread_local std::minstd_rand rng{std::random_device{}()};
    for (;;) {
        co_await sync::wait_any(&d.events_, &d.out_);
        // Neither queue has priority when both are ready.
        const bool events_first = rng() & 1;
        bool handled = false;
        for (int pass = 0; pass < 2 && !handled; ++pass) {
            if ((pass == 0) == events_first) {
                std::optional<Event> e;
                const auto r = d.events_.try_recv(e);
                if (r == sync::TryRecv::closed) co_return;
                if (r == sync::TryRecv::item) {
                    handled = true;
                    auto flow = dispatch(*h, std::move(*e));
                    if (!flow || *flow == Flow::stop) co_return;
                }
            } else {
                std::optional<Bytes> msg;
                const auto r = d.out_.try_recv(msg);
                if (r == sync::TryRecv::closed) co_return;
                if (r == sync::TryRecv::item) {
                    handled = true;
                    Cronet_WSClient_AsyncSendBinary(d.client_, msg->data(), msg->size());
                }
            }
        }
    }
}

}  // namespace zuka_net::pylox::ws

// The engine's WebSocket client over Boost.Beast: one process-wide I/O thread, one session per
// started connection, delegate callbacks posted through the executor each delegate was added with.
// Connections are made directly (no proxy); the connection time-out is in milliseconds.
#include "internal.hpp"
#include "websocket_handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <pthread.h>

#include <deque>
#include <string_view>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct Cronet_WSClientDelegate {
    Cronet_WSClientDelegate_OnConnectionStateChangedFunc on_state;
    Cronet_WSClientDelegate_OnConnectionErrorFunc on_error;
    Cronet_WSClientDelegate_OnMessageReceivedFunc on_message;
    Cronet_WSClientDelegate_OnFeedbackLogFunc on_feedback;
    Cronet_WSClientDelegate_OnTrafficChangedFunc on_traffic;
    Cronet_ClientContext context = nullptr;
};

struct Cronet_WSClientConnectionParams {
    std::vector<std::string> urls;
    std::vector<ferrok::HeaderPair> headers;
    boost::json::object values;  // every other setting, for the trace
    std::uint32_t timeout = 0;
};

namespace ferrok {
namespace {

struct WsIo {
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
    std::thread thread{[this] {
        pthread_setname_np(pthread_self(), "ferrok-ws");
        ioc.run();
    }};
};

// Started on first use and kept for the life of the process.
WsIo& ws_io() {
    static WsIo* io = new WsIo;
    return *io;
}

// The registered delegates. A callback runs under the lock and only while its delegate is still
// registered, so once RemoveDelegate returns no callback of that delegate runs or starts.
struct Gate {
    std::mutex m;
    std::vector<std::pair<Cronet_WSClientDelegate*, Cronet_Executor*>> delegates;

    template <class F>
    void emit(std::shared_ptr<Gate> self, F f) {
        std::lock_guard lock(m);
        for (auto [d, ex] : delegates) {
            post(ex, [self, d, f] {
                std::lock_guard inner(self->m);
                for (auto [d2, ex2] : self->delegates)
                    if (d2 == d) {
                        f(d);
                        return;
                    }
            });
        }
    }
};

struct Session : std::enable_shared_from_this<Session> {
    Session(std::shared_ptr<Gate> g, Cronet_WSClientConnectionParams p)
        : gate(std::move(g)), params(std::move(p)), strand(asio::make_strand(ws_io().ioc)), ws(strand) {}

    std::shared_ptr<Gate> gate;
    Cronet_WSClientConnectionParams params;
    asio::strand<asio::io_context::executor_type> strand;
    WsStream ws;
    std::deque<std::string> out;
    bool writing = false;
    bool stopped = false;
    bool open = false;
    int state = FERROK_WS_IDLE;
    std::uint32_t sent = 0;
    std::uint32_t received = 0;
    std::string url;

    void emit_state(int s) {
        state = s;
        trace("ws.on_connection_state_changed", {{"state", s}, {"url", url}});
        gate->emit(gate, [s, u = url](Cronet_WSClientDelegate* d) { d->on_state(d, s, u.c_str()); });
    }
    void emit_error(const std::string& msg) {
        trace("ws.on_connection_error", {{"state", state}, {"url", url}, {"error", msg}});
        gate->emit(gate, [s = state, u = url, msg](Cronet_WSClientDelegate* d) {
            d->on_error(d, s, u.c_str(), msg.c_str());
        });
    }
    void emit_message(std::string data) {
        auto shared = std::make_shared<std::string>(std::move(data));
        gate->emit(gate, [shared](Cronet_WSClientDelegate* d) { d->on_message(d, shared->data(), shared->size()); });
    }
    void emit_feedback(std::string log) {
        gate->emit(gate, [log](Cronet_WSClientDelegate* d) { d->on_feedback(d, log.c_str()); });
    }
    void emit_traffic() {
        gate->emit(gate, [s = sent, r = received](Cronet_WSClientDelegate* d) { d->on_traffic(d, nullptr, s, r); });
    }

    // Starts one of the session's tasks (its run, a write loop, its stop) on the strand. The session
    // owns them: stopping it (StopConnection, or the client's destruction) ends the run and the write
    // loop, and the stop ends with its close.
    void spawn(asio::awaitable<void> work) {
        asio::co_spawn(strand, std::move(work), [self = shared_from_this()](std::exception_ptr failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                trace("ws.task_failed", {{"url", self->url}, {"error", e.what()}});
            } catch (...) {
                trace("ws.task_failed", {{"url", self->url}});
            }
        });
    }
};

// A header the handshake can carry as given: a token for a name, a value without line breaks or
// other control bytes (a tab aside). Anything else would change the request's lines.
bool valid_header(const HeaderPair& h) {
    if (h.name.empty()) return false;
    for (unsigned char c : h.name) {
        const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!token) return false;
    }
    for (unsigned char c : h.value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Started with writing already set, so that one write loop runs at a time.
asio::awaitable<void> write_loop(std::shared_ptr<Session> s) {
    while (!s->out.empty() && s->open) {
        std::string msg = std::move(s->out.front());
        s->out.pop_front();
        s->ws.binary(true);
        auto [ec, n] = co_await s->ws.async_write(asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        s->sent += static_cast<std::uint32_t>(n);
        s->emit_traffic();
    }
    s->writing = false;
}

asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
    s->url = s->params.urls.empty() ? std::string() : s->params.urls.front();
    s->emit_state(FERROK_WS_CONNECTING);
    auto parsed = boost::urls::parse_uri(s->url);
    if (!parsed || (parsed->scheme() != "ws")) {
        s->emit_error("unsupported url: " + s->url);
        co_return;
    }
    for (const auto& h : s->params.headers)
        if (!valid_header(h)) {
            s->emit_error("invalid header: " + h.name);
            co_return;
        }
    const std::string host(parsed->host());
    const std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string("80");
    std::string target(parsed->encoded_target());
    if (target.empty()) target = "/";

    auto& stream = beast::get_lowest_layer(s->ws);
    stream.expires_after(std::chrono::milliseconds(s->params.timeout ? s->params.timeout : 30000));
    tcp::resolver resolver(s->strand);
    auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) {
        s->emit_error("resolve: " + rec.message());
        co_return;
    }
    if (s->stopped) co_return;
    auto [cec, ep] = co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) {
        s->emit_error("connect: " + cec.message());
        co_return;
    }
    if (s->stopped) co_return;
    const boost::system::error_code hec = co_await ws_handshake(s->ws, host + ":" + port, target, s->params.headers);
    if (hec) {
        s->emit_error("handshake: " + hec.message());
        co_return;
    }
    stream.expires_never();
    s->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    s->open = true;
    if (s->stopped) {
        s->open = false;
        co_await s->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    s->emit_state(FERROK_WS_CONNECTED);
    s->emit_feedback("connected to " + s->url);
    if (!s->out.empty() && !s->writing) {
        s->writing = true;
        s->spawn(write_loop(s));
    }
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await s->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            s->open = false;
            if (s->stopped) co_return;
            if (ec == websocket::error::closed) {
                s->emit_feedback("closed by server");
                s->emit_state(FERROK_WS_CLOSED);
            } else {
                s->emit_error("read: " + ec.message());
            }
            co_return;
        }
        s->received += static_cast<std::uint32_t>(n);
        s->emit_message(beast::buffers_to_string(buffer.data()));
        s->emit_traffic();
    }
}

asio::awaitable<void> stop_session(std::shared_ptr<Session> s) {
    if (s->stopped) co_return;
    s->stopped = true;
    if (s->open) {
        s->open = false;
        co_await s->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    } else {
        beast::get_lowest_layer(s->ws).cancel();
    }
}

}  // namespace
}  // namespace ferrok

struct Cronet_WSClient {
    std::mutex m;
    std::shared_ptr<ferrok::Gate> gate = std::make_shared<ferrok::Gate>();
    Cronet_WSClientConnectionParams params;
    std::int32_t mode = 0;
    std::shared_ptr<ferrok::Session> session;
};

using ferrok::id_of;
using ferrok::text;
using ferrok::trace;

extern "C" {

Cronet_WSClientDelegate* Cronet_WSClientDelegate_CreateWith(
    Cronet_WSClientDelegate_OnConnectionStateChangedFunc on_state_changed,
    Cronet_WSClientDelegate_OnConnectionErrorFunc on_error, Cronet_WSClientDelegate_OnMessageReceivedFunc on_message,
    Cronet_WSClientDelegate_OnFeedbackLogFunc on_feedback_log,
    Cronet_WSClientDelegate_OnTrafficChangedFunc on_traffic_changed) {
    return new Cronet_WSClientDelegate{on_state_changed, on_error, on_message, on_feedback_log, on_traffic_changed};
}
void Cronet_WSClientDelegate_Destroy(Cronet_WSClientDelegate* self) { delete self; }
void Cronet_WSClientDelegate_SetClientContext(Cronet_WSClientDelegate* self, Cronet_ClientContext context) {
    self->context = context;
}
Cronet_ClientContext Cronet_WSClientDelegate_GetClientContext(Cronet_WSClientDelegate* self) {
    return self->context;
}

Cronet_WSClientConnectionParams* Cronet_WSClientConnectionParams_Create(void) {
    return new Cronet_WSClientConnectionParams;
}
void Cronet_WSClientConnectionParams_Destroy(Cronet_WSClientConnectionParams* self) { delete self; }
void Cronet_WSClientConnectionParams_urls_add(Cronet_WSClientConnectionParams* self, const char* url) {
    self->urls.push_back(text(url));
}
void Cronet_WSClientConnectionParams_customHeaders_add(Cronet_WSClientConnectionParams* self, const char* name,
                                                       const char* value) {
    self->headers.push_back({text(name), text(value)});
}
void Cronet_WSClientConnectionParams_timeout_set(Cronet_WSClientConnectionParams* self, uint32_t timeout) {
    self->timeout = timeout;
    self->values["timeout"] = timeout;
}
#define FERROK_WS_PARAM(name, type)                                                                  \
    void Cronet_WSClientConnectionParams_##name##_set(Cronet_WSClientConnectionParams* self, type value) { \
        self->values[#name] = value;                                                                 \
    }
FERROK_WS_PARAM(sharedConnection, bool)
FERROK_WS_PARAM(mode, int32_t)
FERROK_WS_PARAM(ignoreOfflineState, bool)
FERROK_WS_PARAM(load_flags, int32_t)
FERROK_WS_PARAM(fpid, uint32_t)
FERROK_WS_PARAM(appId, uint32_t)
FERROK_WS_PARAM(deviceId, int64_t)
FERROK_WS_PARAM(installId, int64_t)
FERROK_WS_PARAM(appStateReportEnabled, bool)
FERROK_WS_PARAM(appVersion, uint32_t)
#undef FERROK_WS_PARAM
void Cronet_WSClientConnectionParams_appKey_set(Cronet_WSClientConnectionParams* self, const char* value) {
    self->values["appKey"] = text(value);
}

Cronet_WSClient* Cronet_WSClient_Create(void) { return new Cronet_WSClient; }

void Cronet_WSClient_Destroy(Cronet_WSClient* self) {
    trace("Cronet_WSClient_Destroy", {{"client", id_of(self)}});
    // A session left running would read its socket for the life of the process.
    if (self->session) asio::post(self->session->strand, [s = self->session] { s->spawn(ferrok::stop_session(s)); });
    delete self;
}

void Cronet_WSClient_ConfigConnection(Cronet_WSClient* self, Cronet_WSClientConnectionParams* params) {
    std::lock_guard lock(self->m);
    self->params = *params;
    boost::json::array headers;
    for (const auto& h : params->headers) headers.push_back(boost::json::array{h.name, h.value});
    boost::json::array urls;
    for (const auto& u : params->urls) urls.push_back(boost::json::string(u));
    trace("Cronet_WSClient_ConfigConnection",
          {{"client", id_of(self)}, {"urls", std::move(urls)}, {"headers", std::move(headers)}, {"params", params->values}});
}

void Cronet_WSClient_AddDelegate(Cronet_WSClient* self, Cronet_WSClientDelegate* delegate, Cronet_Executor* executor) {
    std::lock_guard lock(self->gate->m);
    self->gate->delegates.emplace_back(delegate, executor);
}

void Cronet_WSClient_RemoveDelegate(Cronet_WSClient* self, Cronet_WSClientDelegate* delegate) {
    std::lock_guard lock(self->gate->m);
    std::erase_if(self->gate->delegates, [&](const auto& p) { return p.first == delegate; });
}

void Cronet_WSClient_SetupMode(Cronet_WSClient* self, int32_t mode) {
    std::lock_guard lock(self->m);
    self->mode = mode;
    trace("Cronet_WSClient_SetupMode", {{"client", id_of(self)}, {"mode", mode}});
}

void Cronet_WSClient_StartConnection(Cronet_WSClient* self) {
    std::lock_guard lock(self->m);
    trace("Cronet_WSClient_StartConnection", {{"client", id_of(self)}});
    if (self->session) return;
    self->session = std::make_shared<ferrok::Session>(self->gate, self->params);
    asio::post(self->session->strand, [s = self->session] { s->spawn(ferrok::run_session(s)); });
}

void Cronet_WSClient_StopConnection(Cronet_WSClient* self) {
    std::lock_guard lock(self->m);
    trace("Cronet_WSClient_StopConnection", {{"client", id_of(self)}});
    if (!self->session) return;
    asio::post(self->session->strand, [s = self->session] { s->spawn(ferrok::stop_session(s)); });
}

void Cronet_WSClient_AsyncSendBinary(Cronet_WSClient* self, const void* data, size_t length) {
    std::lock_guard lock(self->m);
    if (!self->session) return;
    auto s = self->session;
    std::string msg(static_cast<const char*>(data), length);
    asio::post(s->strand, [s, msg = std::move(msg)]() mutable {
        s->out.push_back(std::move(msg));
        if (s->open && !s->writing) {
            s->writing = true;
            s->spawn(ferrok::write_loop(s));
        }
    });
}

}  // extern "C"

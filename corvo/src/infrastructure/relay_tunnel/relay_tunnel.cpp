#include "infrastructure/relay_tunnel/relay_tunnel.hpp"
#include "infrastructure/relay_tunnel/proxy_handler.hpp"
#include "infrastructure/relay_tunnel/relay_outbox.hpp"
#include "infrastructure/relay_tunnel/relay_records.hpp"
#include "infrastructure/relay_tunnel/relay_socket.hpp"
#include "infrastructure/relay_tunnel/stream_processing.hpp"
#include "infrastructure/relay_tunnel/tunnel_error.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/deadline.hpp"
#include "corvo/base/duration_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace corvo::relay {

namespace asio = boost::asio;
namespace bj = boost::json;

std::string build_tunnel_ws_url(std::string_view base_url, std::string_view tunnel_id) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url) + "/tunnel/" + std::string(tunnel_id) + "?http_fallback=true";
}

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string response(const std::string& id, bj::value result) {
    JsonRpcResponse r;
    r.id = id;
    r.result = std::move(result);
    return message_text(r);
}

std::string error_response(const std::string& id, std::int32_t code, std::string message, bj::object data) {
    JsonRpcResponse r;
    r.id = id;
    r.error = JsonRpcError{code, std::move(message), bj::value(std::move(data))};
    return message_text(r);
}

template <class Params>
std::string notification(const char* method, const Params& params) {
    JsonRpcMessage m;
    m.method = method;
    m.params = json::encode(params);
    return message_text(m);
}

bj::object meta_object(const std::optional<Meta>& meta) {
    bj::object o;
    if (meta)
        for (const auto& [k, v] : *meta) o[k] = v;
    return o;
}

std::string ping_answer(const std::string& id, const RpcPingParams& params) {
    RpcPingResult result;
    result.timestamp = params.timestamp;
    result.server_timestamp = now_ms();
    result.meta = params.meta;
    return response(id, json::encode(result));
}

std::string cancel_answer(const std::string& id, const std::string& target_id, bool found, const std::optional<Meta>& meta) {
    if (!found) {
        bj::object data;
        data["stream_id"] = target_id;
        return error_response(id, code_stream_not_found, "Stream not found", std::move(data));
    }
    bj::object result;
    result["cancelled"] = true;
    result["target_id"] = target_id;
    result["meta"] = meta_object(meta);
    return response(id, std::move(result));
}

// The answer to an "sse.open" the proxy handler refused.
std::string open_failed(const std::string& id, const TunnelError& error) {
    if (error.kind == TunnelError::Kind::HttpResponse)
        return error_response(id, upstream_failure_code(error.status), error.detail,
                              upstream_failure_detail(error.status, error.body));
    return error_response(id, code_proxy_handler, "Proxy handler error", proxy_handler_failure_detail());
}

std::string opened(const std::string& id, const std::string& stream_id, const std::optional<Meta>& meta) {
    bj::object result;
    result["stream_id"] = stream_id;
    result["status"] = "opened";
    result["meta"] = meta_object(meta);
    return response(id, std::move(result));
}

// ---- the tunnel ----

// A stream's notifications, queued for the writer.
class OutboxSink final : public StreamSink {
public:
    explicit OutboxSink(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
    asio::awaitable<bool> send(JsonRpcMessage notification) override {
        co_return co_await outbox_->put_stream(message_text(notification));
    }

private:
    std::shared_ptr<Outbox> outbox_;
};

class Tunnel final : public RelayTunnel, public std::enable_shared_from_this<Tunnel> {
public:
    Tunnel(RelayTunnelConfig config, std::string id)
        : config_(std::move(config)),
          id_(std::move(id)) {}

    const std::string& tunnel_id() const override { return id_; }

    void start(std::shared_ptr<Socket> socket) {
        auto outbox = std::make_shared<Outbox>(base::task_runtime().executor(), config_.max_queued_bytes);
        {
            std::lock_guard lock(m_);
            socket_ = socket;
            outbox_ = outbox;
            streams_token_ = base::CancellationToken();
            heartbeat_ = HeartbeatState{};
        }
        open_ = true;
        tasks_.spawn(read_loop(shared_from_this(), socket, outbox), socket->strand());
        tasks_.spawn(write_loop(socket, outbox), socket->strand());
        if (config_.heartbeat.heartbeat_enabled && config_.heartbeat.heartbeat_interval_ms >= 2)
            tasks_.spawn(heartbeat_loop(shared_from_this(), socket));
    }

    asio::awaitable<bool> is_healthy() override { co_return open_.load(); }

    asio::awaitable<std::expected<void, std::string>> reconnect(std::string reason) override {
        const auto closed = [] { return std::unexpected(TunnelError::of(TunnelError::Kind::TunnelClosed).text()); };
        if (closed_) co_return closed();
        CORVO_LOG_INFO("[CustomModelProxy] reconnecting the relay tunnel: {}", reason);
        co_await stop("reconnecting");
        auto connecting = connect_with_retries(config_, build_tunnel_ws_url(config_.base_url, id_));
        auto connected = co_await std::move(connecting);
        if (!connected) co_return std::unexpected(std::move(connected.error()));
        // Shut down meanwhile: the new connection is not kept.
        if (closed_) {
            auto socket = std::move(*connected);
            co_await asio::co_spawn(socket->strand(), socket->close("shutdown"), asio::use_awaitable);
            co_return closed();
        }
        start(std::move(*connected));
        co_return std::expected<void, std::string>{};
    }

    // The streams are cleaned up and the socket closed within 3 s; past that the work goes on in
    // the tunnel's own tasks and the caller is told of the time-out.
    asio::awaitable<std::expected<void, std::string>> shutdown() override {
        using Result = std::expected<void, std::string>;
        if (closed_.exchange(true)) co_return Result(std::unexpected(TunnelError::of(TunnelError::Kind::TunnelClosed).text()));
        using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
        tasks_.spawn([](std::shared_ptr<Tunnel> self, std::shared_ptr<Done> done) -> asio::awaitable<void> {
            std::size_t streams = 0;
            {
                std::lock_guard lock(self->m_);
                streams = self->streams_.size();
            }
            CORVO_LOG_INFO("Cleaning up {} active streams", streams);
            co_await self->stop("shutdown");
            CORVO_LOG_INFO("All streams cleaned up");
            done->try_send(boost::system::error_code());
        }(shared_from_this(), done));
        constexpr auto limit = std::chrono::seconds(3);
        auto waiting = base::within(limit, done->async_receive(asio::as_tuple(asio::use_awaitable)));
        if (!co_await std::move(waiting)) {
            CORVO_LOG_WARN("Tunnel shutdown timeout after {}", base::duration_text(limit));
            co_return Result(std::unexpected(TunnelError::of(TunnelError::Kind::TaskJoin, "Shutdown timeout").text()));
        }
        CORVO_LOG_INFO("Tunnel shutdown gracefully");
        co_return Result();
    }

    void abandon() override {
        std::shared_ptr<Socket> socket;
        {
            std::lock_guard lock(m_);
            socket = std::exchange(socket_, nullptr);
            streams_token_.cancel();
            streams_.clear();
            if (outbox_) outbox_->close();
            outbox_ = nullptr;
        }
        open_ = false;
        if (socket) asio::post(socket->strand(), [socket] { socket->drop(); });
    }

private:
    // The periodic judgement of the relay's pings on one connection: at once, then every half
    // interval, until the connection is replaced or the heartbeat fails (then a reconnect).
    static asio::awaitable<void> heartbeat_loop(std::shared_ptr<Tunnel> self, std::shared_ptr<Socket> socket) {
        base::CancellationToken token;
        {
            std::lock_guard lock(self->m_);
            token = self->streams_token_;
        }
        const std::chrono::milliseconds period(self->config_.heartbeat.heartbeat_interval_ms / 2);
        do {
            std::optional<HeartbeatFailure> failure;
            {
                std::lock_guard lock(self->m_);
                if (self->socket_ != socket) co_return;
                failure = heartbeat_failure(self->heartbeat_, self->config_.heartbeat, std::chrono::steady_clock::now());
            }
            if (failure) {
                CORVO_LOG_WARN("{}", failure->warning);
                self->reconnect_soon(failure->reason, "Heartbeat check failed: ");
                co_return;
            }
        } while (co_await base::sleep_unless_cancelled(period, token));
    }

    // A reconnect of its own task, so that the connection's reader is not left waiting on itself;
    // a failure is logged behind `failed`.
    void reconnect_soon(std::string reason, std::string failed) {
        tasks_.spawn([](std::shared_ptr<Tunnel> self, std::string reason, std::string failed) -> asio::awaitable<void> {
            auto reconnecting = self->reconnect(reason);
            auto done = co_await std::move(reconnecting);
            if (!done) CORVO_LOG_ERROR("{}{}", failed, done.error());
        }(shared_from_this(), std::move(reason), std::move(failed)));
    }

    asio::awaitable<void> stop(std::string reason) {
        std::shared_ptr<Socket> socket;
        std::shared_ptr<Outbox> outbox;
        {
            std::lock_guard lock(m_);
            socket = std::exchange(socket_, nullptr);
            outbox = std::exchange(outbox_, nullptr);
            streams_token_.cancel();
            streams_.clear();
        }
        open_ = false;
        if (outbox) outbox->close();
        if (socket) co_await asio::co_spawn(socket->strand(), socket->close(std::move(reason)), asio::use_awaitable);
    }

    // Queued for the writer; dropped once the socket is gone.
    asio::awaitable<void> send(std::shared_ptr<Outbox> outbox, std::string text) {
        (void)co_await outbox->put(std::move(text));
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Socket> socket, std::shared_ptr<Outbox> outbox) {
        while (true) {
            auto text = co_await outbox->take();
            if (!text) co_return;
            if (auto failed = co_await socket->write(std::move(*text))) {
                CORVO_LOG_WARN("[CustomModelProxy] relay write failed: {}", failed.message());
                co_return;
            }
        }
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<Tunnel> self, std::shared_ptr<Socket> socket,
                                           std::shared_ptr<Outbox> outbox) {
        while (auto text = co_await socket->read()) {
            auto received = decode_message(*text);
            if (!received) {
                // Not logged as it came: a model request carries the user's key.
                CORVO_LOG_ERROR("Error handling WebSocket message: {}",
                                TunnelError::of(TunnelError::Kind::InvalidMessage,
                                                "Failed to parse JSON-RPC message: " + received.error())
                                    .text());
                continue;
            }
            co_await self->dispatch(std::move(received->message), received->params_text, outbox);
        }
        bool current = false;
        {
            std::lock_guard lock(self->m_);
            current = self->socket_ == socket;
            if (current) self->streams_token_.cancel();
        }
        if (current) self->open_ = false;
        outbox->close();
    }

    asio::awaitable<void> dispatch(JsonRpcMessage request, std::string_view params_text,
                                   std::shared_ptr<Outbox> outbox) {
        auto invalid = [](std::string text) {
            CORVO_LOG_ERROR("Error handling WebSocket message: {}",
                            TunnelError::of(TunnelError::Kind::InvalidMessage, std::move(text)).text());
        };
        if (request.method == "sse.open") {
            auto params = decode_sse_open_params(request.params, params_text);
            if (!params) co_return invalid("Invalid sse.open params: " + params.error());
            CORVO_LOG_DEBUG("Received sse.open request: {}", http_request_debug(params->payload.http));
            const std::string stream_id = "stream_" + base::uuid_v4();
            base::CancellationToken token;
            {
                std::lock_guard lock(m_);
                token = streams_token_.child();
                streams_[stream_id] = token;
            }
            tasks_.spawn(run_stream(shared_from_this(), outbox, request.id, std::move(params->meta), stream_id,
                                    std::move(params->payload.http), token));
            co_return;
        }
        if (request.method == "sse.cancel") {
            auto params = decode_sse_cancel_params(request.params);
            if (!params) co_return invalid("Invalid sse.cancel params: " + params.error());
            CORVO_LOG_DEBUG("Received sse.cancel request for stream: {}", params->target_id);
            bool found = false;
            {
                std::lock_guard lock(m_);
                if (auto it = streams_.find(params->target_id); it != streams_.end()) {
                    it->second.cancel();
                    streams_.erase(it);
                    found = true;
                }
            }
            if (found) CORVO_LOG_DEBUG("Cancelled stream: {} with reason: {}", params->target_id, params->reason);
            else CORVO_LOG_WARN("Stream not found for cancellation: {}", params->target_id);
            if (!request.id) co_return;
            std::string answer = cancel_answer(*request.id, params->target_id, found, params->meta);
            co_await send(outbox, std::move(answer));
            co_return;
        }
        if (request.method == "rpc.close") {
            auto params = decode_close_params(request.params);
            if (!params) co_return invalid("Invalid rpc.close params: " + params.error());
            CORVO_LOG_INFO("Closing connection due to rpc.close request: {}", params->reason);
            {
                std::lock_guard lock(m_);
                streams_token_.cancel();
                streams_.clear();
            }
            CORVO_LOG_WARN("Server requested connection close: {}", params->reason);
            reconnect_soon("Server requested close: " + params->reason, "Reconnection failed after server close request: ");
            co_return;
        }
        if (request.method == "rpc.ping") {
            const auto now = std::chrono::steady_clock::now();
            std::optional<std::string> stale;
            {
                std::lock_guard lock(m_);
                if (is_heartbeat_stale(heartbeat_, config_.heartbeat, now)) {
                    stale = base::duration_text(heartbeat_.since_last_ping(now));
                    streams_token_.cancel();
                    streams_.clear();
                } else {
                    heartbeat_.record_ping(now);
                }
            }
            if (stale) {
                CORVO_LOG_WARN("Stale heartbeat detected before processing ping: last ping was {} ago", *stale);
                CORVO_LOG_WARN("Stale heartbeat detected (last ping: {}), triggering reconnection", *stale);
                reconnect_soon("Stale heartbeat: " + *stale, "Reconnection failed after stale heartbeat: ");
                co_return;
            }
            if (!request.id) co_return invalid("rpc.ping request must have id");
            auto params = decode_ping_params(request.params);
            if (!params) {
                CORVO_LOG_ERROR("Failed to parse rpc.ping params: {}", params.error());
                {
                    std::lock_guard lock(m_);
                    heartbeat_.healthy = false;
                }
                co_return invalid("Invalid rpc.ping params: " + params.error());
            }
            std::string answer = ping_answer(*request.id, *params);
            std::uint64_t pings = 0, pongs = 0;
            {
                std::lock_guard lock(m_);
                heartbeat_.record_pong(std::chrono::steady_clock::now());
                pings = heartbeat_.ping_count;
                pongs = heartbeat_.pong_count;
            }
            CORVO_LOG_INFO("Successfully sent pong response (ping #{}, pong #{})", pings, pongs);
            co_await send(outbox, std::move(answer));
            co_return;
        }
        CORVO_LOG_WARN("Unknown method: {}", request.method);
    }

    void forget(const std::string& stream_id) {
        std::lock_guard lock(m_);
        streams_.erase(stream_id);
    }

    // One stream: the proxy handler's start of the model request (answered to the relay), then its
    // answer forwarded until it ends or the stream is cancelled.
    static asio::awaitable<void> run_stream(std::shared_ptr<Tunnel> self, std::shared_ptr<Outbox> outbox,
                                            std::optional<std::string> request_id, std::optional<Meta> meta,
                                            std::string stream_id, HttpRequest request,
                                            base::CancellationToken token) {
        auto handling = self->config_.handler->handle_request(StreamRequestContext{std::move(request), token});
        auto source = co_await std::move(handling);
        if (!source) {
            CORVO_LOG_ERROR("Error handling sse.open: {}", source.error().text());
            if (request_id) co_await self->send(outbox, open_failed(*request_id, source.error()));
            self->forget(stream_id);
            co_return;
        }
        CORVO_LOG_DEBUG("SSE stream created: {}", stream_id);
        if (request_id) co_await self->send(outbox, opened(*request_id, stream_id, meta));
        auto processing = process_stream(stream_id, std::move(*source), token, std::make_shared<OutboxSink>(outbox),
                                         std::move(meta));
        co_await std::move(processing);
        self->forget(stream_id);
    }

    RelayTunnelConfig config_;
    std::string id_;
    base::TaskSet tasks_{"[CustomModelProxy]"};
    std::mutex m_;
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<Outbox> outbox_;
    base::CancellationToken streams_token_;
    HeartbeatState heartbeat_;
    std::map<std::string, base::CancellationToken> streams_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
};

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<RelayTunnel>, std::string>> build_relay_tunnel(RelayTunnelConfig config) {
    if (config.base_url.empty())
        co_return std::unexpected(std::string("Either base URL or full URL is required in WebSocketConnectionConfig"));
    if (!config.handler)
        co_return std::unexpected(TunnelError::of(TunnelError::Kind::InvalidConfig, "Proxy handler is required").text());
    const std::string id = base::uuid_v4();
    auto connecting = connect_with_retries(config, build_tunnel_ws_url(config.base_url, id));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto tunnel = std::make_shared<Tunnel>(std::move(config), id);
    tunnel->start(std::move(*connected));
    co_return tunnel;
}

}  // namespace corvo::relay

#include "infrastructure/relay_tunnel/relay_tunnel.hpp"
#include "infrastructure/relay_tunnel/relay_records.hpp"
#include "infrastructure/relay_tunnel/relay_socket.hpp"
#include "infrastructure/relay_tunnel/tunnel_error.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/sse.hpp"

#include <boost/asio/co_spawn.hpp>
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

std::string percent_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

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

std::string handler_failed(const std::string& id) {
    return error_response(id, code_proxy_handler, "Proxy handler error", proxy_handler_failure_detail());
}

std::string upstream_failed(const std::string& id, std::uint16_t status, std::string body) {
    return error_response(id, upstream_failure_code(status), "HTTP request failed with status: " + std::to_string(status),
                          upstream_failure_detail(status, std::move(body)));
}

std::string opened(const std::string& id, const std::string& stream_id, const std::optional<Meta>& meta) {
    bj::object result;
    result["stream_id"] = stream_id;
    result["status"] = "opened";
    result["meta"] = meta_object(meta);
    return response(id, std::move(result));
}

std::string stream_delta(const std::string& stream_id, std::uint64_t seq, const std::string& event,
                         const std::string& data, const std::optional<Meta>& meta) {
    boost::system::error_code ec;
    bj::value payload = bj::parse(data, ec);
    if (ec) {
        CORVO_LOG_WARN("Failed to parse SSE data as JSON: {} - data: {}", ec.message(), data);
        payload = bj::string(data);
    }
    return notification("sse.delta", SseDeltaParams{stream_id, seq, event.empty() ? std::string("message") : event,
                                                    std::move(payload), meta});
}

std::string stream_end(const std::string& stream_id, std::uint64_t seq, const char* finish_reason,
                       std::optional<bj::object> stats, const std::optional<Meta>& meta) {
    SseEndParams p{stream_id, seq, std::string(finish_reason), std::nullopt, meta};
    if (stats) p.stats = bj::value(std::move(*stats));
    return notification("sse.end", p);
}

std::string stream_error(const std::string& stream_id, std::int32_t code, std::string message, bj::object detail,
                         const std::optional<Meta>& meta) {
    return notification("sse.error", SseErrorParams{stream_id, code, std::move(message),
                                                    SseErrorData{bj::value(std::move(detail))}, meta});
}

std::string cancelled_by_client(const std::string& stream_id, const std::optional<Meta>& meta) {
    bj::object detail;
    detail["origin"] = "client";
    detail["retryable"] = false;
    return stream_error(stream_id, -32400, "Stream cancelled by client", std::move(detail), meta);
}

std::string downstream_failed(const std::string& stream_id, const std::string& text, const std::optional<Meta>& meta) {
    bj::object detail;
    detail["origin"] = "downstream";
    detail["retryable"] = true;
    detail["retry_after_ms"] = 5000;
    detail["error_details"] = text;
    return stream_error(stream_id, -32500, "SSE stream error: " + text, std::move(detail), meta);
}

bj::object closed_stats(std::uint64_t messages, std::int64_t duration_ms) {
    bj::object stats;
    stats["message_count"] = messages;
    stats["duration_ms"] = duration_ms;
    return stats;
}

std::string trimmed(std::string_view data) {
    while (!data.empty() && std::isspace(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
    while (!data.empty() && std::isspace(static_cast<unsigned char>(data.back()))) data.remove_suffix(1);
    return std::string(data);
}

// ---- the tunnel ----

using Outbox = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

class Tunnel final : public RelayTunnel, public std::enable_shared_from_this<Tunnel> {
public:
    Tunnel(RelayTunnelConfig config, std::string id)
        : config_(std::move(config)),
          id_(std::move(id)),
          http_(std::make_shared<http::CurlClient>(base::task_runtime().executor(), std::nullopt)) {}

    const std::string& tunnel_id() const override { return id_; }

    void start(std::shared_ptr<Socket> socket) {
        auto outbox = std::make_shared<Outbox>(base::task_runtime().executor(), 1024);
        {
            std::lock_guard lock(m_);
            socket_ = socket;
            outbox_ = outbox;
            streams_token_ = base::CancellationToken();
        }
        open_ = true;
        tasks_.spawn(read_loop(shared_from_this(), socket, outbox), socket->strand());
        tasks_.spawn(write_loop(socket, outbox), socket->strand());
    }

    asio::awaitable<bool> is_healthy() override { co_return open_.load(); }

    asio::awaitable<std::expected<void, std::string>> reconnect(std::string reason) override {
        CORVO_LOG_INFO("[CustomModelProxy] reconnecting the relay tunnel: {}", reason);
        co_await stop("reconnecting");
        auto connecting = connect_with_retries(config_, build_tunnel_ws_url(config_.base_url, id_));
        auto connected = co_await std::move(connecting);
        if (!connected) co_return std::unexpected(std::move(connected.error()));
        start(std::move(*connected));
        co_return std::expected<void, std::string>{};
    }

    asio::awaitable<std::expected<void, std::string>> shutdown() override {
        co_await stop("shutdown");
        co_return std::expected<void, std::string>{};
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
        boost::system::error_code ec;
        co_await outbox->async_send(boost::system::error_code(), std::move(text),
                                    asio::redirect_error(asio::use_awaitable, ec));
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Socket> socket, std::shared_ptr<Outbox> outbox) {
        while (true) {
            boost::system::error_code ec;
            std::string text = co_await outbox->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (auto failed = co_await socket->write(std::move(text))) {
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
            co_await stop("closed by the relay");
            co_return;
        }
        if (request.method == "rpc.ping") {
            if (!request.id) co_return invalid("rpc.ping request must have id");
            auto params = decode_ping_params(request.params);
            if (!params) {
                CORVO_LOG_ERROR("Failed to parse rpc.ping params: {}", params.error());
                co_return invalid("Invalid rpc.ping params: " + params.error());
            }
            std::string answer = ping_answer(*request.id, *params);
            co_await send(outbox, std::move(answer));
            co_return;
        }
        CORVO_LOG_WARN("Unknown method: {}", request.method);
    }

    void forget(const std::string& stream_id) {
        std::lock_guard lock(m_);
        streams_.erase(stream_id);
    }

    // The model request of one stream against the user's endpoint, its answer's events relayed.
    static asio::awaitable<void> run_stream(std::shared_ptr<Tunnel> self, std::shared_ptr<Outbox> outbox,
                                            std::optional<std::string> request_id, std::optional<Meta> meta,
                                            std::string stream_id, HttpRequest request,
                                            base::CancellationToken token) {
        const auto started = std::chrono::steady_clock::now();
        http::CurlRequest curl;
        curl.method = request.method;
        curl.url = request.url;
        if (request.query) {
            bool first = curl.url.find('?') == std::string::npos;
            for (const auto& [name, value] : *request.query) {
                curl.url += first ? "?" : "&";
                first = false;
                curl.url += percent_encoded(name) + "=" + percent_encoded(value);
            }
        }
        for (const auto& [name, value] : request.headers) curl.headers.insert(name, value);
        if (request.body) curl.body = std::move(request.body->text);
        auto exchange = self->http_->start(std::move(curl));
        auto head = co_await exchange->head();
        if (!head) {
            CORVO_LOG_ERROR("Failed to send HTTP request: {}", head.error().text);
            if (request_id) co_await self->send(outbox, handler_failed(*request_id));
            self->forget(stream_id);
            co_return;
        }
        if (head->status < 200 || head->status > 299) {
            std::string body;
            while (true) {
                auto piece = co_await exchange->read();
                if (!piece || piece->empty()) break;
                body += *piece;
            }
            CORVO_LOG_ERROR("HTTP request failed with status: {}", head->status);
            if (request_id) co_await self->send(outbox, upstream_failed(*request_id, head->status, std::move(body)));
            self->forget(stream_id);
            co_return;
        }
        if (request_id) co_await self->send(outbox, opened(*request_id, stream_id, meta));

        std::uint64_t seq = 0;
        std::uint64_t messages = 0;
        http::SseParser parser;
        http::SseEvent event;
        bool ended = false;
        while (!ended) {
            auto reading = base::unless_cancelled(exchange->read(), token);
            auto read = co_await std::move(reading);
            if (!read) {
                CORVO_LOG_INFO("SSE stream cancelled after {} messages", messages);
                co_await self->send(outbox, cancelled_by_client(stream_id, meta));
                break;
            }
            if (!*read) {
                CORVO_LOG_ERROR("SSE stream error after {} messages: {}", messages, read->error().text);
                co_await self->send(outbox, downstream_failed(stream_id, read->error().text, meta));
                break;
            }
            const bool body_ended = (*read)->empty();
            if (body_ended)
                parser.finish();
            else
                parser.feed(**read);
            while (parser.next(event)) {
                if (event.data.empty()) continue;
                ++messages;
                if (trimmed(event.data) == "[DONE]") {
                    CORVO_LOG_INFO("SSE stream ended normally after {} messages", messages);
                    co_await self->send(outbox, stream_end(stream_id, seq, "done", std::nullopt, meta));
                    ended = true;
                    break;
                }
                ++seq;
                co_await self->send(outbox, stream_delta(stream_id, seq, event.event, event.data, meta));
            }
            if (!ended && body_ended) {
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
                CORVO_LOG_INFO("SSE stream ended (connection closed) after {} messages", messages);
                co_await self->send(outbox, stream_end(stream_id, seq, "connection_closed",
                                                       closed_stats(messages, elapsed), meta));
                ended = true;
            }
        }
        self->forget(stream_id);
    }

    RelayTunnelConfig config_;
    std::string id_;
    std::shared_ptr<http::CurlClient> http_;
    base::TaskSet tasks_{"[CustomModelProxy]"};
    std::mutex m_;
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<Outbox> outbox_;
    base::CancellationToken streams_token_;
    std::map<std::string, base::CancellationToken> streams_;
    std::atomic<bool> open_{false};
};

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<RelayTunnel>, std::string>> build_relay_tunnel(RelayTunnelConfig config) {
    if (config.base_url.empty())
        co_return std::unexpected(std::string("Either base URL or full URL is required in WebSocketConnectionConfig"));
    const std::string id = base::uuid_v4();
    auto connecting = connect_with_retries(config, build_tunnel_ws_url(config.base_url, id));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto tunnel = std::make_shared<Tunnel>(std::move(config), id);
    tunnel->start(std::move(*connected));
    co_return tunnel;
}

}  // namespace corvo::relay

#include "infrastructure/relay_tunnel/relay_tunnel.hpp"
#include "infrastructure/relay_tunnel/connection_manager.hpp"
#include "infrastructure/relay_tunnel/proxy_handler.hpp"
#include "infrastructure/relay_tunnel/relay_http_transport.hpp"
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
#include "corvo/base/queue.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <variant>
#include <vector>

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

using Clock = std::chrono::steady_clock;

// The relay's message as connection `connection` read it.
struct Incoming {
    std::uint64_t connection = 0;
    std::string text;
};
// The reader of connection `connection` saw the socket end.
struct ConnectionEnded {
    std::uint64_t connection = 0;
};
// A stream's notification ("sse.delta", "sse.end" or "sse.error"), charged to the stream budget.
struct StreamNotice {
    std::string method;
    std::string stream_id;
    std::uint64_t seq = 0;
    std::string text;
    Charge charge;
};
// The proxy handler's answer to an "sse.open", from the task that awaited it.
struct OpenDone {
    std::optional<std::string> request_id;
    std::optional<Meta> meta;
    std::string stream_id;
    base::CancellationToken token;
    std::expected<std::unique_ptr<ItemSource>, TunnelError> source = std::unexpected(TunnelError{});
};
struct ReconnectCommand {
    std::string reason;
    std::optional<base::AsyncQueue<std::expected<void, std::string>>::Sender> reply;
};
struct GetStateCommand {
    base::AsyncQueue<ConnectionState>::Sender reply;
};
struct CloseCommand {};
using TunnelCommand =
    std::variant<Incoming, ConnectionEnded, StreamNotice, OpenDone, ReconnectCommand, GetStateCommand, CloseCommand>;
using Commands = base::AsyncQueue<TunnelCommand>;

// Every tunnel's tasks: a tunnel that outlives its shutdown's time-out goes on here.
base::TaskSet& tunnel_tasks() {
    static base::TaskSet tasks("[CustomModelProxy]");
    return tasks;
}

// A stream's road to the relay: its notifications go to the tunnel task as commands, each once
// the budget has room for it or the stream is cancelled.
class CommandSink final : public StreamSink {
public:
    CommandSink(Commands::Sender commands, std::shared_ptr<StreamBudget> budget, base::CancellationToken token)
        : commands_(std::move(commands)), budget_(std::move(budget)), token_(std::move(token)) {}
    asio::awaitable<bool> send(JsonRpcMessage notification) override {
        StreamNotice notice;
        if (const auto* o = notification.params.if_object()) {
            if (const auto* id = o->if_contains("stream_id"); id && id->is_string()) notice.stream_id = id->as_string();
            if (const auto* seq = o->if_contains("seq"); seq && seq->is_uint64()) notice.seq = seq->as_uint64();
            else if (seq && seq->is_int64() && seq->as_int64() >= 0) notice.seq = static_cast<std::uint64_t>(seq->as_int64());
        }
        notice.method = notification.method;
        notice.text = message_text(std::move(notification));
        std::optional<Charge> charge;
        if (auto ready = budget_->try_acquire(notice.text.size())) {
            charge = std::move(ready);
        } else if (token_.is_cancelled()) {
            // The stream's last word after its cancellation.
            auto acquiring = budget_->acquire(notice.text.size());
            charge = co_await std::move(acquiring);
        } else {
            // A stream cancelled while it waits for room ends without it.
            auto acquiring = base::unless_cancelled(budget_->acquire(notice.text.size()), token_);
            auto acquired = co_await std::move(acquiring);
            if (acquired) charge = std::move(*acquired);
        }
        if (!charge) co_return false;
        notice.charge = std::move(*charge);
        co_return commands_.try_send(std::move(notice));
    }

private:
    Commands::Sender commands_;
    std::shared_ptr<StreamBudget> budget_;
    base::CancellationToken token_;
};

// What the tunnel and its handle share: set once each, read by both.
struct TunnelShared {
    std::atomic<bool> closed{false};   // a shutdown began or the handle was dropped
    std::atomic<bool> aborted{false};  // dropped without a shutdown
    std::atomic<bool> shut{false};     // a shutdown sent Close
    base::ReadySignal ended{base::task_runtime().executor()};
};

struct StreamInfo {
    Clock::time_point created_at;
    Clock::time_point last_activity;
    base::CancellationToken cancel_token;
    std::shared_ptr<base::ReadySignal> done;  // fired when the stream's task ends
    std::uint64_t last_seq = 0;
};

// Owned by the tunnel task alone: nothing here is locked.
class Tunnel {
public:
    Tunnel(RelayTunnelConfig config, std::string id, asio::any_io_executor strand, ConnectionManager connections,
           Commands::Sender commands, Commands::Receiver receiver, std::shared_ptr<TunnelShared> shared)
        : config_(std::move(config)),
          id_(std::move(id)),
          strand_(std::move(strand)),
          connections_(std::move(connections)),
          commands_(std::move(commands)),
          rx_(std::move(receiver)),
          shared_(std::move(shared)),
          budget_(std::make_shared<StreamBudget>(config_.max_queued_bytes)) {}

    // The whole tunnel task: WebSocket mode until the tunnel ends, then the clean-up; a dropped
    // handle stops it without.
    static asio::awaitable<void> run(std::unique_ptr<Tunnel> self, std::shared_ptr<Socket> socket) {
        auto shared = self->shared_;
        self->start_connection(std::move(socket));
        while (true) {
            auto running = self->run_websocket_mode();
            const Next next = co_await std::move(running);
            if (next != Next::to_http || shared->aborted) break;
            auto entering = self->enter_http_mode();
            if (!co_await std::move(entering)) break;
            auto serving = self->run_http_mode();
            if (!co_await std::move(serving) || shared->aborted) break;
        }
        if (shared->aborted) {
            self->drop_connection();
        } else {
            auto ending = self->end();
            co_await std::move(ending);
        }
        self.reset();  // later commands now fail
        shared->ended.fire();
    }

private:
    // What a handled event asks of the loop.
    enum class Next { go_on, end, to_http };

    bool fallback_allowed() const { return config_.http_fallback && config_.http_fallback->enabled; }

    void start_connection(std::shared_ptr<Socket> socket) {
        auto outbox = std::make_shared<Outbox>(strand_, budget_);
        socket_ = socket;
        outbox_ = outbox;
        ++connection_;
        heartbeat_ = HeartbeatState{};
        tunnel_tasks().spawn(read_loop(socket, commands_, connection_), socket->strand());
        tunnel_tasks().spawn(write_loop(socket, outbox), socket->strand());
    }

    asio::awaitable<void> close_connection(std::string reason) {
        ++connection_;  // what its reader still reports is stale
        auto socket = std::exchange(socket_, nullptr);
        if (auto outbox = std::exchange(outbox_, nullptr)) outbox->close();
        if (socket) co_await asio::co_spawn(socket->strand(), socket->close(std::move(reason)), asio::use_awaitable);
    }

    void drop_connection() {
        auto socket = std::exchange(socket_, nullptr);
        if (auto outbox = std::exchange(outbox_, nullptr)) outbox->close();
        budget_->close();
        if (socket) asio::post(socket->strand(), [socket] { socket->drop(); });
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<Socket> socket, Commands::Sender commands,
                                           std::uint64_t connection) {
        while (true) {
            auto reading = socket->read();
            auto text = co_await std::move(reading);
            if (!text) break;
            if (!commands.try_send(Incoming{connection, std::move(*text)})) co_return;
        }
        (void)commands.try_send(ConnectionEnded{connection});
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Socket> socket, std::shared_ptr<Outbox> outbox) {
        while (true) {
            auto taking = outbox->take();
            auto text = co_await std::move(taking);
            if (!text) co_return;
            auto writing = socket->write(std::move(*text));
            if (auto failed = co_await std::move(writing)) {
                CORVO_LOG_WARN("[CustomModelProxy] relay write failed: {}", failed.message());
                co_return;
            }
        }
    }

    // Queued for the writer, or for SubmitMessage in HTTP mode; dropped while there is neither.
    asio::awaitable<std::expected<void, std::string>> send(std::string text, bool delta = false, Charge charge = {}) {
        if (http_) {
            auto sending = http_->send(std::move(text), delta, std::move(charge));
            co_return co_await std::move(sending);
        }
        if (outbox_) (void)outbox_->put_charged(std::move(text), std::move(charge));
        co_return std::expected<void, std::string>{};
    }

    // Returns when the tunnel is to end: a Close, a lost connection that cannot be restored, a
    // failed heartbeat, or a dropped handle. The heartbeat check and the sweep run on entry and
    // then once per period, before whatever the channel holds, so a busy channel starves neither.
    asio::awaitable<Next> run_websocket_mode() {
        const bool heartbeat = config_.heartbeat.heartbeat_enabled;
        const auto heartbeat_period = std::chrono::milliseconds(config_.heartbeat.heartbeat_interval_ms / 2);
        auto next_heartbeat = Clock::now();
        auto next_sweep = Clock::now();
        while (true) {
            const auto now = Clock::now();
            if (heartbeat && now >= next_heartbeat) {
                next_heartbeat = now + heartbeat_period;
                auto checking = check_heartbeat();
                const Next checked = co_await std::move(checking);
                if (checked != Next::go_on) co_return checked;
            }
            if (now >= next_sweep) {
                next_sweep = now + config_.stream_cleanup_interval;
                auto sweeping = cleanup_stale_streams();
                co_await std::move(sweeping);
            }
            const auto due = heartbeat ? std::min(next_heartbeat, next_sweep) : next_sweep;
            auto receiving = rx_.recv_until(due);
            auto received = co_await std::move(receiving);
            if (!received.item) {
                if (received.timed_out) continue;
                co_return Next::end;  // the handle was dropped
            }
            auto handling = handle(std::move(*received.item));
            const Next next = co_await std::move(handling);
            if (next != Next::go_on) co_return next;
        }
    }

    asio::awaitable<Next> handle(TunnelCommand command) {
        const bool internal = std::holds_alternative<Incoming>(command) || std::holds_alternative<ConnectionEnded>(command);
        if (http_ && !internal) last_http_activity_ = Clock::now();
        if (auto* incoming = std::get_if<Incoming>(&command)) {
            if (incoming->connection != connection_) co_return Next::go_on;
            auto handling = handle_message(std::move(incoming->text));
            co_return co_await std::move(handling);
        }
        if (auto* ended = std::get_if<ConnectionEnded>(&command)) {
            if (ended->connection != connection_) co_return Next::go_on;
            CORVO_LOG_WARN("WebSocket connection closed");
            if (fallback_allowed()) {
                CORVO_LOG_INFO("[CustomModelProxy] WebSocket closed, will switch to HTTP fallback");
                co_return Next::to_http;
            }
            auto restoring = restore("WebSocket connection closed", "WebSocket connection closed",
                                     "Reconnection failed after connection closed: ");
            co_return co_await std::move(restoring);
        }
        if (auto* notice = std::get_if<StreamNotice>(&command)) {
            auto handling = handle_notice(std::move(*notice));
            co_await std::move(handling);
            co_return Next::go_on;
        }
        if (auto* done = std::get_if<OpenDone>(&command)) {
            auto handling = handle_open_done(std::move(*done));
            co_await std::move(handling);
            co_return Next::go_on;
        }
        if (auto* reconnect_command = std::get_if<ReconnectCommand>(&command); reconnect_command && http_) {
            CORVO_LOG_DEBUG("[CustomModelProxy] Ignoring reconnect command in HTTP mode, reason: {}",
                            reconnect_command->reason);
            if (reconnect_command->reply) (void)reconnect_command->reply->try_send(std::expected<void, std::string>{});
            co_return Next::go_on;
        }
        if (auto* reconnect_command = std::get_if<ReconnectCommand>(&command)) {
            CORVO_LOG_DEBUG("Processing manual reconnect command with reason: {}", reconnect_command->reason);
            auto reconnecting = reconnect(reconnect_command->reason);
            auto outcome = co_await std::move(reconnecting);
            if (reconnect_command->reply) (void)reconnect_command->reply->try_send(reduced(outcome));
            if (!outcome) CORVO_LOG_ERROR("Error handling command: {}", outcome.error());
            co_return Next::go_on;
        }
        if (auto* get_state = std::get_if<GetStateCommand>(&command)) {
            (void)get_state->reply.try_send(http_ ? ConnectionState::Connected : connections_.state());
            co_return Next::go_on;
        }
        CORVO_LOG_INFO("Received close command, shutting down");
        if (http_) CORVO_LOG_INFO("[CustomModelProxy] Tunnel close command received, shutting down");
        else CORVO_LOG_INFO("Tunnel close command received, shutting down");
        co_return Next::end;
    }

    // What the caller of a manual reconnect learns.
    static std::expected<void, std::string> reduced(const std::expected<void, std::string>& outcome) {
        if (outcome) return outcome;
        const std::string closed = TunnelError::of(TunnelError::Kind::TunnelClosed).text();
        const std::string disabled = TunnelError::of(TunnelError::Kind::ReconnectionDisabled).text();
        if (outcome.error() == closed || outcome.error() == disabled) return outcome;
        return std::unexpected(TunnelError::of(TunnelError::Kind::NotConnected).text());
    }

    asio::awaitable<void> handle_notice(StreamNotice notice) {
        if (notice.method == "sse.delta") {
            if (auto it = streams_.find(notice.stream_id); it != streams_.end()) {
                it->second.last_seq = notice.seq;
                it->second.last_activity = Clock::now();
            }
        } else if (notice.method == "sse.end") {
            if (streams_.erase(notice.stream_id) > 0) CORVO_LOG_DEBUG("Removing completed stream: {}", notice.stream_id);
        } else {
            CORVO_LOG_DEBUG("Sending error for stream: {}", notice.stream_id);
        }
        const bool delta = notice.method == "sse.delta";
        auto sending = send(std::move(notice.text), delta, std::move(notice.charge));
        auto sent = co_await std::move(sending);
        if (!sent) CORVO_LOG_ERROR("{}Error handling command: {}", http_ ? "[CustomModelProxy] " : "", sent.error());
    }

    // ---- the relay's requests ----

    asio::awaitable<Next> handle_message(std::string text) {
        auto received = decode_message(text);
        auto invalid = [](std::string detail) {
            CORVO_LOG_ERROR("Error handling WebSocket message: {}",
                            TunnelError::of(TunnelError::Kind::InvalidMessage, std::move(detail)).text());
            return Next::go_on;
        };
        // Not logged as it came: a model request carries the user's key.
        if (!received) co_return invalid("Failed to parse JSON-RPC message: " + received.error());
        JsonRpcMessage& request = received->message;
        if (request.method == "sse.open") {
            auto params = decode_sse_open_params(request.params, received->params_text);
            if (!params) co_return invalid("Invalid sse.open params: " + params.error());
            CORVO_LOG_DEBUG("Received sse.open request: {}", http_request_debug(params->payload.http));
            start_open(std::move(request.id), std::move(params->meta), std::move(params->payload.http));
            co_return Next::go_on;
        }
        if (request.method == "sse.cancel") {
            auto params = decode_sse_cancel_params(request.params);
            if (!params) co_return invalid("Invalid sse.cancel params: " + params.error());
            auto answer = cancel(*params, request.id);
            if (answer) {
                auto sending = send(std::move(*answer));
                co_await std::move(sending);
            }
            co_return Next::go_on;
        }
        if (request.method == "rpc.close") {
            auto params = decode_close_params(request.params);
            if (!params) co_return invalid("Invalid rpc.close params: " + params.error());
            CORVO_LOG_INFO("Closing connection due to rpc.close request: {}", params->reason);
            auto cancelling = cancel_all_streams(params->reason);
            co_await std::move(cancelling);
            CORVO_LOG_WARN("Server requested connection close: {}", params->reason);
            if (fallback_allowed()) co_return Next::to_http;
            if (!config_.reconnect_enabled) co_return Next::end;
            auto reconnecting = reconnect("Server requested close: " + params->reason);
            auto outcome = co_await std::move(reconnecting);
            if (!outcome) CORVO_LOG_ERROR("Reconnection failed after server close request: {}", outcome.error());
            co_return outcome ? Next::go_on : Next::end;
        }
        if (request.method == "rpc.ping") {
            const auto now = Clock::now();
            if (is_heartbeat_stale(heartbeat_, config_.heartbeat, now)) {
                const std::string since = base::duration_text(heartbeat_.since_last_ping(now));
                CORVO_LOG_WARN("Stale heartbeat detected before processing ping: last ping was {} ago", since);
                CORVO_LOG_WARN("Stale heartbeat detected (last ping: {}), triggering reconnection", since);
                if (fallback_allowed()) co_return Next::to_http;
                auto restoring = restore("Stale heartbeat detected", "Stale heartbeat: " + since,
                                         "Reconnection failed after stale heartbeat: ");
                co_return co_await std::move(restoring);
            }
            heartbeat_.record_ping(now);
            if (!request.id) co_return invalid("rpc.ping request must have id");
            auto params = decode_ping_params(request.params);
            if (!params) {
                CORVO_LOG_ERROR("Failed to parse rpc.ping params: {}", params.error());
                heartbeat_.healthy = false;
                co_return invalid("Invalid rpc.ping params: " + params.error());
            }
            std::string answer = ping_answer(*request.id, *params);
            heartbeat_.record_pong(Clock::now());
            CORVO_LOG_INFO("Successfully sent pong response (ping #{}, pong #{})", heartbeat_.ping_count,
                           heartbeat_.pong_count);
            auto sending = send(std::move(answer));
            co_await std::move(sending);
            co_return Next::go_on;
        }
        CORVO_LOG_WARN("Unknown method: {}", request.method);
        co_return Next::go_on;
    }

    // An "sse.cancel": the answer to send, when the request has an id.
    std::optional<std::string> cancel(const SseCancelParams& params, const std::optional<std::string>& request_id) {
        CORVO_LOG_DEBUG("Received sse.cancel request for stream: {}", params.target_id);
        bool found = false;
        if (auto it = streams_.find(params.target_id); it != streams_.end()) {
            it->second.cancel_token.cancel();
            streams_.erase(it);
            found = true;
        }
        if (found) CORVO_LOG_DEBUG("Cancelled stream: {} with reason: {}", params.target_id, params.reason);
        else CORVO_LOG_WARN("Stream not found for cancellation: {}", params.target_id);
        if (!request_id) return std::nullopt;
        return cancel_answer(*request_id, params.target_id, found, params.meta);
    }

    // A lost connection or a stale heartbeat: the streams are cancelled, then a reconnect unless
    // reconnection is off; false when the tunnel is to end.
    asio::awaitable<Next> restore(std::string cancel_reason, std::string reason, std::string failed) {
        auto cancelling = cancel_all_streams(std::move(cancel_reason));
        co_await std::move(cancelling);
        if (!config_.reconnect_enabled) co_return Next::end;
        auto reconnecting = reconnect(std::move(reason));
        auto outcome = co_await std::move(reconnecting);
        if (!outcome) CORVO_LOG_ERROR("{}{}", failed, outcome.error());
        co_return outcome ? Next::go_on : Next::end;
    }

    // ---- streams ----

    // The proxy handler's start of the request runs as a task of its own, so that pings, other
    // streams and the heartbeat go on while an upstream takes its time; its answer and the
    // stream's registration come back as a command.
    void start_open(std::optional<std::string> request_id, std::optional<Meta> meta, HttpRequest request) {
        OpenDone open;
        open.request_id = std::move(request_id);
        open.meta = std::move(meta);
        open.stream_id = "stream_" + base::uuid_v4();
        open.token = base::CancellationToken();
        opening_[open.stream_id] = open.token;
        tunnel_tasks().spawn(open_stream(config_.handler, commands_, std::move(open), std::move(request)), strand_);
    }

    static asio::awaitable<void> open_stream(std::shared_ptr<ProxyHandler> handler, Commands::Sender commands,
                                             OpenDone open, HttpRequest request) {
        auto handling = base::unless_cancelled(handler->handle_request(StreamRequestContext{std::move(request), open.token}),
                                               open.token);
        auto waited = co_await std::move(handling);
        if (waited) open.source = std::move(*waited);
        else open.source = std::unexpected(TunnelError::of(TunnelError::Kind::Cancelled));
        (void)commands.try_send(std::move(open));
    }

    asio::awaitable<void> handle_open_done(OpenDone open) {
        opening_.erase(open.stream_id);
        // Cancelled meanwhile (a reconnect, the end): the relay that asked is gone.
        if (open.token.is_cancelled()) co_return;
        if (!open.source) {
            CORVO_LOG_ERROR("Error handling sse.open: {}", open.source.error().text());
            if (open.request_id) {
                auto answering = answer(*open.request_id, open_failed(*open.request_id, open.source.error()));
                co_await std::move(answering);
            }
            co_return;
        }
        const auto now = Clock::now();
        auto done = std::make_shared<base::ReadySignal>(base::task_runtime().executor());
        streams_[open.stream_id] = StreamInfo{now, now, open.token, done, 0};
        CORVO_LOG_DEBUG("SSE stream created: {}", open.stream_id);
        if (open.request_id) {
            auto answering = answer(*open.request_id, opened(*open.request_id, open.stream_id, open.meta));
            co_await std::move(answering);
        }
        tunnel_tasks().spawn(stream_task(open.stream_id, std::move(*open.source), open.token,
                                         std::make_shared<CommandSink>(commands_, budget_, open.token), std::move(open.meta),
                                         std::move(done)),
                             strand_);
    }

    static asio::awaitable<void> stream_task(std::string stream_id, std::unique_ptr<ItemSource> source,
                                             base::CancellationToken token, std::shared_ptr<StreamSink> sink,
                                             std::optional<Meta> meta, std::shared_ptr<base::ReadySignal> done) {
        struct Ended {
            std::shared_ptr<base::ReadySignal> done;
            ~Ended() { done->fire(); }
        } ended{std::move(done)};
        auto processing = process_stream(std::move(stream_id), std::move(source), std::move(token), std::move(sink),
                                         std::move(meta));
        co_await std::move(processing);
    }

    // Waits for a stream's task at most the stream task timeout; false when it did not end.
    asio::awaitable<bool> stream_ended(std::shared_ptr<base::ReadySignal> done) {
        auto waiting = base::within(config_.stream_task_timeout, done->wait());
        auto waited = co_await std::move(waiting);
        co_return waited.has_value();
    }

    void cancel_opening() {
        for (auto& [id, token] : opening_) token.cancel();
        opening_.clear();
    }

    asio::awaitable<void> cleanup_stream(std::string id) {
        auto node = streams_.extract(id);
        if (node.empty()) co_return;
        CORVO_LOG_INFO("Cleaning up stream: {}", id);
        node.mapped().cancel_token.cancel();
        auto waiting = stream_ended(node.mapped().done);
        if (co_await std::move(waiting)) CORVO_LOG_DEBUG("Stream task {} completed gracefully", id);
        else CORVO_LOG_WARN("Stream task {} did not complete within timeout", id);
    }

    asio::awaitable<void> cancel_all_streams(std::string reason) {
        cancel_opening();
        const std::size_t n = streams_.size();
        if (n == 0) co_return;
        CORVO_LOG_INFO("Cancelling {} active streams due to: {}", n, reason);
        std::vector<std::string> ids;
        for (const auto& [id, info] : streams_) ids.push_back(id);
        for (const auto& id : ids) {
            auto node = streams_.extract(id);
            if (node.empty()) continue;
            CORVO_LOG_INFO("Cancelling stream: {} (reason: {})", id, reason);
            node.mapped().cancel_token.cancel();
            auto waiting = stream_ended(node.mapped().done);
            if (co_await std::move(waiting)) CORVO_LOG_DEBUG("Stream task {} cancelled gracefully", id);
            else CORVO_LOG_WARN("Stream task {} did not complete cancellation within timeout", id);
        }
        CORVO_LOG_INFO("All {} streams cancelled due to: {}", n, reason);
    }

    asio::awaitable<void> cleanup_all_streams() {
        cancel_opening();
        CORVO_LOG_INFO("Cleaning up {} active streams", streams_.size());
        std::vector<std::string> ids;
        for (const auto& [id, info] : streams_) ids.push_back(id);
        for (auto& id : ids) {
            auto cleaning = cleanup_stream(std::move(id));
            co_await std::move(cleaning);
        }
        CORVO_LOG_INFO("All streams cleaned up");
    }

    // The sweep: streams idle longer than the idle timeout or alive longer than the lifetime.
    asio::awaitable<void> cleanup_stale_streams() {
        const auto now = Clock::now();
        std::vector<std::string> stale;
        for (const auto& [id, info] : streams_) {
            const auto idle = now - info.last_activity;
            const auto lifetime = now - info.created_at;
            if (idle > config_.stream_idle_timeout || lifetime > config_.stream_max_lifetime) {
                CORVO_LOG_DEBUG("Stream {} marked for cleanup: idle_time={}, lifetime={}", id, base::duration_text(idle),
                                base::duration_text(lifetime));
                stale.push_back(id);
            }
        }
        for (auto& id : stale) {
            auto cleaning = cleanup_stream(std::move(id));
            co_await std::move(cleaning);
        }
    }

    // ---- connection ----

    asio::awaitable<Next> check_heartbeat() {
        auto failure = heartbeat_failure(heartbeat_, config_.heartbeat, Clock::now());
        if (!failure) co_return Next::go_on;
        CORVO_LOG_WARN("{}", failure->warning);
        std::expected<void, std::string> outcome;
        if (config_.reconnect_enabled) {
            auto reconnecting = reconnect(failure->reason);
            outcome = co_await std::move(reconnecting);
        } else {
            CORVO_LOG_ERROR("Heartbeat failure detected but reconnection is disabled");
            auto cancelling = cancel_all_streams("heartbeat failure (reconnection disabled)");
            co_await std::move(cancelling);
            outcome = std::unexpected(TunnelError::of(TunnelError::Kind::NotConnected).text());
        }
        if (outcome) co_return Next::go_on;
        CORVO_LOG_ERROR("Heartbeat check failed: {}", outcome.error());
        co_return fallback_allowed() ? Next::to_http : Next::end;
    }

    // A new connection under the same tunnel id; the streams are cancelled first.
    asio::awaitable<std::expected<void, std::string>> reconnect(std::string reason) {
        auto cancelling = cancel_all_streams("reconnection: " + reason);
        co_await std::move(cancelling);
        if (reason != fallback_recovery_reason && !config_.reconnect_enabled) {
            CORVO_LOG_WARN("Reconnection is disabled, cannot reconnect after: {}", reason);
            co_return std::unexpected(TunnelError::of(TunnelError::Kind::ReconnectionDisabled).text());
        }
        CORVO_LOG_INFO("[CustomModelProxy] reconnecting the relay tunnel: {}", reason);
        auto closing = close_connection("reconnecting");
        co_await std::move(closing);
        auto connecting = connections_.connect(reason);
        auto connected = co_await std::move(connecting);
        if (!connected) co_return std::unexpected(std::move(connected.error()));
        start_connection(std::move(*connected));
        co_return std::expected<void, std::string>{};
    }

    // ---- HTTP mode ----

    // The answer to a relay request; one asked over HTTP is kept, so that the same request offered
    // again (its answer's SubmitMessage lost) gets it again instead of a second model call.
    asio::awaitable<void> answer(std::string request_id, std::string text) {
        if (auto it = http_answers_.find(request_id); it != http_answers_.end()) it->second = text;
        auto sending = send(std::move(text));
        auto sent = co_await std::move(sending);
        if (!sent) CORVO_LOG_ERROR("[CustomModelProxy] Failed to send response for {}: {}", request_id, sent.error());
    }

    asio::awaitable<bool> enter_http_mode() {
        std::optional<std::string> error;
        if (!config_.http_fallback) error = "HTTP fallback config not set";
        else if (!config_.http_client_factory) error = "HTTP client factory not set";
        std::unique_ptr<HttpClient> client;
        if (!error) {
            client = config_.http_client_factory->create();
            if (!client) error = "HTTP client factory failed";
        }
        if (error) {
            CORVO_LOG_ERROR("[CustomModelProxy] Failed to initialize HTTP transport: {}",
                            TunnelError::of(TunnelError::Kind::InvalidConfig, *error).text());
            co_return false;
        }
        http_answers_.clear();
        last_http_activity_ = Clock::now();
        auto closing = close_connection("switch_to_http");
        co_await std::move(closing);
        http_ = std::make_unique<HttpTransport>(*config_.http_fallback, std::move(client));
        co_return true;
    }

    // True when the WebSocket is back.
    asio::awaitable<bool> run_http_mode() {
        using std::chrono::milliseconds;
        constexpr auto idle_limit = std::chrono::seconds(180);
        const milliseconds poll_period(http_->config().poll_interval_ms);
        const milliseconds flush_period(http_->config().flush_interval_ms);
        auto next_poll = Clock::now();
        auto next_flush = next_poll;
        auto next_sweep = next_poll;
        bool skip_recovery = true;
        while (true) {
            const auto now = Clock::now();
            if (now >= next_poll) {
                next_poll = now + poll_period;
                auto polling = poll_pending_requests();
                co_await std::move(polling);
                if (last_http_activity_ && Clock::now() - *last_http_activity_ > idle_limit) {
                    CORVO_LOG_INFO("[CustomModelProxy] HTTP fallback idle timeout, will end this Tunnel");
                    co_return false;
                }
            }
            if (now >= next_flush) {
                next_flush = now + flush_period;
                auto flushing = http_->flush();
                auto flushed = co_await std::move(flushing);
                if (!flushed) CORVO_LOG_ERROR("[CustomModelProxy] Failed to flush pending messages: {}", flushed.error());
                if (skip_recovery) {
                    skip_recovery = false;
                } else if (streams_.empty() && opening_.empty()) {
                    auto reconnecting = reconnect(fallback_recovery_reason);
                    auto restored = co_await std::move(reconnecting);
                    if (restored) {
                        http_.reset();
                        CORVO_LOG_INFO("[CustomModelProxy] WebSocket restored successfully");
                        co_return true;
                    }
                    CORVO_LOG_WARN("[CustomModelProxy] WebSocket recovery failed: {}, continuing HTTP mode", restored.error());
                }
            }
            if (now >= next_sweep) {
                next_sweep = now + config_.stream_cleanup_interval;
                auto sweeping = cleanup_stale_streams();
                co_await std::move(sweeping);
            }
            auto receiving = rx_.recv_until(std::min({next_poll, next_flush, next_sweep}));
            auto received = co_await std::move(receiving);
            if (!received.item) {
                if (received.timed_out) continue;
                co_return false;  // the handle was dropped
            }
            auto handling = handle(std::move(*received.item));
            const Next next = co_await std::move(handling);
            if (next == Next::end) co_return false;
        }
    }

    asio::awaitable<void> poll_pending_requests() {
        auto getting = http_->get_pending();
        auto pending = co_await std::move(getting);
        if (!pending) {
            CORVO_LOG_WARN("[CustomModelProxy] GetPending failed: {}", pending.error());
            co_return;
        }
        last_http_activity_ = Clock::now();
        auto& requests = pending->requests.response.requests;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            auto& request = requests[i];
            const bool open = request.method == "sse.open";
            if (!open && request.method != "sse.cancel") {
                CORVO_LOG_WARN("[CustomModelProxy] Unknown method in pending request: {}", request.method);
                continue;
            }
            if (!request.params) {
                CORVO_LOG_ERROR("[CustomModelProxy] Missing {} params for {}", request.method, request.id);
                continue;
            }
            // Offered again: the first answer, once there is one.
            if (auto it = http_answers_.find(request.id); it != http_answers_.end()) {
                if (it->second) {
                    auto sending = send(*it->second);
                    auto sent = co_await std::move(sending);
                    if (!sent)
                        CORVO_LOG_ERROR("[CustomModelProxy] Failed to send response for {}: {}", request.id, sent.error());
                }
                continue;
            }
            if (open) {
                auto params = decode_sse_open_params(*request.params, pending->requests.params_texts[i]);
                if (!params) {
                    CORVO_LOG_ERROR("[CustomModelProxy] Invalid sse.open params for {}: {}", request.id, params.error());
                    continue;
                }
                CORVO_LOG_DEBUG("Received sse.open request: {}", http_request_debug(params->payload.http));
                http_answers_[request.id] = std::nullopt;
                start_open(request.id, std::move(params->meta), std::move(params->payload.http));
                continue;
            }
            auto params = decode_sse_cancel_params(*request.params);
            if (!params) {
                CORVO_LOG_ERROR("[CustomModelProxy] Invalid sse.cancel params for {}: {}", request.id, params.error());
                continue;
            }
            http_answers_[request.id] = std::nullopt;
            if (auto text = cancel(*params, request.id)) {
                auto answering = answer(request.id, std::move(*text));
                co_await std::move(answering);
            }
        }
    }

    asio::awaitable<void> end() {
        auto cleaning = cleanup_all_streams();
        co_await std::move(cleaning);
        auto closing = close_connection("");
        co_await std::move(closing);
        budget_->close();
    }

    RelayTunnelConfig config_;
    std::string id_;
    // The tunnel task, its sockets and its streams' tasks take turns here: a notification on its
    // way to the relay passes from one to the next without waking another thread.
    asio::any_io_executor strand_;
    ConnectionManager connections_;
    Commands::Sender commands_;
    Commands::Receiver rx_;
    std::shared_ptr<TunnelShared> shared_;
    std::shared_ptr<StreamBudget> budget_;
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<Outbox> outbox_;
    std::uint64_t connection_ = 0;
    HeartbeatState heartbeat_;
    std::map<std::string, StreamInfo> streams_;
    std::map<std::string, base::CancellationToken> opening_;
    std::unique_ptr<HttpTransport> http_;  // present exactly in HTTP mode
    std::optional<Clock::time_point> last_http_activity_;
    // The relay requests handled in this HTTP mode, with their answers once given.
    std::map<std::string, std::optional<std::string>> http_answers_;
};

// What the proxy manager holds: it reaches the tunnel task only through its commands.
class TunnelHandle final : public RelayTunnel {
public:
    TunnelHandle(std::string id, Commands::Sender commands, Commands::Receiver::Closer closer,
                 std::shared_ptr<TunnelShared> shared, bool uses_host_network)
        : id_(std::move(id)),
          commands_(std::move(commands)),
          closer_(std::move(closer)),
          shared_(std::move(shared)),
          uses_host_network_(uses_host_network) {}

    const std::string& tunnel_id() const override { return id_; }
    bool uses_host_network() const override { return uses_host_network_; }

    asio::awaitable<ConnectionState> state() override {
        auto [tx, rx] = base::AsyncQueue<ConnectionState>::make(co_await asio::this_coro::executor, 1);
        if (!commands_.try_send(GetStateCommand{std::move(tx)})) co_return ConnectionState::Disconnected;
        auto receiving = rx.recv();
        auto got = co_await std::move(receiving);
        co_return got.value_or(ConnectionState::Disconnected);
    }

    asio::awaitable<bool> is_healthy() override {
        auto asking = state();
        co_return co_await std::move(asking) == ConnectionState::Connected;
    }

    asio::awaitable<std::expected<void, std::string>> reconnect(std::string reason) override {
        using Result = std::expected<void, std::string>;
        const Result closed = std::unexpected(TunnelError::of(TunnelError::Kind::TunnelClosed).text());
        if (shared_->closed) co_return closed;
        auto [tx, rx] = base::AsyncQueue<Result>::make(co_await asio::this_coro::executor, 1);
        if (!commands_.try_send(ReconnectCommand{std::move(reason), std::move(tx)})) co_return closed;
        auto receiving = rx.recv();
        auto got = co_await std::move(receiving);
        co_return got.value_or(closed);
    }

    asio::awaitable<std::expected<void, std::string>> shutdown() override {
        using Result = std::expected<void, std::string>;
        const Result closed = std::unexpected(TunnelError::of(TunnelError::Kind::TunnelClosed).text());
        if (shared_->closed.exchange(true)) co_return closed;
        if (!commands_.try_send(CloseCommand{})) co_return closed;
        shared_->shut = true;
        constexpr auto limit = std::chrono::seconds(3);
        auto waiting = base::within(limit, shared_->ended.wait());
        auto waited = co_await std::move(waiting);
        if (!waited) {
            CORVO_LOG_WARN("Tunnel shutdown timeout after {}", base::duration_text(limit));
            co_return Result(std::unexpected(TunnelError::of(TunnelError::Kind::TaskJoin, "Shutdown timeout").text()));
        }
        CORVO_LOG_INFO("Tunnel shutdown gracefully");
        co_return Result();
    }

    void abandon() override {
        shared_->closed = true;
        if (shared_->shut) return;
        shared_->aborted = true;
        closer_.close();
    }

private:
    std::string id_;
    Commands::Sender commands_;
    Commands::Receiver::Closer closer_;
    std::shared_ptr<TunnelShared> shared_;
    bool uses_host_network_;
};

// The first setting whose period is zero, which no timer can run on.
std::optional<std::string> zero_period(const RelayTunnelConfig& config) {
    using std::chrono::milliseconds;
    if (config.connect_timeout <= milliseconds::zero()) return "connect_timeout must be positive";
    if (config.heartbeat.heartbeat_enabled && config.heartbeat.heartbeat_interval_ms < 2)
        return "heartbeat_interval_ms must be at least 2";
    if (config.stream_cleanup_interval <= milliseconds::zero()) return "stream_cleanup_interval must be positive";
    if (config.stream_task_timeout <= milliseconds::zero()) return "stream_task_timeout must be positive";
    if (config.http_fallback && config.http_fallback->poll_interval_ms == 0) return "poll_interval_ms must be positive";
    if (config.http_fallback && config.http_fallback->flush_interval_ms == 0) return "flush_interval_ms must be positive";
    return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<RelayTunnel>, std::string>> build_relay_tunnel(RelayTunnelConfig config) {
    const auto invalid = [](std::string text) {
        return std::unexpected(TunnelError::of(TunnelError::Kind::InvalidConfig, std::move(text)).text());
    };
    if (!config.handler) co_return invalid("Proxy handler is required");
    if (config.base_url.empty() && !config.full_url)
        co_return invalid("Either base URL or full URL is required in WebSocketConnectionConfig");
    if (auto zero = zero_period(config)) co_return invalid(std::move(*zero));
    const auto* connector = std::get_if<std::shared_ptr<WebSocketConnector>>(&config.client);
    if (connector && !*connector) co_return invalid("WebSocket connector is required");
    // The host network's client exists only as a connector.
    if (!connector && std::get<WebSocketClientType>(config.client) != WebSocketClientType::Native)
        co_return invalid("No built-in WebSocket client of type Pylox; give its connector");
    const bool uses_host_network = connector && (*connector)->uses_host_network();
    const std::string id = base::uuid_v4();
    if (config.http_fallback) config.http_fallback->tunnel_id = id;
    std::string url = config.full_url ? *config.full_url : build_tunnel_ws_url(config.base_url, id);
    auto strand = base::own_strand(base::task_runtime().executor());
    ConnectionManager connections(
        connection_settings(config),
        [config, url = std::move(url), strand] { return open_relay_socket(config, url, strand); }, {}, config.observer);
    auto connecting = connections.connect(std::nullopt);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto [commands, receiver] = Commands::make(base::task_runtime().executor());
    auto closer = receiver.closer();
    auto shared = std::make_shared<TunnelShared>();
    auto tunnel =
        std::make_unique<Tunnel>(std::move(config), id, strand, std::move(connections), commands, std::move(receiver), shared);
    tunnel_tasks().spawn(Tunnel::run(std::move(tunnel), std::move(*connected)), strand);
    co_return std::make_shared<TunnelHandle>(id, std::move(commands), std::move(closer), std::move(shared),
                                             uses_host_network);
}

}  // namespace corvo::relay

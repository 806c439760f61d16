#include "zuka/ipc/jsonrpc.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

CORVO_JSON_RECORD_INSTANTIATE(zuka::rpc::Packet);

namespace zuka::rpc {

namespace asio = boost::asio;
using corvo::json::append_quoted;
using corvo::json::append_text;
using corvo::json::to_text;

// ---- packets ----

std::string packet_debug(const Packet& p) {
    std::string out = "Packet { packet_type: ";
    out += p.packet_type == PacketType::request ? "Request" : "Response";
    out += ", channel_id: " + corvo::json::debug_quoted(p.channel_id);
    out += ", session_id: " + (p.session_id ? "Some(" + corvo::json::debug_quoted(*p.session_id) + ")" : "None");
    out += ", params: " + corvo::base::redact_secrets(to_text(p.params)) + " }";
    return out;
}

Packet reply_packet(const Packet& request, bj::value params) {
    return Packet{PacketType::response, request.channel_id, request.session_id, std::move(params)};
}

// ---- errors and responses ----

bj::value ErrorObject::to_value() const {
    bj::object o;
    o["code"] = code;
    o["message"] = message;
    if (data) o["data"] = *data;
    return o;
}

std::string ErrorObject::debug() const {
    std::string out = "ErrorObject { code: " + std::to_string(code) + ", message: " + corvo::json::debug_quoted(message);
    out += ", data: " + (data ? "Some(" + corvo::base::redact_secrets(to_text(*data)) + ")" : std::string("None"));
    return out + " }";
}

ErrorObject invalid_params(std::string data) { return {invalid_params_code, "Invalid params", bj::value(std::move(data))}; }

ErrorObject oversized_request(std::size_t max_len) {
    return {oversized_request_code, "Request is too big", bj::value("Exceeded max limit of " + std::to_string(max_len))};
}

namespace {

std::string response_text(const bj::value& id, MethodResult& payload) {
    std::string out = R"({"jsonrpc":"2.0","id":)";
    append_text(out, id);
    if (auto* written = payload ? std::get_if<ResultText>(&*payload) : nullptr) {
        out += R"(,"result":)";
        std::string text = std::move(written->text);
        text.insert(0, out);
        text += '}';
        return text;
    }
    if (payload) {
        out += R"(,"result":)";
        append_text(out, std::get<bj::value>(*payload));
    } else {
        out += R"(,"error":)";
        append_text(out, payload.error().to_value());
    }
    out += '}';
    return out;
}

}  // namespace

std::string oversized_request_response(const bj::value& id, std::size_t max_len) {
    MethodResult failed = std::unexpected(oversized_request(max_len));
    return response_text(id, failed);
}

MethodResponse write_method_response(const bj::value& id, MethodResult payload, std::size_t max_len) {
    std::optional<std::int32_t> outcome;
    if (!payload) outcome = payload.error().code;
    std::string text = response_text(id, payload);
    if (text.size() <= max_len) return {std::move(text), outcome};
    CORVO_LOG_ERROR("Error serializing response: out of memory, id: {}, max_len: {}", to_text(id), max_len);
    ErrorObject too_big{too_big_code, "Response is too big", bj::value("Exceeded max limit of " + std::to_string(max_len))};
    MethodResult failed = std::unexpected(std::move(too_big));
    return {response_text(id, failed), too_big_code};
}

// ---- streams ----

std::string StreamError::debug() const {
    switch (kind) {
        case Kind::already_ended: return "AlreadyEnded";
        case Kind::already_disposed: return "AlreadyDisposed";
        case Kind::send_error: return "SendError";
        case Kind::timeout: return "Timeout";
        case Kind::rpc_error: return "RpcError(" + error.debug() + ")";
    }
    return "SendError";
}

// ---- the way out ----

namespace {

class QueueOutput final : public Outgoing {
public:
    explicit QueueOutput(corvo::base::AsyncQueue<std::string>::Sender q) : q_(std::move(q)) {}
    asio::awaitable<bool> send(std::string text) override { co_return co_await q_.send(std::move(text)); }

private:
    corvo::base::AsyncQueue<std::string>::Sender q_;
};

}  // namespace

std::shared_ptr<Outgoing> queue_output(corvo::base::AsyncQueue<std::string>::Sender queue) {
    return std::make_shared<QueueOutput>(std::move(queue));
}

WriteThrough::WriteThrough(asio::any_io_executor ex, std::size_t capacity, Write write, std::function<void()> on_closed)
    : waiting_(std::move(ex), capacity), write_(std::move(write)), on_closed_(std::move(on_closed)) {}

WriteThrough::~WriteThrough() { close(); }

void WriteThrough::close() {
    std::function<void()> closed;
    {
        std::lock_guard lock(m_);
        closed_ = true;
        drop_waiting();
        closed.swap(on_closed_);
    }
    if (closed) closed();
}

void WriteThrough::drop_waiting() {
    // Each text taken lets a sender waiting for room put its text in and resume; that sender finds
    // the output closed and drops what has come in since.
    auto drop = [](boost::system::error_code, std::string) {};
    while (waiting_.try_receive(drop)) {
    }
}

asio::awaitable<bool> WriteThrough::send(std::string text) {
    bool mine = false, queued = false;
    {
        std::lock_guard lock(m_);
        if (closed_) co_return false;
        if (!writing_ && !waiting_.ready()) {
            writing_ = true;
            mine = true;
        } else {
            // A failed try_send leaves the text as it was.
            queued = waiting_.try_send(boost::system::error_code{}, std::move(text));
        }
    }
    if (mine) {
        if (!write_(text)) close();
        drain();
        co_return true;
    }
    if (!queued) {
        auto [ec] = co_await waiting_.async_send(boost::system::error_code(), std::move(text),
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    // The text waits: whoever is writing writes it, or this sender takes the turn.
    {
        std::lock_guard lock(m_);
        if (closed_) {
            drop_waiting();
            co_return false;
        }
        if (writing_) co_return true;
        writing_ = true;
    }
    drain();
    co_return true;
}

bool WriteThrough::write_now(const std::function<std::string()>& make_text) {
    {
        std::lock_guard lock(m_);
        if (closed_ || writing_ || waiting_.ready()) return false;
        writing_ = true;
    }
    std::string text = make_text();
    if (!write_(text)) close();
    drain();
    return true;
}

void WriteThrough::drain() {
    for (;;) {
        std::string next;
        {
            std::lock_guard lock(m_);
            auto take = [&](boost::system::error_code, std::string t) { next = std::move(t); };
            // The turn is given up under the lock, so a text queued meanwhile is never left behind.
            if (closed_ || !waiting_.try_receive(take)) {
                writing_ = false;
                return;
            }
        }
        if (!write_(next)) close();
    }
}

namespace {

class OutputSink final : public StreamNotificationSink {
public:
    explicit OutputSink(std::shared_ptr<Outgoing> out) : out_(std::move(out)) {}
    asio::awaitable<std::expected<void, StreamError>> send_notification(std::string text) override {
        CORVO_LOG_DEBUG("Sending stream notification via sink: {} bytes", text.size());
        bool sent = co_await out_->send(std::move(text));
        if (!sent) {
            CORVO_LOG_ERROR("Failed to send stream notification via sink: channel closed");
            co_return std::unexpected(StreamError{StreamError::Kind::send_error, {}});
        }
        CORVO_LOG_DEBUG("Stream notification sent successfully via sink");
        co_return std::expected<void, StreamError>{};
    }

private:
    std::shared_ptr<Outgoing> out_;
};

}  // namespace

std::shared_ptr<StreamNotificationSink> output_sink(std::shared_ptr<Outgoing> output) {
    return std::make_shared<OutputSink>(std::move(output));
}

std::shared_ptr<StreamNotificationSink> queue_sink(corvo::base::AsyncQueue<std::string>::Sender queue) {
    return output_sink(queue_output(std::move(queue)));
}

struct StreamSender::Message {
    enum class Kind { data, end, error } kind = Kind::data;
    std::optional<bj::value> value;
    ErrorObject error;
};

struct StreamSender::State {
    std::atomic<std::uint64_t> chunk{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> disposed{false};
    std::atomic<bool> cancelled{false};
};

StreamSender::~StreamSender() { state_->disposed.store(true); }

std::expected<void, StreamError> StreamSender::send(bj::value value) {
    if (state_->disposed) return std::unexpected(StreamError{StreamError::Kind::already_disposed, {}});
    if (state_->ended) return std::unexpected(StreamError{StreamError::Kind::already_ended, {}});
    if (state_->cancelled)
        return std::unexpected(StreamError{StreamError::Kind::rpc_error, {-32000, "Stream cancelled", std::nullopt}});
    auto m = std::make_shared<Message>(Message{Message::Kind::data, std::move(value), {}});
    if (!queue_.try_send(std::move(m))) return std::unexpected(StreamError{StreamError::Kind::send_error, {}});
    return {};
}

std::expected<void, StreamError> StreamSender::end(std::optional<bj::value> final_value) {
    if (state_->disposed) return std::unexpected(StreamError{StreamError::Kind::already_disposed, {}});
    if (state_->ended.exchange(true)) return {};
    auto m = std::make_shared<Message>(Message{Message::Kind::end, std::move(final_value), {}});
    if (!queue_.try_send(std::move(m))) return std::unexpected(StreamError{StreamError::Kind::send_error, {}});
    return {};
}

void StreamSender::cancel() { state_->cancelled.store(true); }

asio::awaitable<std::expected<void, StreamError>> StreamSender::write_line(std::string line) {
    if (state_->disposed) co_return std::unexpected(StreamError{StreamError::Kind::already_disposed, {}});
    if (state_->ended) co_return std::unexpected(StreamError{StreamError::Kind::already_ended, {}});
    if (state_->cancelled)
        co_return std::unexpected(StreamError{StreamError::Kind::rpc_error, {-32000, "Stream cancelled", std::nullopt}});
    line += R"(},"meta":)";
    line += meta_head_;
    line += std::to_string(state_->chunk.fetch_add(1));
    line += "}}";
    CORVO_LOG_DEBUG("Sending stream notification");
    auto sent = sink_->send_notification(std::move(line));
    co_return co_await std::move(sent);
}

namespace {

// A stream notification is written in one string from its front to its end: the front (the
// method and the opening of the params), the params' member, then `close_notification`, which
// closes the params and adds the meta.
std::string notification_front(std::string_view method) {
    std::string out = R"({"jsonrpc":"2.0","method":)";
    append_quoted(out, method);
    out += R"(,"params":)";
    return out;
}

asio::awaitable<std::expected<void, StreamError>> close_notification(StreamMeta meta, std::string line,
                                                                     std::shared_ptr<StreamNotificationSink> sink) {
    line += R"(},"meta":)";
    line += corvo::json::to_json_text(meta);
    line += '}';
    CORVO_LOG_DEBUG("Sending stream notification");
    co_return co_await sink->send_notification(std::move(line));
}

std::string data_line(std::string_view front, const std::optional<bj::value>& v) {
    std::string out;
    out.reserve(front.size() + 128);
    out += front;
    out += R"({"data":)";
    if (v) append_text(out, *v);
    else out += "null";
    return out;
}

asio::awaitable<void> stream_sender_task(std::string id, std::shared_ptr<StreamNotificationSink> sink,
                                         corvo::base::AsyncQueue<std::shared_ptr<StreamSender::Message>>::Receiver rx,
                                         std::shared_ptr<StreamSender::State> state) {
    using Message = StreamSender::Message;
    CORVO_LOG_DEBUG("Stream sender task started for stream {}", id);
    const std::string front = notification_front("rpc.stream." + id);
    for (;;) {
        auto msg = co_await rx.recv();
        if (!msg) break;
        std::uint64_t index = state->chunk.fetch_add(1);
        CORVO_LOG_DEBUG("Stream sender task received message for stream {}", id);
        CORVO_LOG_DEBUG("About to match message type for stream {}", id);
        std::expected<void, StreamError> sent;
        auto& m = **msg;
        // Arguments are named before each await (g++ 12 mishandles temporaries there).
        if (m.kind == Message::Kind::data) {
            CORVO_LOG_DEBUG("Processing Data message for stream {}", id);
            StreamMeta meta{true, id, index, {}, {}};
            std::string line = data_line(front, m.value);
            sent = co_await close_notification(std::move(meta), std::move(line), sink);
        } else if (m.kind == Message::Kind::end) {
            CORVO_LOG_DEBUG("Processing End message for stream {}, final_data: {}", id, m.value.has_value());
            if (m.value) {
                CORVO_LOG_DEBUG("Sending final data chunk");
                StreamMeta meta{true, id, index, {}, {}};
                std::string line = data_line(front, m.value);
                auto r = co_await close_notification(std::move(meta), std::move(line), sink);
                if (!r) {
                    CORVO_LOG_ERROR("Failed to send final data chunk: {}", r.error().debug());
                    break;
                }
                std::uint64_t end_idx = state->chunk.fetch_add(1);
                CORVO_LOG_DEBUG("Sending end marker with done=true, end_idx={}", end_idx);
                StreamMeta end_meta{true, id, end_idx, {}, true};
                std::string end_line = data_line(front, std::nullopt);
                sent = co_await close_notification(std::move(end_meta), std::move(end_line), sink);
            } else {
                CORVO_LOG_DEBUG("Sending end marker with done=true, chunk_idx={}", index);
                StreamMeta meta{true, id, index, {}, true};
                std::string line = data_line(front, std::nullopt);
                sent = co_await close_notification(std::move(meta), std::move(line), sink);
            }
        } else {
            StreamMeta meta{true, id, index, {}, true};
            std::string line = front + R"({"error":)";
            append_text(line, m.error.to_value());
            sent = co_await close_notification(std::move(meta), std::move(line), sink);
        }
        if (!sent) {
            CORVO_LOG_ERROR("Failed to send stream notification: {}", sent.error().debug());
            break;
        }
    }
    CORVO_LOG_DEBUG("Stream sender task exiting for stream {}", id);
}

}  // namespace

std::shared_ptr<StreamSender> create_stream(asio::any_io_executor ex, std::shared_ptr<StreamNotificationSink> sink) {
    auto s = std::shared_ptr<StreamSender>(new StreamSender());
    s->id_ = corvo::base::uuid_v4();
    s->state_ = std::make_shared<StreamSender::State>();
    auto [tx, rx] = corvo::base::AsyncQueue<std::shared_ptr<StreamSender::Message>>::make(ex);
    s->queue_ = std::move(tx);
    s->sink_ = sink;
    s->line_front_ = notification_front("rpc.stream." + s->id_) + R"({"data":)";
    // The meta of a data item up to its chunk index, which the codec writes last when the item
    // carries neither a total nor an end.
    s->meta_head_ = corvo::json::to_json_text(StreamMeta{true, s->id_, 0, {}, {}});
    s->meta_head_.resize(s->meta_head_.size() - std::string_view("0}").size());
    rpc_tasks().spawn(stream_sender_task(s->id_, std::move(sink), std::move(rx), s->state_), std::move(ex));
    return s;
}

corvo::base::TaskSet& rpc_tasks() {
    static auto* set = new corvo::base::TaskSet("[JsonRpc]");
    return *set;
}

// ---- client ----

std::string ClientError::debug() const {
    switch (kind) {
        case Kind::call: return "Call(" + call.debug() + ")";
        case Kind::transport: return "Transport(" + corvo::json::debug_quoted(message) + ")";
        case Kind::request_timeout: return "RequestTimeout";
        case Kind::parse_error: return "ParseError(" + corvo::json::debug_quoted(message) + ")";
        case Kind::restart_needed: return "RestartNeeded(" + corvo::json::debug_quoted(message) + ")";
    }
    return "Transport";
}

using Reply = std::expected<bj::value, ClientError>;
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;

struct ClientShared {
    mutable std::mutex m;
    std::map<std::uint64_t, std::shared_ptr<ReplyChannel>> pending;
    std::map<std::string, std::function<void(bj::value)>, std::less<>> subscriptions;
    std::string dead_reason;
};

RpcClient::RpcClient(asio::any_io_executor ex, std::shared_ptr<ClientTransport> t)
    : ex_(std::move(ex)), transport_(std::move(t)), alive_(std::make_shared<std::atomic<bool>>(true)),
      shared_(std::make_shared<ClientShared>()) {}

RpcClient::~RpcClient() = default;

std::shared_ptr<RpcClient> RpcClient::start(asio::any_io_executor ex, std::shared_ptr<ClientTransport> transport) {
    auto c = std::shared_ptr<RpcClient>(new RpcClient(ex, transport));
    rpc_tasks().spawn(read_loop(c, transport, c->alive_, c->shared_), std::move(ex));
    return c;
}

namespace {

// Ends a client once, with `reason`: the calls waiting for a reply end with it, and so do the
// subscriptions, whose handlers are released.
void end_client(std::atomic<bool>& alive, ClientShared& shared, const std::string& reason) {
    if (!alive.exchange(false)) return;
    std::map<std::uint64_t, std::shared_ptr<ReplyChannel>> pending;
    std::map<std::string, std::function<void(bj::value)>, std::less<>> subscriptions;
    {
        std::lock_guard lock(shared.m);
        shared.dead_reason = reason;
        pending.swap(shared.pending);
        subscriptions.swap(shared.subscriptions);
    }
    for (auto& [id, ch] : pending)
        ch->try_send(boost::system::error_code{},
                     std::unexpected(ClientError{ClientError::Kind::restart_needed, {}, reason}));
}

// A message the client has received: a notification goes to its method's subscriber, a reply to
// the call waiting for it; anything else is dropped.
void take_message(ClientShared& shared, const bj::object& o) {
    auto mit = o.find("method");
    if (mit != o.end() && mit->value().is_string()) {
        std::function<void(bj::value)> handler;
        {
            std::lock_guard lock(shared.m);
            auto it = shared.subscriptions.find(std::string_view(mit->value().get_string()));
            if (it != shared.subscriptions.end()) handler = it->second;
        }
        if (handler) {
            auto p = o.find("params");
            handler(p != o.end() ? p->value() : bj::value(nullptr));
        }
        return;
    }
    auto idit = o.find("id");
    if (idit == o.end() || !(idit->value().is_uint64() || idit->value().is_int64())) return;
    std::uint64_t id = idit->value().is_uint64() ? idit->value().get_uint64()
                                                 : static_cast<std::uint64_t>(idit->value().get_int64());
    std::shared_ptr<ReplyChannel> ch;
    {
        std::lock_guard lock(shared.m);
        auto it = shared.pending.find(id);
        if (it == shared.pending.end()) return;  // abandoned call: reply discarded
        ch = it->second;
        shared.pending.erase(it);
    }
    Reply reply;
    if (auto r = o.find("result"); r != o.end()) {
        reply = r->value();
    } else if (auto e = o.find("error"); e != o.end() && e->value().is_object()) {
        ErrorObject err;
        auto& eo = e->value().get_object();
        if (auto c = eo.find("code"); c != eo.end() && c->value().is_int64())
            err.code = static_cast<std::int32_t>(c->value().get_int64());
        if (auto m = eo.find("message"); m != eo.end() && m->value().is_string())
            err.message = std::string(m->value().get_string());
        if (auto d = eo.find("data"); d != eo.end()) err.data = d->value();
        reply = std::unexpected(ClientError{ClientError::Kind::call, std::move(err), {}});
    } else {
        reply = std::unexpected(ClientError{ClientError::Kind::parse_error, {}, "response without result or error"});
    }
    ch->try_send(boost::system::error_code{}, std::move(reply));
}

}  // namespace

asio::awaitable<void> RpcClient::read_loop(std::weak_ptr<RpcClient> self, std::shared_ptr<ClientTransport> t,
                                           std::shared_ptr<std::atomic<bool>> alive,
                                           std::shared_ptr<ClientShared> shared) {
    std::string reason = "client dropped";
    // However the loop ends (its transport, a bad message, the shutdown's cancellation), the
    // calls waiting for a reply end with the reason.
    struct EndsCalls {
        std::shared_ptr<std::atomic<bool>>& alive;
        std::shared_ptr<ClientShared>& shared;
        std::string& reason;
        ~EndsCalls() { end_client(*alive, *shared, reason); }
    } ends_calls{alive, shared, reason};
    for (;;) {
        auto msg = co_await t->receive();
        if (!msg) {
            reason = msg.error().message;
            CORVO_LOG_DEBUG("Failed to read message: {}", reason);
            break;
        }
        if (self.expired() || !alive->load()) break;
        auto v = corvo::json::parse_first_value(*msg);
        if (!v || !v->is_object()) {
            reason = v ? "not an object" : v.error().message;
            CORVO_LOG_DEBUG("Failed to read message: {}", reason);
            break;
        }
        take_message(*shared, v->get_object());
    }
}

void RpcClient::deliver(const bj::value& message) {
    if (!alive_->load()) return;
    if (!message.is_object()) {
        CORVO_LOG_DEBUG("Failed to read message: {}", "not an object");
        end_client(*alive_, *shared_, "not an object");
        return;
    }
    take_message(*shared_, message.get_object());
}

asio::awaitable<std::expected<bj::value, ClientError>> RpcClient::method_call_with_meta(
    std::string method, std::optional<bj::value> params, std::optional<bj::value> meta,
    std::optional<std::chrono::milliseconds> timeout) {
    std::uint64_t id = next_id_.fetch_add(1);
    std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)";
    append_quoted(text, method);
    if (params) {
        text += R"(,"params":)";
        append_text(text, *params);
    }
    if (meta) {
        text += R"(,"meta":)";
        append_text(text, *meta);
    }
    text += '}';
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<ReplyChannel>(ex, 1);
    {
        std::lock_guard lock(shared_->m);
        if (!alive_->load())
            co_return std::unexpected(ClientError{ClientError::Kind::restart_needed, {}, shared_->dead_reason});
        shared_->pending.emplace(id, ch);
    }
    auto forget = [&] {
        std::lock_guard lock(shared_->m);
        shared_->pending.erase(id);
    };
    auto sent = co_await transport_->send(std::move(text));
    if (!sent) {
        forget();
        co_return std::unexpected(ClientError{ClientError::Kind::transport, {}, sent.error().message});
    }
    if (!timeout) {
        auto [ec, reply] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            forget();
            co_return std::unexpected(ClientError{ClientError::Kind::restart_needed, {}, ec.message()});
        }
        co_return std::move(reply);
    }
    auto receiving = ch->async_receive(asio::as_tuple(asio::use_awaitable));
    auto r = co_await corvo::base::within(*timeout, std::move(receiving));
    if (!r) {
        forget();
        co_return std::unexpected(ClientError{ClientError::Kind::request_timeout, {}, "request timed out"});
    }
    auto [ec, reply] = std::move(*r);
    if (ec) co_return std::unexpected(ClientError{ClientError::Kind::restart_needed, {}, ec.message()});
    co_return std::move(reply);
}

void RpcClient::subscribe_to_method(std::string method, std::function<void(bj::value)> handler) {
    std::lock_guard lock(shared_->m);
    shared_->subscriptions.insert_or_assign(std::move(method), std::move(handler));
}

bool RpcClient::has_subscription(std::string_view method) const {
    std::lock_guard lock(shared_->m);
    return shared_->subscriptions.find(method) != shared_->subscriptions.end();
}

// ---- server ----

std::expected<void, std::string> Methods::register_async(std::string name, AsyncMethod m) {
    if (async_.contains(name) || streaming_.contains(name))
        return std::unexpected("Method name is already registered: " + name);
    async_.emplace(std::move(name), std::move(m));
    return {};
}

std::expected<void, std::string> Methods::register_streaming(std::string name, StreamingMethod m) {
    if (async_.contains(name) || streaming_.contains(name))
        return std::unexpected("Method name is already registered: " + name);
    streaming_.emplace(std::move(name), std::move(m));
    return {};
}

const AsyncMethod* Methods::find_async(std::string_view name) const {
    auto it = async_.find(name);
    return it == async_.end() ? nullptr : &it->second;
}

const StreamingMethod* Methods::find_streaming(std::string_view name) const {
    auto it = streaming_.find(name);
    return it == streaming_.end() ? nullptr : &it->second;
}

namespace {

asio::awaitable<void> queue_response(std::shared_ptr<Outgoing> responses, std::string text) {
    bool sent = co_await responses->send(std::move(text));
    if (!sent) CORVO_LOG_ERROR("Failed to send response: channel closed");
}

}  // namespace

asio::awaitable<void> process_parsed_message(bj::value message, std::shared_ptr<const Methods> methods, Extensions ext,
                                      std::shared_ptr<Outgoing> responses, std::size_t max_response_size) {
    std::optional<MethodResponse> reply;
    auto fail = [&](const bj::value& id, std::int32_t code, const char* text) {
        reply = write_method_response(id, std::unexpected(ErrorObject{code, text, std::nullopt}), max_response_size);
    };
    bj::object* o = message.if_object();
    if (!o) {
        fail(nullptr, invalid_request_code, "Invalid request");
    } else {
        auto mit = o->find("method");
        auto idit = o->find("id");
        bj::value id = idit != o->end() ? idit->value() : bj::value(nullptr);
        bool id_ok = idit != o->end() && (id.is_string() || id.is_int64() || id.is_uint64() || id.is_null());
        if (mit == o->end() || !mit->value().is_string()) {
            fail(id_ok ? id : bj::value(nullptr), invalid_request_code, "Invalid request");
        } else if (idit == o->end()) {
            co_return;  // a notification: no server-side notification handlers
        } else if (!id_ok) {
            fail(nullptr, invalid_request_code, "Invalid request");
        } else {
            std::string name(mit->value().get_string());
            auto pit = o->find("params");
            // Taken out of the message, not copied: the params may be long.
            bj::value params = pit != o->end() ? std::move(pit->value()) : bj::value(nullptr);
            message = nullptr;
            if (const auto* m = methods->find_async(name)) {
                // A result the method hands over while it runs goes out at once, from its thread; once
                // the method has returned, a late hand-over writes nothing (the call has its reply).
                struct Answer {
                    std::mutex m;
                    bool answered = false;
                    bool ended = false;
                };
                auto answer = std::make_shared<Answer>();
                Extensions call = ext;
                call.answer_now = [id, responses, max_response_size, answer](std::string& result_text) {
                    std::lock_guard lock(answer->m);
                    if (answer->answered || answer->ended) return false;
                    answer->answered = responses->write_now([&] {
                        MethodResult result = MethodValue(ResultText{std::move(result_text)});
                        return write_method_response(id, std::move(result), max_response_size).text;
                    });
                    return answer->answered;
                };
                auto r = co_await (*m)(std::move(params), std::move(call));
                bool answered = false;
                {
                    std::lock_guard lock(answer->m);
                    answer->ended = true;
                    answered = answer->answered;
                }
                if (answered) co_return;
                reply = write_method_response(id, std::move(r), max_response_size);
            } else if (const auto* sm = methods->find_streaming(name)) {
                auto sink = output_sink(responses);
                auto out = co_await (*sm)(std::move(params), std::move(sink), max_response_size, ext);
                // the stream-opening reply is written without a size limit
                auto resp = write_method_response(id, std::move(out.result), std::numeric_limits<std::size_t>::max());
                co_await queue_response(responses, std::move(resp.text));
                if (out.after_reply) out.after_reply();
                co_return;
            } else {
                fail(id, method_not_found_code, "Method not found");
            }
        }
    }
    if (reply) co_await queue_response(responses, std::move(reply->text));
}

asio::awaitable<void> process_message(std::string text, std::shared_ptr<const Methods> methods, Extensions ext,
                                      std::shared_ptr<Outgoing> responses, std::size_t max_response_size) {
    auto parsed = corvo::json::parse_first_value(text);
    if (!parsed) {
        auto reply = write_method_response(
            nullptr, std::unexpected(ErrorObject{parse_error_code, "Parse error", std::nullopt}), max_response_size);
        co_await queue_response(responses, std::move(reply.text));
        co_return;
    }
    std::string().swap(text);
    bj::value message = std::move(*parsed);
    co_await process_parsed_message(std::move(message), std::move(methods), std::move(ext), std::move(responses),
                             max_response_size);
}

}  // namespace zuka::rpc

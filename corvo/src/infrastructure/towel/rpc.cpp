#include "infrastructure/towel/rpc.hpp"

#include "infrastructure/protocol/text_reply_sender.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/memory.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

namespace corvo::towel {

namespace asio = boost::asio;
namespace bj = boost::json;
using zuka::rpc::ErrorObject;
using zuka::rpc::MethodResult;
using zuka::rpc::Packet;

namespace {

struct SessionCache {
    std::shared_mutex m;
    std::unordered_map<std::string, std::shared_ptr<IpcClient>> clients;
};

SessionCache& session_cache() {
    static SessionCache* c = new SessionCache();
    return *c;
}

bj::value error_reply_value(std::string_view message) {
    bj::object o;
    o["code"] = 1000000;
    o["message"] = message;
    return o;
}

std::string packet_head_debug(const Packet& p) {
    return std::string("packet_type: ") + (p.packet_type == zuka::rpc::PacketType::request ? "Request" : "Response") +
           ", channel_id: " + json::debug_quoted(p.channel_id) + ", session_id: " +
           (p.session_id ? "Some(" + json::debug_quoted(*p.session_id) + ")" : std::string("None"));
}

using PacketChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// A reply packet's text up to its params, which the codec writes last, as the codec writes it: an
// absent session id is left out.
std::string reply_packet_head(const std::string& channel_id, const std::optional<std::string>& session_id) {
    std::string text;
    text.reserve(64 + channel_id.size() + (session_id ? session_id->size() : 0));
    text += R"({"packet_type":"response","channel_id":)";
    json::append_quoted(text, channel_id);
    if (session_id) {
        text += R"(,"session_id":)";
        json::append_quoted(text, *session_id);
    }
    text += R"(,"params":)";
    return text;
}

// The one-shot reply slot shared by an IpcSender and all its clones. When the last of them is
// gone without having answered, the call gets the "no response" reply.
struct Capture {
    std::mutex m;
    std::function<bool(std::string)> deliver;
    std::string channel_id;
    std::optional<std::string> session_id;

    ~Capture() {
        std::function<bool(std::string)> left;
        {
            std::lock_guard lock(m);
            left.swap(deliver);
        }
        if (!left) return;
        CORVO_LOG_WARN("[RPC] IpcSender dropped without sending response, channel_id: {}", channel_id);
        std::string text = reply_packet_head(channel_id, session_id);
        json::append_text(text, error_reply_value("Internal error: no response was sent"));
        text += '}';
        (void)left(std::move(text));
    }
};

// The reply packet is written once, as the packet codec writes it, and that text is what the
// call answers with.
class IpcSender final : public protocol::ReplySender, public protocol::TextReplySender {
public:
    explicit IpcSender(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}

    asio::awaitable<std::expected<std::size_t, std::string>> send(bj::value reply) override {
        std::string text = reply_packet_head(capture_->channel_id, capture_->session_id);
        json::append_text(text, reply);
        text += '}';
        co_return deliver(std::move(text));
    }
    asio::awaitable<std::expected<std::size_t, std::string>> send_text(std::string reply) override {
        reply.insert(0, reply_packet_head(capture_->channel_id, capture_->session_id));
        reply += '}';
        co_return deliver(std::move(reply));
    }
    std::unique_ptr<protocol::ReplySender> clone_box() const override { return std::make_unique<IpcSender>(capture_); }

private:
    std::size_t deliver(std::string text) {
        const std::size_t length = text.size();
        std::function<bool(std::string)> deliver;
        std::lock_guard lock(capture_->m);
        deliver.swap(capture_->deliver);
        if (deliver && !deliver(std::move(text)))
            CORVO_LOG_WARN("[RPC] capture_tx send failed; receiver dropped or already sent");
        return length;
    }

    std::shared_ptr<Capture> capture_;
};

class IpcStreamSender final : public protocol::ReplySender, public protocol::TextReplySender {
public:
    IpcStreamSender(std::string channel_id, std::optional<std::string> session_id,
                    std::shared_ptr<zuka::rpc::StreamSender> stream)
        : channel_id_(std::move(channel_id)), session_id_(std::move(session_id)), stream_(std::move(stream)),
          head_(reply_packet_head(channel_id_, session_id_)) {}

    // The reply is written as one text, straight to the connection's way out, from the front of
    // its stream notification on. A stream's replies are alike (a streamed item grows by a little
    // each time), so the text starts with room for the one before it (up to a bound, so that one
    // large reply does not make every later one hold as much) and is seldom moved while it is
    // written; the room left behind it takes the end of the notification.
    asio::awaitable<std::expected<std::size_t, std::string>> send(bj::value reply) override {
        std::string text = start_line(std::clamp<std::size_t>(last_size_.load(std::memory_order_relaxed), 256, 1 << 20));
        json::append_text(text, reply);
        text += '}';
        last_size_.store(text.size() - stream_->line_front().size(), std::memory_order_relaxed);
        return write(std::move(text));
    }
    asio::awaitable<std::expected<std::size_t, std::string>> send_text(std::string reply) override {
        std::string text = start_line(reply.size() + 1);
        text += reply;
        text += '}';
        return write(std::move(text));
    }
    asio::awaitable<std::expected<std::size_t, std::string>> send_text_pieces(
        std::span<const std::string_view> pieces) override {
        std::size_t size = 1;
        for (auto piece : pieces) size += piece.size();
        std::string text = start_line(size);
        for (auto piece : pieces) text += piece;
        text += '}';
        return write(std::move(text));
    }
    std::unique_ptr<protocol::ReplySender> clone_box() const override {
        return std::make_unique<IpcStreamSender>(channel_id_, session_id_, stream_);
    }

private:
    // The notification's front and the reply packet's head, with room for `reply_size` more and
    // the notification's end.
    std::string start_line(std::size_t reply_size) const {
        constexpr std::size_t notification_end_room = 128;
        const std::string& front = stream_->line_front();
        std::string text;
        text.reserve(front.size() + head_.size() + reply_size + notification_end_room);
        text += front;
        text += head_;
        return text;
    }
    // The length reported is the reply packet's: the text less the notification's front.
    asio::awaitable<std::expected<std::size_t, std::string>> write(std::string text) {
        const std::size_t len = text.size() - stream_->line_front().size();
        auto writing = stream_->write_line(std::move(text));
        auto written = co_await std::move(writing);
        if (!written) CORVO_LOG_ERROR("[zuka_ipc] stream sender write failed: {}", written.error().debug());
        co_return len;
    }

    std::string channel_id_;
    std::optional<std::string> session_id_;
    std::shared_ptr<zuka::rpc::StreamSender> stream_;
    std::string head_;
    std::atomic<std::size_t> last_size_{0};
};

// `runs_here`: the call runs to its end on this thread, within one run of its own context.
asio::awaitable<void> process_ipc_request(protocol::Request request, std::string channel_id,
                                          std::unique_ptr<protocol::ReplySender> sender, base::CancellationToken token,
                                          std::shared_ptr<const protocol::RequestDispatcher> ctx,
                                          bool runs_here = false) {
    base::Span span("process_ipc_request");
    const std::string& trace_id = span.trace_id();
    if (base::spans_observed()) span.record("trace_id", trace_id);
    CORVO_LOG_INFO("[RPC] process_ipc_request called!, channel_id: {}, trace_id: {}, service: {}, method: {}",
                   channel_id, trace_id, request.service, request.method);
    // The request keeps this trace until its reply, whichever thread it resumes on.
    auto dispatched = ctx->dispatch(std::move(request), std::move(sender), std::move(token));
    if (runs_here) {
        // Nothing else runs on this thread until it ends, and it resumes nowhere else: the span
        // is the thread's current one for that time, as a traced executor would make it.
        base::Span::Enter within(span);
        co_await std::move(dispatched);
        co_return;
    }
    co_await base::in_trace(span, std::move(dispatched));
}

// The request in a packet's params, its data moved out of them.
std::expected<protocol::Request, std::string> take_request(bj::value& params);

// `busy`: the connection's activity, held until the stream has ended.
asio::awaitable<void> stream_task(std::shared_ptr<ConnectionContext> conn,
                                  std::shared_ptr<zuka::rpc::StreamSender> stream, Packet packet,
                                  std::shared_ptr<IpcClient> client, base::CancellationToken token,
                                  std::shared_ptr<void> busy) {
    CORVO_LOG_INFO("[RPC] request_stream called!");
    if (packet.session_id) register_session_client(*packet.session_id, client);
    std::unique_ptr<protocol::ReplySender> sender = make_ipc_stream_sender(packet.channel_id, packet.session_id, stream);
    auto req = take_request(packet.params);
    if (req) {
        co_await process_ipc_request(std::move(*req), packet.channel_id, std::move(sender), token,
                                     conn->dispatcher);
    } else {
        CORVO_LOG_ERROR("[RPC] parse request error (stream): {}", req.error());
        bj::value reply = error_reply_value("parse request error");
        co_await sender->send(std::move(reply));
    }
    if (auto r = stream->end(); !r) CORVO_LOG_ERROR("[zuka_ipc] stream sender end failed: {}", r.error().debug());
    (void)busy;
}

std::expected<Packet, std::string> decode_packet(const bj::value& v) {
    auto p = json::from_value<Packet>(v);
    if (!p) return std::unexpected(std::move(p.error().message));
    return std::move(*p);
}

// Decodes T from `v` with the member `key` (element `index` of the array form) moved into `field`
// rather than copied: the params and data of a call may be long. On failure `v` is as it was.
template <class T>
std::expected<T, std::string> decode_taking(bj::value& v, std::string_view key, std::size_t index,
                                            bj::value T::*field) {
    bj::value* slot = nullptr;
    if (auto* o = v.if_object()) {
        if (auto it = o->find(key); it != o->end()) slot = &it->value();
    } else if (auto* a = v.if_array()) {
        if (a->size() > index) slot = &(*a)[index];
    }
    // Moved, never assigned across memory resources (an assignment would copy): the member keeps
    // the memory it was parsed into.
    bj::value taken = slot ? std::exchange(*slot, bj::value(nullptr)) : bj::value(nullptr);
    auto r = json::from_value<T>(v);
    if (!r) {
        if (slot) *slot = std::move(taken);
        return std::unexpected(std::move(r.error().message));
    }
    if (slot) {
        bj::value& member = (*r).*field;
        std::destroy_at(&member);
        std::construct_at(&member, std::move(taken));
    }
    return std::move(*r);
}

std::expected<protocol::Request, std::string> take_request(bj::value& params) {
    return decode_taking<protocol::Request>(params, "data", 2, &protocol::Request::data);
}

}  // namespace

std::unique_ptr<protocol::ReplySender> make_ipc_sender(std::string channel_id, std::optional<std::string> session_id,
                                                      std::function<bool(std::string)> deliver) {
    auto capture = std::make_shared<Capture>();
    capture->deliver = std::move(deliver);
    capture->channel_id = std::move(channel_id);
    capture->session_id = std::move(session_id);
    return std::make_unique<IpcSender>(std::move(capture));
}

std::unique_ptr<protocol::ReplySender> make_ipc_stream_sender(std::string channel_id,
                                                             std::optional<std::string> session_id,
                                                             std::shared_ptr<zuka::rpc::StreamSender> stream) {
    return std::make_unique<IpcStreamSender>(std::move(channel_id), std::move(session_id), std::move(stream));
}

ConnectionActivity::ConnectionActivity() : ConnectionActivity(base::task_runtime().executor(), base::return_free_memory) {}

ConnectionActivity::ConnectionActivity(boost::asio::any_io_executor ex, std::function<void()> give_back)
    : ex_(std::move(ex)), give_back_(std::move(give_back)) {}

std::shared_ptr<void> ConnectionActivity::hold(std::size_t message_bytes) {
    holds_.fetch_add(1);
    auto now = running_.fetch_add(1) + 1;
    auto seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    if (message_bytes >= long_message) long_seen_.store(true);
    auto self = shared_from_this();
    return std::shared_ptr<void>(self.get(), [self](void*) { self->ended(); });
}

void ConnectionActivity::ended() {
    if (running_.fetch_sub(1) != 1) return;
    const bool long_seen = long_seen_.exchange(false);
    const bool burst_seen = burst_seen_.exchange(false);
    if (peak_.exchange(0) >= burst_size || long_seen || burst_seen) give_back_due_.store(true);
    if (give_back_due_.load()) give_back_when_quiet();
}

void ConnectionActivity::give_back_when_quiet() {
    if (waiting_.exchange(true)) return;
    constexpr auto quiet = std::chrono::milliseconds(20);
    auto timer = std::make_shared<boost::asio::steady_timer>(ex_, quiet);
    timer->async_wait([self = shared_from_this(), timer, holds = holds_.load()](boost::system::error_code ec) {
        self->waiting_.store(false);
        if (ec) return;
        if (self->holds_.load() == holds && self->running_.load() == 0) {
            if (self->give_back_due_.exchange(false)) self->give_back_();
            return;
        }
        // New work since: wait again once it has ended. Work still running arms the wait at its
        // end; work that ended while this wait ran found it armed, so it is armed here.
        if (self->running_.load() == 0 && self->give_back_due_.load()) self->give_back_when_quiet();
    });
}

void ConnectionSessions::add(const std::string& id) {
    std::lock_guard lock(m);
    ids.insert(id);
}

void register_session_client(const std::string& session_id, std::shared_ptr<IpcClient> client) {
    CORVO_LOG_INFO("[rpc] register_session_client: session={}", session_id);
    std::shared_ptr<IpcClient> replaced;
    {
        auto& c = session_cache();
        std::unique_lock lock(c.m);
        auto& slot = c.clients[session_id];
        replaced.swap(slot);
        slot = std::move(client);
    }
}

std::shared_ptr<IpcClient> session_client(const std::string& session_id) {
    auto& c = session_cache();
    std::shared_lock lock(c.m);
    auto it = c.clients.find(session_id);
    return it == c.clients.end() ? nullptr : it->second;
}

void clear_session_client(const std::string& session_id, const IpcClient* owner) {
    CORVO_LOG_INFO("[rpc] clear_session_client: session={}", session_id);
    std::shared_ptr<IpcClient> removed;
    auto& c = session_cache();
    std::unique_lock lock(c.m);
    auto it = c.clients.find(session_id);
    if (it != c.clients.end() && it->second.get() == owner) {
        removed = std::move(it->second);
        c.clients.erase(it);
    }
}

std::expected<Packet, std::string> packet_from_params(bj::value&& params) {
    if (params.is_array()) {
        auto& a = params.get_array();
        if (a.size() != 1) return std::unexpected("invalid length " + std::to_string(a.size()) + ", expected 1 element");
        return decode_taking<Packet>(a[0], "params", 3, &Packet::params);
    }
    if (params.is_object()) {
        auto& o = params.get_object();
        auto it = o.find("packet");
        if (it == o.end()) return std::unexpected(std::string("missing field `packet`"));
        return decode_taking<Packet>(it->value(), "params", 3, &Packet::params);
    }
    return std::unexpected("invalid type: " + json::unexpected_of(params) + ", expected a sequence");
}

std::expected<Packet, std::string> packet_from_params(const bj::value& params) {
    if (params.is_array()) {
        const auto& a = params.get_array();
        if (a.size() != 1) return std::unexpected("invalid length " + std::to_string(a.size()) + ", expected 1 element");
        return decode_packet(a[0]);
    }
    if (params.is_object()) {
        const auto& o = params.get_object();
        auto it = o.find("packet");
        if (it == o.end()) return std::unexpected(std::string("missing field `packet`"));
        return decode_packet(it->value());
    }
    return std::unexpected("invalid type: " + json::unexpected_of(params) + ", expected a sequence");
}

base::TaskSet& connection_tasks() {
    static auto* set = new base::TaskSet("[zuka_ipc]");
    return *set;
}

void register_methods(zuka::rpc::Methods& methods, std::shared_ptr<ConnectionContext> conn) {
    (void)methods.register_async("ping_test", [](bj::value params, zuka::rpc::Extensions) -> asio::awaitable<MethodResult> {
        const bj::value* pv = nullptr;
        if (params.is_object()) {
            auto it = params.get_object().find("packet");
            if (it != params.get_object().end()) pv = &it->value();
            else co_return std::unexpected(zuka::rpc::invalid_params("missing field `packet`"));
        } else if (params.is_array() && !params.get_array().empty()) {
            pv = &params.get_array()[0];
        } else if (params.is_array() || params.is_null()) {
            co_return std::unexpected(zuka::rpc::invalid_params("No more params"));
        } else {
            co_return std::unexpected(
                zuka::rpc::invalid_params("invalid type: " + json::unexpected_of(params) + ", expected a sequence"));
        }
        auto p = decode_packet(*pv);
        if (!p) co_return std::unexpected(zuka::rpc::invalid_params(p.error()));
        CORVO_LOG_INFO("[RPC] ping called!");
        co_return json::encode(*p);
    });

    auto request = [conn](bj::value params, zuka::rpc::Extensions ext) -> asio::awaitable<MethodResult> {
        if (!ext.client) co_return std::unexpected(ErrorObject{-32000, "IpcClient not found in extensions", std::nullopt});
        auto packet = packet_from_params(std::move(params));
        if (!packet) co_return std::unexpected(zuka::rpc::invalid_params(packet.error()));
        if (packet->session_id) conn->sessions->add(*packet->session_id);
        CORVO_LOG_DEBUG("[RPC] request called!, request: {}", packet_head_debug(*packet));
        if (packet->session_id) register_session_client(*packet->session_id, ext.client);
        auto req = take_request(packet->params);
        if (!req) {
            CORVO_LOG_ERROR("[RPC] parse request error: {}", req.error());
            co_return json::encode(zuka::rpc::reply_packet(*packet, error_reply_value("parse request error")));
        }
        auto ex = co_await asio::this_coro::executor;
        auto ch = std::make_shared<PacketChannel>(ex, 1);
        // The reply is written by the thread that gives it, when the way out is free; the call then
        // only learns that it was answered (an empty text).
        std::function<bool(std::string)> deliver = [ch, answer = ext.answer_now](std::string text) {
            if (answer && answer(text)) return ch->try_send(boost::system::error_code{}, std::string());
            return ch->try_send(boost::system::error_code{}, std::move(text));
        };
        auto sender = make_ipc_sender(packet->channel_id, packet->session_id, std::move(deliver));
        auto handling = process_ipc_request(std::move(*req), packet->channel_id, std::move(sender),
                                            base::CancellationToken{}, conn->dispatcher, ext.runs_to_end_here);
        if (ext.runs_to_end_here) {
            // Nothing of it outlives the call: it runs to its end here, as the call's own part. A
            // failure ends it as it would end its task, and the reply slot then gives the error.
            try {
                co_await std::move(handling);
            } catch (const std::exception& e) {
                CORVO_LOG_ERROR("[zuka_ipc] background task failed: {}", e.what());
            }
        } else {
            connection_tasks().spawn(std::move(handling), base::own_strand(ex));
        }
        // A reply given before the handler first waited is taken without a round through the runtime.
        std::optional<std::string> ready;
        auto take = [&ready](boost::system::error_code e, std::string text) {
            if (!e) ready = std::move(text);
        };
        if (ch->try_receive(take) && ready) co_return zuka::rpc::ResultText{std::move(*ready)};
        auto [ec, reply] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            CORVO_LOG_ERROR("[RPC] wait response error: {}", ec.message());
            co_return json::encode(zuka::rpc::reply_packet(*packet, error_reply_value("wait response error")));
        }
        co_return zuka::rpc::ResultText{std::move(reply)};
    };
    if (auto r = methods.register_async("request", request); !r)
        CORVO_LOG_ERROR("[zuka_ipc] request method error: {}", r.error());

    auto stream = [conn](bj::value params, std::shared_ptr<zuka::rpc::StreamNotificationSink> sink, std::size_t,
                         zuka::rpc::Extensions ext) -> asio::awaitable<zuka::rpc::StreamingOutcome> {
        auto token = conn->token.child();
        if (!ext.client)
            co_return zuka::rpc::StreamingOutcome{
                std::unexpected(ErrorObject{-32000, "IpcClient not found in extensions", std::nullopt}), {}};
        auto packet = packet_from_params(std::move(params));
        if (!packet) co_return zuka::rpc::StreamingOutcome{std::unexpected(zuka::rpc::invalid_params(packet.error())), {}};
        auto ex = co_await asio::this_coro::executor;
        auto stream = zuka::rpc::create_stream(ex, std::move(sink));
        if (packet->session_id) conn->sessions->add(*packet->session_id);
        bj::object result;
        result["streamId"] = stream->id();
        auto start = [ex, conn, stream, packet = std::move(*packet), client = ext.client, token,
                      busy = conn->activity->hold()]() mutable {
            connection_tasks().spawn(stream_task(conn, stream, std::move(packet), client, token, std::move(busy)),
                                     base::own_strand(ex));
        };
        co_return zuka::rpc::StreamingOutcome{bj::value(std::move(result)), std::move(start)};
    };
    if (auto r = methods.register_streaming("request_stream", stream); !r)
        CORVO_LOG_ERROR("[zuka_ipc] stream_request method error: {}", r.error());
}

}  // namespace corvo::towel

#include "infrastructure/towel/ipc.hpp"

#include "infrastructure/towel/rpc.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/in_flight.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/log_batch.hpp"
#include "corvo/base/trace.hpp"
#include "zuka/ipc/endpoints.hpp"
#include "zuka/ipc/jsonrpc.hpp"
#include "zuka/ipc/text_repair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace corvo::towel {

namespace asio = boost::asio;
namespace bj = boost::json;
using base::AsyncQueue;
using base::IoError;
using base::IoErrorKind;

namespace {

constexpr std::size_t max_size = 4294967295u;

enum class Destination { client, server };

// The connection's writer, shared by the write task (the server's replies and stream
// notifications) and the client (its requests): one write at a time, none once the write task
// has ended.
class ConnectionOutput {
public:
    explicit ConnectionOutput(zuka::ipc::ServerConnectionWriter writer) : writer_(std::move(writer)) {}

    // A text the connection's JSON-RPC layer wrote itself; nothing once closed.
    std::optional<std::expected<void, IoError>> write_serialized(const std::string& text) {
        std::lock_guard lock(m_);
        if (closed_) return std::nullopt;
        return writer_.write_serialized(text);
    }
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
    }

private:
    std::mutex m_;
    zuka::ipc::ServerConnectionWriter writer_;
    bool closed_ = false;
};

// The client's transport: its requests go out through the connection's writer. The read task
// hands what it routes to the client straight to it; the inbox only ends, once the read task has
// ended, the client's read loop and the calls waiting for replies.
class IpcModeTransport final : public zuka::rpc::ClientTransport {
public:
    IpcModeTransport(std::shared_ptr<ConnectionOutput> output, AsyncQueue<std::string>::Receiver inbox)
        : output_(std::move(output)), inbox_(std::move(inbox)) {}

    // The client's requests are texts of its own JSON writer: they go out as they are, not parsed
    // and written again.
    asio::awaitable<std::expected<void, IoError>> send(std::string text) override {
        CORVO_LOG_TRACE("IPC sending client request: {} bytes", text.size());
        auto w = output_->write_serialized(text);
        if (!w) co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "channel closed"});
        if (!*w) {
            if (w->error().kind == IoErrorKind::invalid_data) {
                CORVO_LOG_ERROR("IPC write error (ignored): {}", w->error().message);
            } else {
                CORVO_LOG_ERROR("IPC write error: {}", w->error().message);
                output_->close();
            }
        }
        co_return std::expected<void, IoError>{};
    }
    asio::awaitable<std::expected<std::string, IoError>> receive() override {
        auto m = co_await inbox_.recv();
        if (!m) co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "Channel closed"});
        if (!json::is_valid_utf8(*m))
            co_return std::unexpected(IoError{IoErrorKind::invalid_data, "invalid utf-8 sequence"});
        co_return std::move(*m);
    }

private:
    std::shared_ptr<ConnectionOutput> output_;
    AsyncQueue<std::string>::Receiver inbox_;
};

// The requests of one connection that run at once; more wait, as text, in arrival order.
constexpr std::size_t max_requests_in_flight = 256;

// The server's calls of one connection: started at once while a permit is free and none waits,
// otherwise queued for the dispatch task, which starts them in arrival order as permits return.
// A call waiting for a permit is kept as its text, which takes less room than its value.
struct QueuedCall {
    bj::value message;
    std::string text;            // of a call that waited for a permit; then `message` is null
    std::shared_ptr<void> busy;  // the connection's activity, held until the call has ended
};

struct CallGate {
    CallGate(asio::any_io_executor ex, AsyncQueue<QueuedCall>::Sender q)
        : limit(std::move(ex), max_requests_in_flight), queue(std::move(q)) {}
    base::InFlightLimit limit;
    AsyncQueue<QueuedCall>::Sender queue;
    std::atomic<std::size_t> queued{0};
};

// `beside`: the call moves to another worker at once, so the reading task goes on with the
// messages that wait; otherwise it runs on the reading task's thread until it first waits.
asio::awaitable<void> run_call(QueuedCall call, std::shared_ptr<const zuka::rpc::Methods> methods,
                               zuka::rpc::Extensions ext, std::shared_ptr<zuka::rpc::Outgoing> responses,
                               base::InFlightLimit::Permit permit, bool beside) {
    if (beside) {
        // Through the runtime's threads, not the call's own strand: another worker takes the call
        // at once.
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(base::threads_of(ex), asio::use_awaitable);
    }
    if (!call.text.empty()) {
        std::string text = std::move(call.text);
        co_await zuka::rpc::process_message(std::move(text), std::move(methods), std::move(ext), std::move(responses),
                                            max_size);
    } else {
        bj::value message = std::move(call.message);
        co_await zuka::rpc::process_parsed_message(std::move(message), std::move(methods), std::move(ext),
                                                   std::move(responses), max_size);
    }
    (void)permit;
}

// A message over the bound: a call gets the error reply, a reply to the client's own call delivers
// the error to that call, and anything else is dropped (it was logged when it came).
asio::awaitable<void> refuse_message(zuka::ipc::CallHead head, zuka::rpc::RpcClient& client,
                                     std::shared_ptr<zuka::rpc::Outgoing> responses) {
    const std::size_t bound = zuka::ipc::max_message_bytes();
    const bj::value id = head.id ? *head.id : bj::value(nullptr);
    if (!head.has_method && !id.is_null()) {
        if (auto error = json::parse_first_value(zuka::rpc::oversized_request_response(id, bound)))
            client.deliver(*error);
        co_return;
    }
    std::string reply = zuka::rpc::oversized_request_response(id, bound);
    bool sent = co_await responses->send(std::move(reply));
    if (!sent) CORVO_LOG_ERROR("Failed to send response: channel closed");
}

// The longest message looked at on the host's thread.
constexpr std::size_t max_host_thread_message = 16 * 1024;

// A "request" call of the health check's "ping" that the client does not take.
bool is_health_ping(const bj::value& message, const zuka::rpc::RpcClient& client) {
    const bj::object* o = message.if_object();
    if (!o || !o->contains("id")) return false;
    auto method = o->find("method");
    if (method == o->end() || !method->value().is_string() || method->value().get_string() != "request") return false;
    auto params = o->find("params");
    if (params == o->end()) return false;
    const bj::value* packet = nullptr;
    if (const auto* a = params->value().if_array(); a && a->size() == 1) {
        packet = &(*a)[0];
    } else if (const auto* po = params->value().if_object()) {
        if (auto it = po->find("packet"); it != po->end()) packet = &it->value();
    }
    const bj::object* po = packet ? packet->if_object() : nullptr;
    auto inner = po ? po->find("params") : nullptr;
    const bj::object* request = po && inner != po->end() ? inner->value().if_object() : nullptr;
    if (!request) return false;
    auto is = [request](std::string_view key, std::string_view text) {
        auto it = request->find(key);
        return it != request->end() && it->value().is_string() && it->value().get_string() == text;
    };
    return is("service", "healthcheck") && is("method", "ping") && !client.has_subscription("request");
}

// The replies of health pings that the reading task answers one after another in a burst: each is
// collected instead of written between two pings, and the connection's reply writer writes them
// back to back, in order, once a batch is full or the burst has ended. Nothing else of the reading
// task comes between: before it handles a message any other way, and before the host's thread
// answers a ping, every reply handed over has been written.
class PingReplies final : public zuka::rpc::Outgoing {
public:
    // A burst's replies go to the writer in batches of this many, and at the burst's end.
    static constexpr std::size_t batch_size = 32;
    // Batches handed over and not yet written at most before the reading task waits for the writer.
    static constexpr std::size_t max_unwritten = 4;

    using Batches = AsyncQueue<std::vector<std::string>>;

    PingReplies(Batches::Sender batches, AsyncQueue<int>::Receiver written)
        : batches_(std::move(batches)), written_(std::move(written)) {}

    bool write_now(const std::function<std::string()>& make_text) override {
        std::lock_guard lock(m_);
        texts_.push_back(make_text());
        return true;
    }
    asio::awaitable<bool> send(std::string text) override {
        {
            std::lock_guard lock(m_);
            texts_.push_back(std::move(text));
        }
        co_return true;
    }

    std::size_t collected() {
        std::lock_guard lock(m_);
        return texts_.size();
    }
    // Batches handed over and not written yet.
    std::size_t unwritten() const { return unwritten_.load(); }

    // Hands what is collected to the writer; then waits until every batch is written (`all`), or
    // until few enough are left.
    asio::awaitable<void> hand_over(bool all) {
        std::vector<std::string> batch;
        {
            // Counted as unwritten before they stop being collected: the host's thread, which
            // answers a ping only when neither is left, never sees them as neither.
            std::lock_guard lock(m_);
            if (!texts_.empty()) unwritten_.fetch_add(1);
            batch.swap(texts_);
        }
        if (!batch.empty() && !batches_.try_send(std::move(batch))) unwritten_.fetch_sub(1);
        const std::size_t left = all ? 0 : max_unwritten;
        while (unwritten_.load() > left) {
            if (!co_await written_.recv()) break;
        }
        std::optional<int> seen;
        while (written_.try_recv(seen) == base::RecvStatus::item) {
        }
    }
    // From the writer: a batch is written.
    void batch_written() { unwritten_.fetch_sub(1); }

private:
    std::mutex m_;
    std::vector<std::string> texts_;
    Batches::Sender batches_;
    AsyncQueue<int>::Receiver written_;
    std::atomic<std::size_t> unwritten_{0};
};

// Writes each batch of ping replies through the connection's way out, in the order handed over.
asio::awaitable<void> write_ping_replies(PingReplies::Batches::Receiver batches, std::weak_ptr<PingReplies> replies,
                                         AsyncQueue<int>::Sender written,
                                         std::shared_ptr<zuka::rpc::Outgoing> responses) {
    for (;;) {
        auto batch = co_await batches.recv();
        if (!batch) break;
        bool open = true;
        for (auto& text : *batch)
            if (open && !co_await responses->send(std::move(text))) open = false;
        if (auto r = replies.lock()) r->batch_written();
        written.try_send(0);
    }
}

// Runs a call on a context the calling thread runs until the call has ended, so that no thread
// of the runtime is woken for it or for what it leaves queued. Only for calls that never wait
// for work of other threads (a health ping); called by one thread at a time.
class CallHere {
public:
    CallHere(std::shared_ptr<const zuka::rpc::Methods> methods, zuka::rpc::Extensions ext,
             std::shared_ptr<zuka::rpc::Outgoing> responses)
        : methods_(std::move(methods)), ext_(std::move(ext)), responses_(std::move(responses)) {
        ext_.runs_to_end_here = true;
    }

    // A call run here ends before this returns (it waits for no other thread), so no task set
    // needs to own it; a failure is logged here. Its log lines go out in one write at its end (with
    // those of the batch around it, when one lives on this thread).
    void run(QueuedCall call, base::InFlightLimit::Permit permit) {
        base::LogBatch lines;
        context_.restart();
        // The call's end, read by this thread once the context has run out of work. A call that
        // waited for another thread would go on, and end, when this context runs again.
        struct Ended {
            bool ended = false;
            std::exception_ptr failure;
        };
        auto end = std::make_shared<Ended>();
        asio::co_spawn(context_, run_call(std::move(call), methods_, ext_, responses_, std::move(permit), false),
                       [end](std::exception_ptr e) {
                           end->ended = true;
                           end->failure = std::move(e);
                       });
        {
            // A call run here keeps its span current on this thread while it runs; one that stops
            // half-way leaves none behind.
            base::KeepCurrentSpan keep;
            context_.run();
        }
        if (!end->ended || !end->failure) return;
        try {
            std::rethrow_exception(end->failure);
        } catch (const std::exception& e) {
            CORVO_LOG_ERROR("[zuka_ipc] background task failed: {}", e.what());
        } catch (...) {
            CORVO_LOG_ERROR("[zuka_ipc] background task failed");
        }
    }

private:
    std::shared_ptr<const zuka::rpc::Methods> methods_;
    zuka::rpc::Extensions ext_;
    std::shared_ptr<zuka::rpc::Outgoing> responses_;
    asio::io_context context_{1};
};

// The memory of a message looked at on the host's thread: its keys and containers come from one
// block, given back at once when the last of its values is gone, rather than one allocation each.
class HostThreadMessageMemory final : public bj::memory_resource {
private:
    void* do_allocate(std::size_t n, std::size_t align) override { return pool_.allocate(n, align); }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }

    alignas(std::max_align_t) unsigned char buffer_[4096];
    bj::monotonic_resource pool_{buffer_, sizeof buffer_};
};

// Messages taken on the host's thread, inside the callback that brought them, so that no thread of
// the runtime is woken to read them. A health ping is answered there: the call takes the road every
// call takes (the "request" method, the router, the handler), run here. A reply to the library's
// own call goes to the connection's client there, as the reading task would hand it over. Anything
// else goes through the queue, and so does a ping while calls wait for a permit.
class HostThreadMessages {
public:
    HostThreadMessages(zuka::ipc::Identity identity, std::shared_ptr<zuka::rpc::RpcClient> client,
                       std::shared_ptr<CallGate> calls, std::shared_ptr<const zuka::rpc::Methods> methods,
                       zuka::rpc::Extensions ext, std::shared_ptr<zuka::rpc::Outgoing> responses,
                       std::shared_ptr<ConnectionActivity> activity, std::shared_ptr<PingReplies> ping_replies)
        : identity_(identity), client_(std::move(client)), calls_(std::move(calls)),
          here_(std::move(methods), std::move(ext), std::move(responses)), activity_(std::move(activity)),
          ping_replies_(std::move(ping_replies)) {}

    // Called by one thread at a time.
    bool answer(zuka::ipc::IncomingMessage& message) {
        const std::string& bytes = message.bytes;
        if (message.refused_size != 0 || bytes.size() > max_host_thread_message) return false;
        if (bytes.find("\"healthcheck\"") == std::string::npos)
            return bytes.find("\"method\"") == std::string::npos && hand_reply(message);
        auto parsed = zuka::ipc::parse_json_with_repair_bytes(bytes, bj::make_shared_resource<HostThreadMessageMemory>());
        // Not while the reading task holds replies of pings read before this one: collected,
        // then handed over and not yet written (in that order, see PingReplies::hand_over).
        if (!parsed || !is_health_ping(*parsed, *client_) || calls_->queued.load() != 0 ||
            ping_replies_->collected() != 0 || ping_replies_->unwritten() != 0)
            return false;
        auto permit = calls_->limit.try_acquire();
        if (!permit) return false;
        const std::size_t size = bytes.size();
        std::string().swap(message.bytes);
        zuka::ipc::log_message_read(identity_, size, *parsed);
        CORVO_LOG_TRACE("IPC received {} bytes", size);
        CORVO_LOG_TRACE("Client doesn't have method '{}', routing to Server", "request");
        CORVO_LOG_TRACE("Processing with Server");
        here_.run(QueuedCall{std::move(*parsed), {}, activity_->hold(size)}, std::move(permit));
        return true;
    }

private:
    // A message without a method (a reply, or no object at all) goes to the client, as the
    // reading task routes it.
    bool hand_reply(zuka::ipc::IncomingMessage& message) {
        auto parsed = zuka::ipc::parse_json_with_repair_bytes(message.bytes);
        if (!parsed) return false;
        const bj::object* o = parsed->if_object();
        if (o) {
            auto method = o->find("method");
            if (method != o->end() && method->value().is_string()) return false;
        }
        const std::size_t size = message.bytes.size();
        std::string().swap(message.bytes);
        zuka::ipc::log_message_read(identity_, size, *parsed);
        CORVO_LOG_TRACE("IPC received {} bytes", size);
        CORVO_LOG_TRACE("No method field (response), routing to Client");
        CORVO_LOG_TRACE("Forwarding to Client");
        client_->deliver(*parsed);
        return true;
    }

    zuka::ipc::Identity identity_;
    std::shared_ptr<zuka::rpc::RpcClient> client_;
    std::shared_ptr<CallGate> calls_;
    CallHere here_;
    std::shared_ptr<ConnectionActivity> activity_;
    std::shared_ptr<PingReplies> ping_replies_;
};

// The connection's one reading task: it awaits each message the host sends and routes it at
// once: to the client (responses and subscribed notifications), or as a call to the server.
// Once it ends, the host's thread answers nothing more for the connection.
asio::awaitable<void> read_task(std::shared_ptr<zuka::ipc::ServerConnectionReader> reader,
                                zuka::ipc::DisconnectSignal::Sender signal, std::shared_ptr<zuka::rpc::RpcClient> client,
                                AsyncQueue<std::string>::Sender inbox, std::shared_ptr<CallGate> calls,
                                std::shared_ptr<const zuka::rpc::Methods> methods, zuka::rpc::Extensions ext,
                                std::shared_ptr<zuka::rpc::Outgoing> responses, AsyncQueue<int>::Sender alive,
                                std::shared_ptr<ConnectionActivity> activity,
                                std::shared_ptr<zuka::ipc::HostThreadAnswers> answers,
                                std::shared_ptr<PingReplies> ping_replies) {
    auto ex = co_await asio::this_coro::executor;
    CallHere here(methods, ext, responses);
    CallHere here_collected(methods, ext, ping_replies);
    // Messages read in a row with more waiting behind them.
    std::size_t in_row = 0;
    // A message read without waiting, behind a collected ping, and not yet handled.
    std::optional<zuka::ipc::ReadMessage> next;
    // The log lines of the collected pings answered since this task last waited: they go out
    // together. Always ended before the task waits, as the lines are kept by the thread.
    std::optional<base::LogBatch> lines;
    for (;;) {
        std::expected<zuka::ipc::ReadMessage, IoError> r;
        if (next) {
            r = std::move(*next);
            next.reset();
        } else {
            lines.reset();
            r = co_await reader->read_message();
        }
        if (!r) {
            CORVO_LOG_ERROR("IPC read error: {}", r.error().message);
            break;
        }
        CORVO_LOG_TRACE("IPC received {} bytes", r->size);
        if (r->refused) {
            lines.reset();
            co_await ping_replies->hand_over(true);
            co_await refuse_message(r->head, *client, responses);
            continue;
        }
        Destination dest = Destination::client;
        const bj::object* o = r->value.if_object();
        auto mit = o ? o->find("method") : nullptr;
        if (!o || mit == o->end() || !mit->value().is_string()) {
            CORVO_LOG_TRACE("No method field (response), routing to Client");
        } else {
            std::string_view name = mit->value().get_string();
            if (client->has_subscription(name)) {
                CORVO_LOG_TRACE("Client has method '{}' registered, routing to Client only", name);
            } else {
                CORVO_LOG_TRACE("Client doesn't have method '{}', routing to Server", name);
                dest = Destination::server;
            }
        }
        // What goes to the client never waits behind the server's calls: they may wait for it. It
        // is handed over as read, here, rather than written out again for the client to parse.
        if (dest == Destination::client) {
            CORVO_LOG_TRACE("Forwarding to Client");
            client->deliver(r->value);
            continue;
        }
        const bool more = reader->pending();
        if (!more) {
            if (in_row >= ConnectionActivity::burst_size) activity->burst_ended();
            in_row = 0;
        } else {
            ++in_row;
        }
        // A health ping is answered here, on this thread, like the host's thread answers one on a
        // quiet connection: handing each to another worker would wake a thread per ping and spread
        // a burst's allocations over every worker's heap. Among messages that wait, its reply is
        // collected with the burst's others, and the next message is read at once, without waiting.
        const bool ping_here = is_health_ping(r->value, *client);
        QueuedCall call{std::move(r->value), {}, activity->hold(r->size)};
        base::InFlightLimit::Permit permit;
        if (calls->queued.load() == 0) permit = calls->limit.try_acquire();
        if (permit && ping_here) {
            CORVO_LOG_TRACE("Processing with Server");
            if (!more && ping_replies->collected() == 0 && ping_replies->unwritten() == 0) {
                here.run(std::move(call), std::move(permit));
                continue;
            }
            if (!lines) lines.emplace();
            here_collected.run(std::move(call), std::move(permit));
            if (ping_replies->collected() < PingReplies::batch_size) {
                next = reader->try_read_message();
                if (next) continue;
            }
            // Nothing may stay collected while this task waits for the host's next message.
            lines.reset();
            co_await ping_replies->hand_over(false);
            continue;
        }
        lines.reset();
        co_await ping_replies->hand_over(true);
        if (permit) {
            CORVO_LOG_TRACE("Processing with Server");
            connection_tasks().spawn(
                run_call(std::move(call), methods, ext, responses, std::move(permit), more),
                base::own_strand(ex));
        } else {
            calls->queued.fetch_add(1);
            call.text = json::to_text(call.message);
            call.message = nullptr;
            calls->queue.try_send(std::move(call));
        }
    }
    co_await ping_replies->hand_over(false);
    if (answers) answers->remove();
    calls->queue.reset();
    (void)inbox;
    (void)signal;
    (void)alive;
}

// Starts the queued calls in arrival order, each once a permit is free.
asio::awaitable<void> dispatch_task(AsyncQueue<QueuedCall>::Receiver queued, std::shared_ptr<CallGate> calls,
                                    std::shared_ptr<const zuka::rpc::Methods> methods, zuka::rpc::Extensions ext,
                                    std::shared_ptr<zuka::rpc::Outgoing> responses) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto item = co_await queued.recv();
        if (!item) break;
        auto permit = co_await calls->limit.acquire();
        CORVO_LOG_TRACE("Processing with Server");
        connection_tasks().spawn(
            run_call(std::move(*item), methods, ext, responses, std::move(permit), queued.ready()),
            base::own_strand(ex));
        calls->queued.fetch_sub(1);
    }
}

// The connection's replies and stream notifications, written by whoever sends them (see
// WriteThrough). A text that is not valid JSON is skipped; any other write error, like a closed
// output, ends the way out.
zuka::rpc::WriteThrough::Write write_frames(std::shared_ptr<ConnectionOutput> output) {
    return [output = std::move(output)](const std::string& text) {
        CORVO_LOG_TRACE("IPC sending server response: {} bytes", text.size());
        auto w = output->write_serialized(text);
        if (!w) return false;
        if (!*w) {
            if (w->error().kind == IoErrorKind::invalid_data) {
                CORVO_LOG_ERROR("IPC write error (ignored): {}", w->error().message);
                return true;
            }
            CORVO_LOG_ERROR("IPC write error: {}", w->error().message);
            return false;
        }
        return true;
    };
}

}  // namespace

asio::awaitable<void> serve_ipc_connections(std::shared_ptr<zuka::ipc::IpcServer> server,
                                            std::shared_ptr<const protocol::RequestDispatcher> context) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto accepted = co_await server->accept();
        if (!accepted) {
            CORVO_LOG_ERROR("[zuka_ipc] accept failed: {}", accepted.error().message);
            // After a shutdown the next accept waits; any other failure (a server never bound)
            // would fail again at once, so serving ends instead of spinning.
            if (accepted.error().kind != IoErrorKind::broken_pipe) co_return;
            continue;
        }
        CORVO_LOG_INFO("[zuka_ipc] connection accepted");
        connection_tasks().spawn(serve_connection(std::move(*accepted), context), base::own_strand(ex));
    }
}

asio::awaitable<void> serve_connection(zuka::ipc::AcceptedConnection connection,
                                       std::shared_ptr<const protocol::RequestDispatcher> context) {
    // Its parts run on the runtime itself, not on the strand this task was started on.
    auto ex = base::threads_of(co_await asio::this_coro::executor);
    CORVO_LOG_INFO("[zuka_ipc] spawning RPC server for new connection");
    auto conn = std::make_shared<ConnectionContext>();
    conn->dispatcher = context;
    auto methods = std::make_shared<zuka::rpc::Methods>();
    register_methods(*methods, conn);
    CORVO_LOG_INFO("[zuka_ipc] building the JSON-RPC server for the connection");

    auto signal = zuka::ipc::DisconnectSignal::make(ex);
    auto reader = std::make_shared<zuka::ipc::ServerConnectionReader>(
        zuka::ipc::DisconnectSignal::Sender{}, connection.identity, connection.incoming, connection.answers);
    auto output = std::make_shared<ConnectionOutput>(
        zuka::ipc::ServerConnectionWriter(std::move(connection.outgoing), connection.identity));

    base::CancellationToken stop;
    auto queued = AsyncQueue<QueuedCall>::make(ex);
    auto alive = AsyncQueue<int>::make(ex);
    // The writer counts as running until its way out closes: on stop, on a write error, or once
    // nothing can send any more.
    std::function<void()> writer_stopped = [output, running = alive.first]() mutable {
        output->close();
        running.reset();
        CORVO_LOG_DEBUG("IPC writer stopped");
    };
    auto responses = std::make_shared<zuka::rpc::WriteThrough>(ex, 100, write_frames(output), std::move(writer_stopped));
    // Stopping closes the way out: what still waits is dropped.
    auto on_stop = stop.on_cancel([weak = std::weak_ptr<zuka::rpc::WriteThrough>(responses)] {
        if (auto r = weak.lock()) r->close();
    });
    auto inbox = AsyncQueue<std::string>::make(ex);
    auto calls = std::make_shared<CallGate>(ex, std::move(queued.first));

    auto client = zuka::rpc::RpcClient::start(ex, std::make_shared<IpcModeTransport>(output, std::move(inbox.second)));
    zuka::rpc::Extensions ext{client};
    auto batches = PingReplies::Batches::make(ex);
    auto written = AsyncQueue<int>::make(ex);
    auto ping_replies = std::make_shared<PingReplies>(std::move(batches.first), std::move(written.second));
    if (connection.answers) {
        auto taken = std::make_shared<HostThreadMessages>(connection.identity, client, calls, methods, ext,
                                                          responses, conn->activity, ping_replies);
        connection.answers->install([taken](zuka::ipc::IncomingMessage& m) { return taken->answer(m); });
    }

    // On a strand of its own, so that what a call started inline leaves behind continues on this
    // thread once the reading task waits again, instead of waking another worker.
    connection_tasks().spawn(write_ping_replies(std::move(batches.second), ping_replies, std::move(written.first),
                                                responses),
                             base::own_strand(ex));
    connection_tasks().spawn(read_task(reader, std::move(signal.first), client, std::move(inbox.first), calls, methods,
                                       ext, responses, alive.first, conn->activity, connection.answers,
                                       std::move(ping_replies)),
                             base::own_strand(ex));
    connection_tasks().spawn(dispatch_task(std::move(queued.second), calls, methods, ext, std::move(responses)),
                             base::own_strand(ex));
    std::function<void()> stop_server = [stop] { stop.cancel(); };
    connection_tasks().spawn(zuka::ipc::watch_transport_disconnect(std::move(signal.second), std::move(stop_server)),
                             base::own_strand(ex));
    alive.first.reset();
    ext.client.reset();
    CORVO_LOG_INFO("[zuka_ipc] JSON-RPC server started, waiting for it to stop");

    // The server counts as stopped once the read and write tasks have both ended.
    for (;;) {
        auto v = co_await alive.second.recv();
        if (!v) break;
    }

    CORVO_LOG_INFO("[zuka_ipc] IPC connection stopped, cancelling all pending requests for this connection");
    conn->token.cancel();
    {
        std::lock_guard lock(conn->sessions->m);
        for (const auto& id : conn->sessions->ids) clear_session_client(id, client.get());
    }
    CORVO_LOG_INFO("[zuka_ipc] JSON-RPC server stopped for this connection");
}

}  // namespace corvo::towel

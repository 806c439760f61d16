#include "infrastructure/towel/ipc.hpp"

#include "infrastructure/towel/rpc.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "zuka/ipc/endpoints.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace corvo::towel {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;
using base::AsyncQueue;
using base::IoError;
using base::IoErrorKind;

namespace {

constexpr std::size_t max_size = 4294967295u;

enum class Destination { client, server };

// The client's transport: its requests go out through the write task, and what the read task
// routes to the client arrives in its inbox.
class IpcModeTransport final : public zuka::rpc::ClientTransport {
public:
    IpcModeTransport(AsyncQueue<std::string>::Sender requests, AsyncQueue<std::string>::Receiver inbox)
        : requests_(std::move(requests)), inbox_(std::move(inbox)) {}

    asio::awaitable<std::expected<void, IoError>> send(std::string text) override {
        if (!requests_.try_send(std::move(text)))
            co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "channel closed"});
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
    AsyncQueue<std::string>::Sender requests_;
    AsyncQueue<std::string>::Receiver inbox_;
};

using ReadResult = std::expected<std::string, IoError>;

// Keeps one read pending on the connection and hands the results on, so the read task can stop
// without waiting for the host.
asio::awaitable<void> read_pump(std::shared_ptr<zuka::ipc::ServerConnectionReader> reader,
                                AsyncQueue<ReadResult>::Sender out) {
    for (;;) {
        auto r = co_await reader->read();
        bool failed = !r.has_value();
        if (!out.try_send(std::move(r)) || failed) co_return;
    }
}

asio::awaitable<void> read_task(AsyncQueue<ReadResult>::Receiver reads, zuka::ipc::DisconnectSignal::Sender signal,
                                base::CancellationToken stop, std::shared_ptr<zuka::rpc::RpcClient> client,
                                AsyncQueue<std::pair<Destination, std::string>>::Sender routing,
                                AsyncQueue<int>::Sender alive) {
    for (;;) {
        auto got = co_await (stop.cancelled() || reads.recv());
        if (got.index() == 0) {
            CORVO_LOG_DEBUG("IPC reader stopped");
            break;
        }
        auto r = std::get<1>(std::move(got));
        if (!r) {
            CORVO_LOG_DEBUG("IPC transport closed");
            break;
        }
        if (!*r) {
            CORVO_LOG_ERROR("IPC read error: {}", r->error().message);
            break;
        }
        std::string& text = **r;
        CORVO_LOG_TRACE("IPC received {} bytes", text.size());
        auto v = json::parse_first_value(text);
        if (!v) continue;
        Destination dest = Destination::client;
        const bj::object* o = v->if_object();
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
        routing.try_send({dest, std::move(text)});
    }
    (void)signal;
    (void)alive;
}

asio::awaitable<void> process_task(AsyncQueue<std::pair<Destination, std::string>>::Receiver routing,
                                   AsyncQueue<std::string>::Sender inbox, std::shared_ptr<const zuka::rpc::Methods> methods,
                                   zuka::rpc::Extensions ext, AsyncQueue<std::string>::Sender responses) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto item = co_await routing.recv();
        if (!item) break;
        if (item->first == Destination::client) {
            CORVO_LOG_TRACE("Forwarding to Client");
            inbox.try_send(std::move(item->second));
        } else {
            CORVO_LOG_TRACE("Processing with Server");
            asio::co_spawn(ex, zuka::rpc::process_message(std::move(item->second), methods, ext, responses, max_size),
                           asio::detached);
        }
    }
}

asio::awaitable<void> write_task(base::CancellationToken stop, AsyncQueue<std::string>::Receiver responses,
                                 AsyncQueue<std::string>::Receiver requests, zuka::ipc::ServerConnectionWriter writer,
                                 AsyncQueue<int>::Sender alive) {
    bool responses_open = true, requests_open = true;
    for (;;) {
        std::optional<std::string> item;
        bool is_response = false;
        if (responses_open && requests_open) {
            auto r = co_await (stop.cancelled() || responses.recv() || requests.recv());
            if (r.index() == 0) break;
            if (r.index() == 1) {
                is_response = true;
                item = std::get<1>(std::move(r));
                if (!item) responses_open = false;
            } else {
                item = std::get<2>(std::move(r));
                if (!item) requests_open = false;
            }
        } else if (responses_open) {
            auto r = co_await (stop.cancelled() || responses.recv());
            if (r.index() == 0) break;
            is_response = true;
            item = std::get<1>(std::move(r));
            if (!item) responses_open = false;
        } else if (requests_open) {
            auto r = co_await (stop.cancelled() || requests.recv());
            if (r.index() == 0) break;
            item = std::get<1>(std::move(r));
            if (!item) requests_open = false;
        } else {
            co_await stop.cancelled();
            break;
        }
        if (!item) continue;
        if (is_response) CORVO_LOG_TRACE("IPC sending server response: {} bytes", item->size());
        else CORVO_LOG_TRACE("IPC sending client request: {} bytes", item->size());
        auto w = writer.write(*item);
        if (!w) {
            if (w.error().kind == IoErrorKind::invalid_data) {
                CORVO_LOG_ERROR("IPC write error (ignored): {}", w.error().message);
                continue;
            }
            CORVO_LOG_ERROR("IPC write error: {}", w.error().message);
            co_return;
        }
    }
    CORVO_LOG_DEBUG("IPC writer stopped");
    (void)alive;
}

}  // namespace

asio::awaitable<void> serve_ipc_connections(std::shared_ptr<zuka::ipc::IpcServer> server,
                                            std::shared_ptr<const protocol::RequestDispatcher> context) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::expected<zuka::ipc::AcceptedConnection, IoError> accepted;
        auto job = [server] { return server->accept(); };
        try {
            accepted = *co_await base::run_blocking(std::move(job));
        } catch (const std::exception& e) {
            CORVO_LOG_ERROR("[zuka_ipc] running the blocking accept job failed: {}", e.what());
            co_return;
        }
        if (!accepted) {
            CORVO_LOG_ERROR("[zuka_ipc] accept failed: {}", accepted.error().message);
            continue;
        }
        CORVO_LOG_INFO("[zuka_ipc] connection accepted");
        asio::co_spawn(ex, serve_connection(std::move(*accepted), context), asio::detached);
    }
}

asio::awaitable<void> serve_connection(zuka::ipc::AcceptedConnection connection,
                                       std::shared_ptr<const protocol::RequestDispatcher> context) {
    auto ex = co_await asio::this_coro::executor;
    CORVO_LOG_INFO("[zuka_ipc] spawning RPC server for new connection");
    auto conn = std::make_shared<ConnectionContext>();
    conn->dispatcher = context;
    auto methods = std::make_shared<zuka::rpc::Methods>();
    register_methods(*methods, conn);
    CORVO_LOG_INFO("[zuka_ipc] building the JSON-RPC server for the connection");

    auto signal = zuka::ipc::DisconnectSignal::make(ex);
    auto reader = std::make_shared<zuka::ipc::ServerConnectionReader>(zuka::ipc::DisconnectSignal::Sender{},
                                                                        connection.identity, connection.incoming);
    zuka::ipc::ServerConnectionWriter writer(std::move(connection.outgoing), connection.identity);

    base::CancellationToken stop;
    auto routing = AsyncQueue<std::pair<Destination, std::string>>::make(ex);
    auto responses = AsyncQueue<std::string>::make(ex, 100);
    auto requests = AsyncQueue<std::string>::make(ex);
    auto inbox = AsyncQueue<std::string>::make(ex);
    auto reads = AsyncQueue<ReadResult>::make(ex);
    auto alive = AsyncQueue<int>::make(ex);

    auto client = zuka::rpc::RpcClient::start(
        ex, std::make_shared<IpcModeTransport>(std::move(requests.first), std::move(inbox.second)));
    zuka::rpc::Extensions ext{client};

    asio::co_spawn(ex, read_pump(reader, std::move(reads.first)), asio::detached);
    asio::co_spawn(ex,
                   read_task(std::move(reads.second), std::move(signal.first), stop, client, std::move(routing.first),
                             alive.first),
                   asio::detached);
    asio::co_spawn(ex,
                   process_task(std::move(routing.second), std::move(inbox.first), methods, ext,
                                std::move(responses.first)),
                   asio::detached);
    asio::co_spawn(ex,
                   write_task(stop, std::move(responses.second), std::move(requests.second), std::move(writer),
                              alive.first),
                   asio::detached);
    std::function<void()> stop_server = [stop] { stop.cancel(); };
    asio::co_spawn(ex, zuka::ipc::watch_transport_disconnect(std::move(signal.second), std::move(stop_server)),
                   asio::detached);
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

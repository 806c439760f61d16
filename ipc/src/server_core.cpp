#include "zuka/ipc/server_core.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace zuka::ipc {

namespace asio = boost::asio;

Identity identity_of(std::uint64_t conn_id) {
    Identity id{};
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(conn_id >> (8 * i));
    return id;
}

std::uint64_t conn_id_of(const Identity& identity) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(identity[i]) << (8 * i);
    return v;
}

std::string identity_text(const Identity& identity) {
    return corvo::json::byte_list(std::as_bytes(std::span(identity.data(), identity.size())));
}

struct IpcServer::State {
    std::mutex m;
    AcceptFn accept_fn;
    std::shared_ptr<ServerLink> link;
    bool shut_down = false;
};

std::shared_ptr<IpcServer> IpcServer::create() { return std::shared_ptr<IpcServer>(new IpcServer()); }

IpcServer::IpcServer() : state_(std::make_shared<State>()) {}

IpcServer::~IpcServer() {
    CORVO_LOG_DEBUG("[zuka_ipc] IPC server handle released");
    std::lock_guard lock(state_->m);
    if (state_->link) state_->link->stopped.store(true);
}

void IpcServer::start(AcceptFn accept_fn, SendFn send_fn) {
    auto link = std::make_shared<ServerLink>();
    link->send = std::move(send_fn);
    std::lock_guard lock(state_->m);
    state_->accept_fn = std::move(accept_fn);
    state_->link = std::move(link);
}

asio::awaitable<std::expected<AcceptedConnection, IoError>> IpcServer::accept() {
    auto state = state_;
    AcceptFn accept_fn;
    std::shared_ptr<ServerLink> link;
    bool shut_down = false;
    {
        std::lock_guard lock(state->m);
        accept_fn = state->accept_fn;
        link = state->link;
        shut_down = state->shut_down;
    }
    if (!link || !accept_fn)
        co_return std::unexpected(IoError{IoErrorKind::other, "server not bound (outgoing channel missing)"});
    if (shut_down) {
        // Nothing will connect any more: wait until the task is cancelled.
        auto ex = co_await asio::this_coro::executor;
        asio::experimental::channel<void(boost::system::error_code)> never(ex);
        co_await never.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "server shutdown"});
    }
    auto next = co_await accept_fn();
    if (!next) {
        CORVO_LOG_ERROR("Accept error: {}", "Server closed");
        link->stopped.store(true);
        std::lock_guard lock(state->m);
        state->shut_down = true;
        co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "server shutdown"});
    }
    Identity id = identity_of(next->id);
    CORVO_LOG_INFO("[zuka_ipc] new FFI connection accepted, id={}, identity={}", next->id, identity_text(id));
    CORVO_LOG_DEBUG("[zuka_ipc] sending Connect event for new FFI connection");
    co_return AcceptedConnection{id, std::move(next->messages), std::move(link)};
}

}  // namespace zuka::ipc

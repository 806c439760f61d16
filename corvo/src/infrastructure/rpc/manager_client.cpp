#include "infrastructure/rpc/manager_client.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace corvo::rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string ManagerAddress::text() const {
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
    return fmt::format("{}:{}", ip.to_string(), port);
}

std::expected<ManagerAddress, std::string> parse_manager_address(const std::optional<std::string>& host,
                                                                 const std::optional<std::string>& port) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host.value_or("127.0.0.1"), ec);
    if (ec) return std::unexpected("HOST0 is not a valid IP address");
    auto number = base::env_u32(port.value_or("8999"));
    if (!number || *number > 65535) return std::unexpected("KESTO_RPC_SERVER_PORT is not a valid port");
    return ManagerAddress{ip, static_cast<std::uint16_t>(*number)};
}

std::expected<ManagerAddress, std::string> manager_address_from_env() {
    return parse_manager_address(base::read_env_var(base::env::ws_host), base::read_env_var(base::env::rpc_server_port));
}

namespace {

struct Connection {
    explicit Connection(asio::any_io_executor ex) : socket(std::move(ex)) {}
    tcp::socket socket;
    std::vector<std::uint8_t> buffer;  // bytes read and not yet decoded
    std::chrono::steady_clock::time_point idle_since;
};

// Writes the request and reads its reply on one connection.
asio::awaitable<ThriftResult<ServiceReply>> exchange(Connection& c, tcp::endpoint endpoint, std::string frame,
                                                     CallContext& cx) {
    if (!c.socket.is_open()) {
        auto [ec] = co_await c.socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return std::unexpected(ThriftError::transport(fmt::format("connect to {} failed: {}", cx.address, ec.message())));
        }
    }
    auto [wec, written] = co_await asio::async_write(c.socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) co_return std::unexpected(ThriftError::transport(wec.message()));

    for (;;) {
        auto step = decode_reply(c.buffer, false, cx);
        if (step) {
            c.buffer.erase(c.buffer.begin(), c.buffer.begin() + static_cast<std::ptrdiff_t>(step->consumed));
            co_return finish_reply(cx, std::move(step->result));
        }
        // Grow geometrically, so an unframed reply decoded again after each read costs linear time.
        std::size_t have = c.buffer.size();
        std::size_t chunk = std::max<std::size_t>(64 * 1024, have);
        c.buffer.resize(have + chunk);
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(c.buffer.data() + have, chunk),
                                                         asio::as_tuple(asio::use_awaitable));
        c.buffer.resize(have + n);
        if (ec == asio::error::eof) {
            auto last = decode_reply(c.buffer, true, cx);
            c.buffer.clear();
            co_return finish_reply(cx, std::move(last->result));
        }
        if (ec) co_return std::unexpected(ThriftError::transport(ec.message()));
    }
}

}  // namespace

struct ManagerClient::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, ManagerClientOptions o)
        : executor(ex), options(std::move(o)), endpoint(options.address.ip, options.address.port), expiry(ex) {}

    asio::any_io_executor executor;
    ManagerClientOptions options;
    tcp::endpoint endpoint;
    std::atomic<std::uint32_t> next_sequence_id{1};

    mutable std::mutex m;
    std::deque<std::unique_ptr<Connection>> idle;  // oldest first
    asio::steady_timer expiry;
    bool expiry_armed = false;

    std::unique_ptr<Connection> take() {
        std::lock_guard lock(m);
        auto now = std::chrono::steady_clock::now();
        while (!idle.empty()) {
            auto c = std::move(idle.back());
            idle.pop_back();
            if (now - c->idle_since < options.idle_timeout) return c;
            idle.clear();  // the rest are older still
        }
        return std::make_unique<Connection>(executor);
    }

    void give_back(std::unique_ptr<Connection> c) {
        std::lock_guard lock(m);
        if (idle.size() >= options.max_idle_connections) return;
        c->idle_since = std::chrono::steady_clock::now();
        idle.push_back(std::move(c));
        arm_expiry();
    }

    // Wakes once when the oldest idle connection has been idle too long. Called under `m`.
    void arm_expiry() {
        if (expiry_armed || idle.empty()) return;
        expiry_armed = true;
        expiry.expires_at(idle.front()->idle_since + options.idle_timeout);
        expiry.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self || ec == asio::error::operation_aborted) return;
            std::lock_guard lock(self->m);
            self->expiry_armed = false;
            auto now = std::chrono::steady_clock::now();
            while (!self->idle.empty() && now - self->idle.front()->idle_since >= self->options.idle_timeout) {
                self->idle.pop_front();
            }
            self->arm_expiry();
        });
    }
};

ManagerClient::ManagerClient(asio::any_io_executor executor, ManagerClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

ManagerClient::~ManagerClient() {
    std::lock_guard lock(impl_->m);
    impl_->expiry.cancel();
    impl_->idle.clear();
}

const ManagerClientOptions& ManagerClient::options() const { return impl_->options; }

std::size_t ManagerClient::idle_connections() const {
    std::lock_guard lock(impl_->m);
    return impl_->idle.size();
}

asio::awaitable<ThriftResult<ServiceReply>> ManagerClient::call(std::string method,
                                                                std::function<void(ThriftWriter&)> write_args) {
    std::shared_ptr<Impl> impl = impl_;
    CallContext cx;
    cx.caller = impl->options.caller;
    cx.callee = impl->options.callee;
    cx.address = impl->options.address.text();
    cx.sequence_id = static_cast<std::int32_t>(impl->next_sequence_id.fetch_add(1, std::memory_order_relaxed));
    cx.method = std::move(method);
    cx.message_type = MessageType::call;

    auto frame = encode_call(cx, write_args);
    if (!frame) co_return std::unexpected(std::move(frame.error()));

    // Closed on every way out but a successful call: an error or an abandoned call may leave
    // bytes of this call on the connection.
    std::unique_ptr<Connection> connection = impl->take();
    auto work = exchange(*connection, impl->endpoint, std::move(*frame), cx);
    auto raced = co_await base::within(impl->options.call_timeout, std::move(work));
    if (!raced) {
        CORVO_LOG_WARN("[ManagerClient] call timed out after {}ms: {}", impl->options.call_timeout.count(),
                       cx.description());
        co_return std::unexpected(ThriftError::transport(
            fmt::format("call timed out after {}ms, rpc_info: {}", impl->options.call_timeout.count(), cx.description())));
    }
    auto result = std::move(*raced);
    if (result && method_of(*result) != cx.method) {
        result = std::unexpected(ThriftError::application(
            ApplicationErrorType::wrong_method_name,
            fmt::format("wrong method name: expected {}, received {}", cx.method, method_of(*result))));
    }
    if (result && connection->buffer.empty()) impl->give_back(std::move(connection));
    co_return result;
}

std::expected<std::shared_ptr<ManagerClient>, std::string> manager_client() {
    static const std::expected<std::shared_ptr<ManagerClient>, std::string> client =
        []() -> std::expected<std::shared_ptr<ManagerClient>, std::string> {
        auto address = manager_address_from_env();
        if (!address) return std::unexpected(address.error());
        ManagerClientOptions options;
        options.address = *address;
        return std::make_shared<ManagerClient>(base::task_runtime().executor(), std::move(options));
    }();
    return client;
}

namespace {

template <class Reply>
asio::awaitable<ThriftResult<decltype(Reply::response)>> typed_call(ManagerClient& client, std::string method,
                                                                    std::function<void(ThriftWriter&)> write) {
    std::string name(method);
    auto reply = co_await client.call(std::move(name), std::move(write));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The manager client already failed a reply of another method.
    co_return std::move(std::get<Reply>(*reply).response);
}

}  // namespace

asio::awaitable<ThriftResult<ExecuteCommandResponse>> execute_command(ManagerClient& client,
                                                                      ExecuteCommandRequest request) {
    std::function<void(ThriftWriter&)> write = [request = std::move(request)](ThriftWriter& w) { write_args(w, request); };
    co_return co_await typed_call<ExecuteCommandReply>(client, std::string(execute_command_method), std::move(write));
}

asio::awaitable<ThriftResult<MountChangedResponse>> mount_changed(ManagerClient& client, MountChangedRequest request) {
    std::function<void(ThriftWriter&)> write = [request = std::move(request)](ThriftWriter& w) { write_args(w, request); };
    co_return co_await typed_call<MountChangedReply>(client, std::string(mount_changed_method), std::move(write));
}

asio::awaitable<ThriftResult<ModuleInvokeResponse>> module_invoke(ManagerClient& client, ModuleInvokeRequest request) {
    std::function<void(ThriftWriter&)> write = [request = std::move(request)](ThriftWriter& w) { write_args(w, request); };
    co_return co_await typed_call<ModuleInvokeReply>(client, std::string(module_invoke_method), std::move(write));
}

}  // namespace corvo::rpc

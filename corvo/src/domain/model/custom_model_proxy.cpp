#include "domain/model/custom_model_proxy.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"

#include <exception>
#include <mutex>
#include <utility>
#include <variant>

namespace corvo::model {

namespace asio = boost::asio;

namespace {

template <class T>
using Reply = typename base::AsyncQueue<T>::Sender;

struct EnsureInitialized {
    ProxyClientConfig config;
    Reply<std::expected<ProxyClientInfo, base::Status>> reply;
};
struct GetClient {
    Reply<std::optional<ProxyClientInfo>> reply;
};
struct Close {
    Reply<std::expected<void, base::Status>> reply;
};
using Command = std::variant<EnsureInitialized, GetClient, Close>;

struct ProxyClientState {
    std::unique_ptr<ProxyTunnel> tunnel;
    std::string user_id;
    ProxyClientInfo info() const { return ProxyClientInfo{tunnel->tunnel_id(), user_id}; }
};

base::Status manager_error(std::string message) { return base::Status{proxy_manager_error_code, std::move(message)}; }

asio::awaitable<void> handle_ensure(std::optional<ProxyClientState>& state, ProxyTunnelBuilder build,
                                    EnsureInitialized command) {
    const std::string user = command.config.user_id;
    CORVO_LOG_INFO("[CustomModelProxyManager] EnsureInitialized start, user_id={}", user);
    if (state && state->user_id == user) {
        CORVO_LOG_INFO("[CustomModelProxyManager] checking connection health");
        const bool healthy = co_await state->tunnel->is_healthy();
        if (healthy) {
            CORVO_LOG_INFO("[CustomModelProxyManager] connection healthy");
            (void)command.reply.try_send(state->info());
            co_return;
        }
        CORVO_LOG_INFO("[CustomModelProxyManager] connection unhealthy, reconnecting");
        std::string reason = "Connection unhealthy, reconnecting";
        auto reconnected = co_await state->tunnel->reconnect(std::move(reason));
        if (reconnected) {
            CORVO_LOG_INFO("Tunnel reconnected successfully for user: {}", user);
            (void)command.reply.try_send(state->info());
            co_return;
        }
        CORVO_LOG_WARN("Failed to reconnect tunnel for user {}: {}", user, reconnected.error());
    }
    std::optional<ProxyClientState> old = std::move(state);
    state.reset();
    if (old) {
        CORVO_LOG_INFO("[CustomModelProxyManager] closing old tunnel");
        auto closed = co_await old->tunnel->shutdown();
        (void)closed;
        old.reset();
    }
    CORVO_LOG_INFO("[CustomModelProxyManager] building new client");
    auto built = co_await build(std::move(command.config));
    CORVO_LOG_INFO("[CustomModelProxyManager] build result: {}", built ? "true" : "false");
    if (!built) {
        (void)command.reply.try_send(std::unexpected(std::move(built.error())));
    } else {
        if (*built) state = ProxyClientState{std::move(*built), user};
        if (state)
            (void)command.reply.try_send(state->info());
        else
            (void)command.reply.try_send(std::unexpected(manager_error("Failed to get custom model proxy client")));
    }
    CORVO_LOG_INFO("[CustomModelProxyManager] EnsureInitialized done");
}

asio::awaitable<void> handle_close(std::optional<ProxyClientState>& state, Close command) {
    std::optional<ProxyClientState> taken = std::move(state);
    state.reset();
    if (!taken) {
        (void)command.reply.try_send(std::expected<void, base::Status>{});
        co_return;
    }
    auto closed = co_await taken->tunnel->shutdown();
    taken.reset();
    if (closed) {
        CORVO_LOG_INFO("Custom model proxy client closed successfully");
        (void)command.reply.try_send(std::expected<void, base::Status>{});
    } else {
        CORVO_LOG_ERROR("Failed to close custom model proxy client: {}", closed.error());
        (void)command.reply.try_send(
            std::unexpected(manager_error("Failed to close custom model proxy client: " + closed.error())));
    }
}

// The manager's task: the only owner of the tunnel. Ends, dropping the tunnel without shutting it
// down, when every sender is gone.
asio::awaitable<void> serve(base::AsyncQueue<Command>::Receiver commands, ProxyTunnelBuilder build) {
    std::optional<ProxyClientState> state;
    for (;;) {
        std::optional<Command> command = co_await commands.recv();
        if (!command) break;
        if (auto* ensure = std::get_if<EnsureInitialized>(&*command)) {
            co_await handle_ensure(state, build, std::move(*ensure));
        } else if (auto* get = std::get_if<GetClient>(&*command)) {
            CORVO_LOG_INFO("[CustomModelProxyManager] GetClient, has_state={}", state ? "true" : "false");
            std::optional<ProxyClientInfo> info;
            if (state) info = state->info();
            (void)get->reply.try_send(std::move(info));
        } else if (auto* close = std::get_if<Close>(&*command)) {
            co_await handle_close(state, std::move(*close));
        }
    }
}

template <class T>
asio::awaitable<std::optional<T>> ask(const base::AsyncQueue<Command>::Sender& commands,
                                      typename base::AsyncQueue<T>::Receiver reply, Command command) {
    // A request that cannot be queued is dropped with its reply channel.
    (void)commands.try_send(std::move(command));
    auto answer = co_await reply.recv();
    co_return answer;
}

}  // namespace

struct CustomModelProxyManager::Queue {
    asio::any_io_executor executor;
    base::AsyncQueue<Command>::Sender commands;
};

CustomModelProxyManager::CustomModelProxyManager(asio::any_io_executor executor, ProxyTunnelBuilder build)
    : queue_(std::make_shared<Queue>()) {
    auto [tx, rx] = base::AsyncQueue<Command>::make(executor);
    queue_->executor = executor;
    queue_->commands = std::move(tx);
    proxy_manager_tasks().spawn(serve(std::move(rx), std::move(build)), std::move(executor));
}

base::TaskSet& proxy_manager_tasks() {
    static auto* set = new base::TaskSet("[CustomModelProxyManager]");
    return *set;
}

CustomModelProxyManager::~CustomModelProxyManager() = default;

asio::awaitable<std::expected<ProxyClientInfo, base::Status>> CustomModelProxyManager::ensure_initialized(
    ProxyClientConfig config) {
    using Answer = std::expected<ProxyClientInfo, base::Status>;
    auto [tx, rx] = base::AsyncQueue<Answer>::make(queue_->executor, 1);
    Command command(EnsureInitialized{std::move(config), std::move(tx)});
    auto answer = co_await ask<Answer>(queue_->commands, std::move(rx), std::move(command));
    if (!answer) co_return std::unexpected(manager_error("Manager shutdown"));
    co_return std::move(*answer);
}

asio::awaitable<std::optional<ProxyClientInfo>> CustomModelProxyManager::get_client() {
    using Answer = std::optional<ProxyClientInfo>;
    auto [tx, rx] = base::AsyncQueue<Answer>::make(queue_->executor, 1);
    Command command(GetClient{std::move(tx)});
    auto answer = co_await ask<Answer>(queue_->commands, std::move(rx), std::move(command));
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

asio::awaitable<std::expected<void, base::Status>> CustomModelProxyManager::close() {
    using Answer = std::expected<void, base::Status>;
    auto [tx, rx] = base::AsyncQueue<Answer>::make(queue_->executor, 1);
    Command command(Close{std::move(tx)});
    auto answer = co_await ask<Answer>(queue_->commands, std::move(rx), std::move(command));
    if (!answer) co_return std::unexpected(manager_error("Manager shutdown"));
    co_return std::move(*answer);
}

ProxyTunnelBuilder unavailable_tunnel_builder() {
    return [](ProxyClientConfig) -> asio::awaitable<std::expected<std::unique_ptr<ProxyTunnel>, base::Status>> {
        co_return std::unexpected(base::Status{
            proxy_manager_error_code, "Failed to initialize custom model proxy client: the relay tunnel is not available"});
    };
}

CustomModelProxy::CustomModelProxy(asio::any_io_executor executor, ProxyTunnelBuilder build)
    : executor_(std::move(executor)), build_(build ? std::move(build) : unavailable_tunnel_builder()) {}

CustomModelProxy::~CustomModelProxy() = default;

CustomModelProxyManager* CustomModelProxy::manager(bool create) {
    std::lock_guard lock(m_);
    if (!manager_ && create) manager_ = std::make_unique<CustomModelProxyManager>(executor_, build_);
    return manager_.get();
}

asio::awaitable<std::expected<ProxyClientInfo, base::Status>> CustomModelProxy::ensure_initialize_custom_model_proxy(
    ProxyClientConfig config) {
    auto result = co_await manager(true)->ensure_initialized(std::move(config));
    co_return result;
}

asio::awaitable<std::optional<ProxyClientInfo>> CustomModelProxy::get_custom_model_proxy_tunnel_id() {
    CustomModelProxyManager* m = manager(false);
    if (!m) co_return std::nullopt;
    auto info = co_await m->get_client();
    co_return info;
}

asio::awaitable<std::expected<void, base::Status>> CustomModelProxy::close_custom_model_proxy_client() {
    CustomModelProxyManager* m = manager(false);
    if (!m) co_return std::expected<void, base::Status>{};
    auto closed = co_await m->close();
    co_return closed;
}

}  // namespace corvo::model

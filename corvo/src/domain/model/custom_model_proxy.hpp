#pragma once
// The custom-model proxy manager: at most one relay tunnel for one user at a time, for the whole
// process. One task owns the tunnel and serves the requests of every caller one at a time, in
// arrival order, each with its own one-shot reply. The process's manager sits in a
// `CustomModelProxy` that start-up makes and hands to its users; the manager is created by the
// first ensure_initialize_custom_model_proxy; before that there is no tunnel to ask about or close.

#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include "corvo/base/status.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::model {

// The code of the manager's own errors.
inline constexpr std::int32_t proxy_manager_error_code = 5000;

// What a tunnel is built from; the manager reads only the user id.
struct ProxyClientConfig {
    std::string user_id;
    std::string ws_domain;  // the relay host
    // What the tunnel presents to the relay: the caller's common request headers.
    std::vector<std::pair<std::string, std::string>> headers;
    // The user's region and scope as the request names them.
    std::string region;
    std::string scope;
    // The relay's fallback settings of the dynamic configuration, when it has them.
    std::optional<dynamic_config::CustomModelFallbackConfig> fallback;
};

// The tunnel in place, as callers see it.
struct ProxyClientInfo {
    std::string tunnel_id;
    std::string user_id;
    bool operator==(const ProxyClientInfo&) const = default;
};

// A built relay tunnel. Its operations wait on the tunnel's own task.
class ProxyTunnel {
public:
    virtual ~ProxyTunnel() = default;
    virtual const std::string& tunnel_id() const = 0;
    // True only when the tunnel answers that it is connected.
    virtual boost::asio::awaitable<bool> is_healthy() = 0;
    // Success, or the tunnel error's text.
    virtual boost::asio::awaitable<std::expected<void, std::string>> reconnect(std::string reason) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> shutdown() = 0;
};

// Builds the tunnel of a configuration; a null tunnel is a build that produced no client.
using ProxyTunnelBuilder = std::function<boost::asio::awaitable<std::expected<std::unique_ptr<ProxyTunnel>, base::Status>>(
    ProxyClientConfig)>;

// Until the relay tunnel exists: every build fails.
ProxyTunnelBuilder unavailable_tunnel_builder();

// The managers' tasks; the library's shutdown ends what is left.
base::TaskSet& proxy_manager_tasks();

class CustomModelProxyManager {
public:
    // Starts the manager's task on `executor`, in `proxy_manager_tasks()`.
    CustomModelProxyManager(boost::asio::any_io_executor executor, ProxyTunnelBuilder build);
    // The task ends once the requests already queued are served.
    ~CustomModelProxyManager();
    CustomModelProxyManager(const CustomModelProxyManager&) = delete;
    CustomModelProxyManager& operator=(const CustomModelProxyManager&) = delete;

    // The tunnel of the configuration's user: kept when healthy or reconnected, else (re)built.
    boost::asio::awaitable<std::expected<ProxyClientInfo, base::Status>> ensure_initialized(ProxyClientConfig config);
    // The tunnel in place, without a health check.
    boost::asio::awaitable<std::optional<ProxyClientInfo>> get_client();
    // Shuts the tunnel down; the next ensure_initialized builds a new one.
    boost::asio::awaitable<std::expected<void, base::Status>> close();

    struct Queue;

private:
    std::shared_ptr<Queue> queue_;
};

// Where the process's manager lives: created by the first ensure on `executor` with `build`.
class CustomModelProxy {
public:
    explicit CustomModelProxy(boost::asio::any_io_executor executor,
                              ProxyTunnelBuilder build = unavailable_tunnel_builder());
    ~CustomModelProxy();
    CustomModelProxy(const CustomModelProxy&) = delete;
    CustomModelProxy& operator=(const CustomModelProxy&) = delete;

    boost::asio::awaitable<std::expected<ProxyClientInfo, base::Status>> ensure_initialize_custom_model_proxy(
        ProxyClientConfig config);
    // Nothing, without creating the manager, when it does not exist yet.
    boost::asio::awaitable<std::optional<ProxyClientInfo>> get_custom_model_proxy_tunnel_id();
    // Closes the manager's current proxy client; success when there is no manager or no client.
    boost::asio::awaitable<std::expected<void, base::Status>> close_custom_model_proxy_client();

private:
    // The manager, created when `create` is set; null when it does not exist and is not to be made.
    CustomModelProxyManager* manager(bool create);

    boost::asio::any_io_executor executor_;
    ProxyTunnelBuilder build_;
    std::mutex m_;
    std::unique_ptr<CustomModelProxyManager> manager_;
};

}  // namespace corvo::model

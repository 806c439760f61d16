#pragma once
// The one process-wide client of the IDE's manager service over TCP: requests framed by the
// manager codec, one call at a time per connection, idle connections pooled per address.

#include "infrastructure/rpc/manager_codec.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::rpc {

struct ManagerAddress {
    boost::asio::ip::address ip;
    std::uint16_t port = 0;
    // "127.0.0.1:8999", "[::1]:8999".
    std::string text() const;
};

// The address from the texts of HOST0 and KESTO_RPC_SERVER_PORT (127.0.0.1 and 8999 when unset);
// fails with "HOST0 is not a valid IP address" or "KESTO_RPC_SERVER_PORT is not a valid port".
std::expected<ManagerAddress, std::string> parse_manager_address(const std::optional<std::string>& host,
                                                                 const std::optional<std::string>& port);
std::expected<ManagerAddress, std::string> manager_address_from_env();

struct ManagerClientOptions {
    ManagerAddress address;
    std::string caller;  // the caller's service name; empty for the library
    std::string callee{manager_service_name};
    // Bound on one call, connecting included; a call past it fails and its connection is closed.
    std::chrono::milliseconds call_timeout{30000};
    std::size_t max_idle_connections = 10240;
    std::chrono::milliseconds idle_timeout{15000};
};

class ManagerClient {
public:
    ManagerClient(boost::asio::any_io_executor executor, ManagerClientOptions options);
    ~ManagerClient();
    ManagerClient(const ManagerClient&) = delete;
    ManagerClient& operator=(const ManagerClient&) = delete;

    const ManagerClientOptions& options() const;

    // One call of `method` whose argument struct `write_args` writes: encode, send on a pooled or
    // new connection, decode the reply, match its sequence id, apply a business status, and fail a
    // reply of another method. Only a connection whose call succeeded goes back to the pool.
    boost::asio::awaitable<ThriftResult<ServiceReply>> call(std::string method,
                                                            std::function<void(ThriftWriter&)> write_args);

    std::size_t idle_connections() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The process-wide client on the task runtime, created on first use from the environment.
std::expected<std::shared_ptr<ManagerClient>, std::string> manager_client();

// The service's calls: each wraps the request, calls the manager client and unwraps the method's
// response. A reply tagged with another of the service's methods fails the call.
boost::asio::awaitable<ThriftResult<ExecuteCommandResponse>> execute_command(ManagerClient& client,
                                                                             ExecuteCommandRequest request);
boost::asio::awaitable<ThriftResult<MountChangedResponse>> mount_changed(ManagerClient& client,
                                                                         MountChangedRequest request);
boost::asio::awaitable<ThriftResult<ModuleInvokeResponse>> module_invoke(ManagerClient& client,
                                                                         ModuleInvokeRequest request);

}  // namespace corvo::rpc

#pragma once
// A watchdog beside one HTTP request over the host network. When the request still runs after the
// threshold, it logs a warning and checks that the IDE service's host names resolve; when neither
// resolves within 3 seconds, it hands the request the error "Internal Network Request timeout"
// (code 996) so the request fails at once. Dropping the receiver ends the watchdog.

#include "infrastructure/http/http_error.hpp"

#include "corvo/base/task_set.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::net_timeout {

// What the network check uses: the endpoints to resolve and the system's resolver.
class WatchdogNetwork {
public:
    virtual ~WatchdogNetwork() = default;
    // The endpoints of "ide_cn" and "ide_us" from the boot configuration (empty before it arrives).
    virtual std::vector<std::string> endpoints();
    // Whether "host:port" resolves; runs the resolver on the blocking pool.
    virtual boost::asio::awaitable<bool> resolves(std::string address);
};

inline constexpr std::int32_t network_timeout_code = 996;
inline constexpr std::string_view network_timeout_message = "Internal Network Request timeout";

class WatchdogReceiver {
public:
    struct State;
    explicit WatchdogReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    WatchdogReceiver(WatchdogReceiver&&) noexcept = default;
    WatchdogReceiver& operator=(WatchdogReceiver&&) noexcept = default;
    ~WatchdogReceiver();

    // Completes when the watchdog gives up on the network; never completes while the network is
    // fine. Race it against the request.
    boost::asio::awaitable<http::HTTPRequestError> receive();

private:
    std::shared_ptr<State> state_;
};

// Only an explicit "on" starts a watchdog; otherwise nothing starts and nothing is returned.
// The set the watchdogs and their address checks belong to; BP_Shutdown cancels and awaits it.
base::TaskSet& watchdog_tasks();

std::optional<WatchdogReceiver> spawn_request_watchdog(std::optional<bool> enabled, std::uint64_t threshold_secs,
                                                       std::string label,
                                                       std::shared_ptr<WatchdogNetwork> network = nullptr,
                                                       std::chrono::milliseconds check_limit = std::chrono::seconds(3));

}  // namespace corvo::net_timeout

#pragma once
// How well the library reaches the back end: three pings of its probe path at once, each within
// 10 seconds, give the connection quality, the average time and the errors seen.

#include "corvo/base/deadline_sleep.hpp"
#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvo::handler {

struct AINetworkResponse {
    std::vector<std::string> error;  // per probe: empty when it got a response
    std::string status;              // "connected", "limited" or "disconnected"
    std::optional<std::string> address;
    std::uint32_t latency = 0;       // average milliseconds
    std::string lastUpdateTime;
};
CORVO_JSON_RECORD(AINetworkResponse, (), (error, status, address, latency, lastUpdateTime))
constexpr json::RecordOptions corvo_json_options(const AINetworkResponse*) { return {.null_for_absent = true}; }

struct NetworkProbeDeps {
    // One ping: nothing when any HTTP response came back, else the transport error's text.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>()> ping;
    std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
    base::Sleep sleep = &base::steady_sleep;
    std::function<std::optional<std::string>()> proxy;
    std::function<std::string()> local_time;  // "%Y-%m-%d %H:%M:%S"
};

inline constexpr std::chrono::seconds network_probe_limit{10};
inline constexpr std::chrono::milliseconds limited_latency{400};

// One probe: its error text (empty when it got a response) and how long it took.
struct ProbeResult {
    std::string error;
    std::chrono::nanoseconds elapsed{0};
};
boost::asio::awaitable<ProbeResult> probe_once(NetworkProbeDeps deps);

// The reply of three probes: their average time and what their errors make of the connection.
AINetworkResponse network_response(std::span<const ProbeResult> results, std::optional<std::string> address,
                                   std::string local_time);

// Runs three probes at once and answers what they found.
boost::asio::awaitable<AINetworkResponse> measure_network(NetworkProbeDeps deps);

// The current local time in the reply's form.
std::string network_local_time();

}  // namespace corvo::handler

CORVO_JSON_RECORD_EXTERN(corvo::handler::AINetworkResponse);

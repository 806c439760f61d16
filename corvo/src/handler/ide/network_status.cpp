#include "handler/ide/network_status.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/chrono.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace corvo::handler {

namespace asio = boost::asio;

// The time covers the whole ping; a ping cut off by the limit counts the limit exactly.
asio::awaitable<ProbeResult> probe_once(NetworkProbeDeps deps) {
    const auto start = deps.now();
    auto waited = co_await base::within(network_probe_limit, deps.ping(), deps.sleep);
    if (!waited) co_return ProbeResult{"Request timeout", network_probe_limit};
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(deps.now() - start);
    if (!*waited) co_return ProbeResult{std::move(waited->error()), elapsed};
    co_return ProbeResult{std::string(), elapsed};
}

AINetworkResponse network_response(std::span<const ProbeResult> results, std::optional<std::string> address,
                                   std::string local_time) {
    std::chrono::nanoseconds total{0};
    AINetworkResponse out;
    for (const auto& r : results) {
        total += r.elapsed;
        out.error.push_back(r.error);
    }
    if (!results.empty()) {
        const auto average = total / results.size();
        out.latency =
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(average).count());
    }
    const auto failed = std::count_if(results.begin(), results.end(), [](const auto& r) { return !r.error.empty(); });
    if (failed == static_cast<std::ptrdiff_t>(results.size())) {
        out.status = "disconnected";
        out.latency = 0;
    } else if (failed > 0 || std::chrono::milliseconds(out.latency) >= limited_latency) {
        out.status = "limited";
    } else {
        out.status = "connected";
    }
    out.address = std::move(address);
    out.lastUpdateTime = std::move(local_time);
    return out;
}

asio::awaitable<AINetworkResponse> measure_network(NetworkProbeDeps deps) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [first, second, third] = co_await (probe_once(deps) && probe_once(deps) && probe_once(deps));
    const std::array<ProbeResult, 3> results{std::move(first), std::move(second), std::move(third)};
    std::optional<std::string> address;
    if (deps.proxy) address = deps.proxy();
    co_return network_response(results, std::move(address), deps.local_time ? deps.local_time() : network_local_time());
}

std::string network_local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&now, &tm)) gmtime_r(&now, &tm);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
}

}  // namespace corvo::handler

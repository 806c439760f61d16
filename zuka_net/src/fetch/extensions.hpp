#pragma once
// Values carried between the layers of the HTTP client as request or response extensions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zuka_net::fetch {

// Attached by ZukaNet_fetch when redirects are not to be followed.
struct NoFollowRedirect {};
struct RequestId {
    std::string value;
};
struct RetryCount {
    std::uint64_t count;
};
struct Idempotent {};
struct IsolationKey {
    std::string key;
};
struct QuicBypass {};
struct EngineTimeouts {
    std::optional<std::int32_t> connect, read, write, request;
};
// The total deadline of the request, set by the time-out layer; the backend stops waiting for a
// response head at it.
struct TotalDeadline {
    std::chrono::steady_clock::time_point at;
};
// The protocol a response came over.
struct Protocol {
    std::string name;
};

struct RateLimitRule {
    struct Domain {};
    struct Uri {};
    struct Header {
        std::string name;
    };
    struct Fixed {
        std::string key;
    };
    std::variant<Domain, Uri, Header, Fixed> key;
    std::uint64_t window_secs = 0;
    std::uint64_t capacity = 0;
};

struct CompositeRequestConfig {
    bool isolation = false;
    bool quic_bypass = false;
    std::optional<std::string> isolation_key;
    std::int32_t delay_ms = 0;
};
struct CompositeConfigs {
    std::vector<CompositeRequestConfig> list;
};
std::string debug(const std::vector<CompositeRequestConfig>& list);

// The isolation key of an attempt that asks for isolation without naming one.
inline constexpr const char* kDefaultIsolationKey = "https://isolation.zuka-net.invalid";
// The per-request total time-out in whole seconds.
inline constexpr const char* kTimeoutHeader = "x-zukanet-timeout";
inline constexpr const char* kBypassDynamicTimeoutHeader = "X-ZukaNet-BypassDynamicTimeout";

}  // namespace zuka_net::fetch

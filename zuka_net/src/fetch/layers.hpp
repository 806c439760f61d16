#pragma once
// The layers of the HTTP client, outermost first (see client.cpp for the order).

#include "core/body.hpp"
#include "fetch/extensions.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace zuka_net::fetch {

class HttpClient;

// The cloud configuration rules.
namespace cloud {
struct Never {};
struct Methods {
    std::vector<std::string> list;
};
struct UrlEquals {
    std::vector<std::string> list;
};
struct UrlPrefix {
    std::vector<std::string> list;
};
struct HeaderPresent {
    std::vector<std::string> names;
};
struct HeaderEquals {
    std::vector<std::pair<std::string, std::string>> pairs;
};
using Filter = std::variant<Never, Methods, UrlEquals, UrlPrefix, HeaderPresent, HeaderEquals>;

struct SetTimeouts {
    std::int32_t connect = 0, read = 0, write = 0, request = 0;
};
struct SetUrl {
    std::string url;
};
struct ReplaceHost {
    std::string host;
};
struct RemoveHeader {
    std::string name;
};
struct SetHeader {
    std::string name, value;
};
struct Retry {
    std::uint64_t count;
};
struct RateLimit {
    RateLimitRule rule;
};
struct Composite {
    std::vector<CompositeRequestConfig> list;
};
using Action = std::variant<SetTimeouts, SetUrl, ReplaceHost, RemoveHeader, SetHeader, Retry, RateLimit, Composite>;

struct Rule {
    std::vector<Filter> filters;
    std::vector<Action> actions;
};

void configure_request(Request& req, const std::vector<Rule>& rules);
void apply(const Action& action, Request& req);
}  // namespace cloud

struct TokenBucket {
    std::uint64_t tokens;
    std::uint64_t capacity;
    double refill_rate;
    std::chrono::steady_clock::time_point last_refill;
    std::chrono::seconds window;
};

// Takes a token for the request; false when the bucket is empty. A request without a rule, or
// whose header rule finds no usable header, is not limited.
bool rate_limit_take(Request& req, std::map<std::string, TokenBucket>& buckets, std::mutex& m,
                     std::chrono::steady_clock::time_point now);

class HttpClient {
public:
    boost::asio::awaitable<Result<Response>> send(Request req);

    std::shared_mutex rules_lock;
    std::vector<cloud::Rule> rules;
    std::mutex buckets_lock;
    std::map<std::string, TokenBucket> buckets;
};

// The process-wide client, made on first use.
HttpClient& http_client();
boost::asio::awaitable<Result<Response>> request(Request req);

// Layers, each calling the next. A layer that only looks at the request on its way down hands over
// the next layer's awaitable, and one that only looks at the response shares the frame of a layer
// above it, so a request costs fewer coroutine frames than there are layers.
boost::asio::awaitable<Result<Response>> trace_layer(Request req, HttpClient& c);
// Cloud configuration and rate limit, then the time-out layer.
boost::asio::awaitable<Result<Response>> below_trace(Request req, HttpClient& c);
// Total and idle time-outs; within them the network limit, request-id propagation and redirects.
boost::asio::awaitable<Result<Response>> custom_timeout_layer(Request req, std::chrono::seconds default_total);
// The network limit's refusal of a request, if any (no configuration yet refuses too).
std::optional<Error> network_limit_refusal();
// The request's id onto the response: its own x-request-id header wins, else the request's.
void propagate_request_id(const std::string& id, Response& resp);
boost::asio::awaitable<Result<Response>> redirect_layer(Request req);
// Sends copies of the request while it may retry, each with the default "accept" and its response's
// sensitive headers marked; the request stays with the caller (a streamed body, sent once, is moved
// out of it).
boost::asio::awaitable<Result<Response>> retry_layer(Request& req);
boost::asio::awaitable<Result<Response>> composite_layer(Request req);
// The composite layer over another backend than the engine's.
using Backend = std::function<boost::asio::awaitable<Result<Response>>(Request)>;
boost::asio::awaitable<Result<Response>> composite_layer(Request req, Backend backend);

// Removes the per-request time-out header; its whole seconds when it parses.
std::optional<std::uint64_t> take_request_timeout(Request& req);
std::string generate_request_id();
// A duration the way the trace events write it: "1.5ms", "2.000001s".
std::string format_latency(std::chrono::nanoseconds d);

// Sleeps until the time point on the calling coroutine's executor.
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);

}  // namespace zuka_net::fetch

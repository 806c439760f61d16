#pragma once
// The plain HTTP clients, shared by the whole process: one through the system proxy and one that
// never uses a proxy. The proxied one is rebuilt when the proxy has changed; the proxy is looked at
// again only once the clients are older than 5 seconds. And the transport of event streams over them.

#include "infrastructure/http/client.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/proxy_settings.hpp"
#include "infrastructure/http/transport.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvo::http {

struct PlainClients {
    std::shared_ptr<CurlClient> proxied;
    std::shared_ptr<CurlClient> direct;
    std::optional<std::string> proxy;  // the proxy of `proxied`
};

class PlainClientCache {
public:
    using ProxyLookup = std::function<std::optional<std::string>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds ttl{5};

    explicit PlainClientCache(boost::asio::any_io_executor ex, ProxyLookup lookup = proxy_url_from_env,
                              Clock clock = std::chrono::steady_clock::now);
    PlainClients get();

private:
    std::shared_ptr<CurlClient> build(const std::optional<std::string>& proxy) const;

    boost::asio::any_io_executor ex_;
    ProxyLookup lookup_;
    Clock clock_;
    std::mutex m_;
    bool built_ = false;
    PlainClients clients_;
    std::chrono::steady_clock::time_point built_at_{};
};

// The process-wide cache, on the task runtime.
PlainClients plain_http_client();

// Event-stream attempts over a cache's clients; the process-wide one when none is given.
std::shared_ptr<StreamTransport> plain_transport(std::shared_ptr<PlainClientCache> cache = nullptr);

// A GET of the back end's probe path with the common headers, over the proxied client.
struct ProbeResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
boost::asio::awaitable<std::expected<ProbeResponse, CurlFailure>> network_probe(HTTPClient client);

// The name of the transport that carries the agent's streaming requests.
constexpr std::string_view transport_tag() { return "ZukaNet"; }

}  // namespace corvo::http

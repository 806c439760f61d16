#include "infrastructure/adapter/net_bridge_http_client/net_bridge_http_client.hpp"

#include "infrastructure/net_bridge/bridge.hpp"
#include "infrastructure/relay_tunnel/relay_socket.hpp"

#include <algorithm>
#include <cctype>

namespace corvo::net_bridge_http_client {

namespace asio = boost::asio;

namespace {

// An HTTP token (RFC 9110).
bool http_method(std::string_view method) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !method.empty() && std::all_of(method.begin(), method.end(), [](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

class NetBridgeHttpClient final : public relay::HttpClient {
public:
    asio::awaitable<std::expected<relay::HttpClientResponse, std::string>> execute(relay::HttpClientRequest request) override {
        if (!http_method(request.method)) co_return std::unexpected("Invalid HTTP method: " + request.method);
        auto bridged = net_bridge::BridgeRequest::create(std::move(request.url));
        bridged.set_method(std::move(request.method));
        for (auto& [name, value] : request.headers) bridged.headers.insert(std::move(name), std::move(value));
        if (request.body) bridged.set_body(std::move(*request.body));
        if (relay::host_network_offered()) bridged.set_transport(net_bridge::TransportChoice::host_network());
        auto sending = net_bridge::request_builder_send_debug(std::move(bridged));
        auto sent = co_await std::move(sending);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return relay::HttpClientResponse{sent->status, std::move(sent->body)};
    }
};

}  // namespace

std::unique_ptr<relay::HttpClient> NetBridgeHttpClientFactory::create() { return std::make_unique<NetBridgeHttpClient>(); }

}  // namespace corvo::net_bridge_http_client

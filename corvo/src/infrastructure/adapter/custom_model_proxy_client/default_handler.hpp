#pragma once
// The relay tunnel's proxy handler for plain HTTP endpoints: the relay's request sent as it came
// (http and https only, redirects too), its answer read as a server-sent-event stream. Bedrock
// requests are handed to `AwsHandler`.

#include "infrastructure/relay_tunnel/proxy_handler.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace corvo::http {
class CurlClient;
}

namespace corvo::custom_model_proxy_client {

struct DefaultHandlerLimits {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // From the request's start to the upstream's answer head.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(300);
};

class AwsHandler;

// Requests whose "X-Model-Provider" is "aws" go to the Bedrock handler, with the same limits.
class DefaultHandler final : public relay::ProxyHandler {
public:
    explicit DefaultHandler(boost::asio::any_io_executor executor, DefaultHandlerLimits limits = {});
    ~DefaultHandler() override;

    boost::asio::awaitable<std::expected<std::unique_ptr<relay::ItemSource>, relay::TunnelError>> handle_request(
        relay::StreamRequestContext context) override;

private:
    std::shared_ptr<http::CurlClient> http_;
    DefaultHandlerLimits limits_;
    std::unique_ptr<AwsHandler> aws_;
};

// "404 Not Found"; the code and "<unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

}  // namespace corvo::custom_model_proxy_client

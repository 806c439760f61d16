#pragma once
// The relay tunnel's proxy handler for plain HTTP endpoints: the relay's request sent as it came
// (http and https only, redirects too), its answer read as a server-sent-event stream. Bedrock
// requests are handed to `AwsHandler`.

#include "infrastructure/relay_tunnel/proxy_handler.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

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

// The body of an upstream answer, chunk by chunk: an empty chunk once it has ended, the error's
// text when reading failed.
class BodyChunks {
public:
    virtual ~BodyChunks() = default;
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> read() = 0;
};

// The answer's server-sent events as stream items, numbered from 1: "[DONE]" ends it, a data text
// that is no JSON travels as a string.
std::unique_ptr<relay::ItemSource> sse_item_source(std::unique_ptr<BodyChunks> body);

// "404 Not Found"; the code and "<unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

}  // namespace corvo::custom_model_proxy_client

#pragma once
// The model handler behind the tunnel: performs an "sse.open" request against the user's endpoint.

#include "infrastructure/relay_tunnel/relay_records.hpp"
#include "infrastructure/relay_tunnel/stream_processing.hpp"
#include "infrastructure/relay_tunnel/tunnel_error.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

namespace corvo::relay {

struct StreamRequestContext {
    HttpRequest request;
    base::CancellationToken token;  // the new stream's
};

class ProxyHandler {
public:
    virtual ~ProxyHandler() = default;
    // Returns once the upstream has accepted the request (its answer's items to come) or refused
    // it: an `HttpResponse` error carries the upstream status, message and body.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<ItemSource>, TunnelError>> handle_request(
        StreamRequestContext context) = 0;
};

}  // namespace corvo::relay

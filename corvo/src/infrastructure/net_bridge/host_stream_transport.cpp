/*
 * Opens one streaming attempt over the host's network stack and hands its body out piece by piece.
 * Headers are gathered in a bridge request with the shared helpers, copied into a host request and
 * sent under a limit for the response head. On success the open stream moves into a body object
 * that the caller reads until an empty string. A failure before the head becomes a transport
 * failure with a kind, while a failure during reading is plain text.
 */
#include "infrastructure/net_bridge/host_stream_transport.hpp"

#include "infrastructure/net_bridge/bridge.hpp"
#include "infrastructure/net_bridge/header_helpers.hpp"

#include "zuka/ipc/host_net.hpp"

#include "corvo/base/deadline.hpp"

namespace corvo::net_bridge {
namespace {

namespace asio = boost::asio;

class HostBody final : public http::ResponseBody {
public:
    explicit HostBody(zuka::net::NetBodyStream body) : body_(std::move(body)) {}

    asio::awaitable<std::expected<std::string, std::string>> read() override {
        // With the greatest possible deadline the wait has no practical limit, so the timed-out
        // flag is not looked at.
        auto got = co_await body_.next_until(base::SteadyTime::max());
        co_return text_of(std::move(got.item));
    }

    asio::awaitable<base::Waited<std::expected<std::string, std::string>>> read_before(base::SteadyTime deadline) override {
        using Result = base::Waited<std::expected<std::string, std::string>>;
        auto got = co_await body_.next_until(deadline);
        // This test must come before the item is used: a missing item would otherwise be taken for
        // the end of the body.
        if (got.timed_out) co_return Result(std::unexpected(base::WaitEnd::timed_out));
        co_return Result(text_of(std::move(got.item)));
    }

private:
    static std::expected<std::string, std::string> text_of(
        std::optional<std::expected<std::string, zuka::net::NetError>> item) {
        if (!item) return std::string();  // the end
        if (!*item) return std::unexpected(item->error().display());
        return std::move(**item);
    }
    zuka::net::NetBodyStream body_;
};

http::TransportFailure failure_of(const zuka::net::NetError& e) {
    using Kind = http::TransportFailure::Kind;
    // Host codes are read for system errors only. So -111 gives proxy_connect with the bare
    // message, while any other code or error gives the full display text.
    if (e.code == zuka::net::NetError::Code::system_error) {
        switch (e.host_code) {
        case -105:  // name not resolved
            return {Kind::resolve_host, e.message};
        case -130:
        case -111:  // proxy or tunnel connection failed
            return {Kind::proxy_connect, e.message};
        default: break;
        }
    }
    return {Kind::other, e.display()};
}

class HostStreamTransport final : public http::StreamTransport {
public:
    http::StreamRoad road() const override { return http::StreamRoad::host; }

    asio::awaitable<std::expected<http::TransportResponse, http::TransportFailure>> open(
        http::TransportRequest request) override {
        using Result = std::expected<http::TransportResponse, http::TransportFailure>;
        auto bridge = BridgeRequest::create(request.url);
        bridge.set_method(request.method).set_transport(TransportChoice::host_network());
        merge_headers(bridge, request.headers);
        // Set after the caller's headers, as a later value wins in the map.
        set_long_timeout_headers(bridge);
        if (request.bypass_proxy) set_no_proxy_header(bridge);
        tag_transport(bridge);

        // Only method, URL and headers leave the bridge request, so every header must be in place
        // by now; the body comes straight from the caller's request.
        auto net = zuka::net::NetRequest::create(bridge.method, bridge.url);
        for (const auto& [k, v] : bridge.headers) zuka::net::push_header(net, k, v);
        net.body = std::move(request.body);

        // The result is nested: an empty outer value means that the limit passed, an inner error
        // that the send failed.
        auto opened = co_await base::within(request.head_timeout, zuka::net::send_streaming(std::move(net)));
        if (!opened) co_return Result(std::unexpected(http::TransportFailure{http::TransportFailure::Kind::head_timeout, "deadline has elapsed"}));
        if (!*opened) co_return Result(std::unexpected(failure_of(opened->error())));
        auto& started = **opened;
        http::TransportResponse out;
        // Status and headers are taken before the move below, which gives the started response to
        // the body.
        out.status = narrow_status(started.status);
        out.headers = started.headers;
        out.body = std::make_unique<HostBody>(zuka::net::NetBodyStream(std::move(started)));
        co_return out;
    }
};

}  // namespace

std::shared_ptr<http::StreamTransport> host_stream_transport() { return std::make_shared<HostStreamTransport>(); }

}  // namespace corvo::net_bridge

#include "infrastructure/adapter/feature_gating/feature_gate_transport.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/http_error.hpp"
#include "infrastructure/http/request_within.hpp"

#include <boost/json/parse.hpp>

namespace corvo::feature_gating {

namespace asio = boost::asio;
namespace bj = boost::json;

asio::awaitable<std::expected<bj::value, std::string>> post_json(http::HTTPClient client, std::string url,
                                                                 bj::value body) {
    auto opened = co_await http::fetch_stream(client, "POST", std::move(url), {}, std::move(body), false, false);
    if (!opened) co_return std::unexpected(http::display_text(opened.error()));
    const std::size_t limit = http::BodyLimits::from_settings().reply_body;
    auto text = co_await http::read_whole_body(**opened, limit);
    if (!text) co_return std::unexpected(std::move(text.error()));
    boost::system::error_code ec;
    bj::value reply = bj::parse(*text, ec);
    if (ec) co_return std::unexpected("error decoding response body: " + ec.message());
    co_return reply;
}

HttpFeatureGateTransport::HttpFeatureGateTransport(http::HTTPClient client, JsonFetch fetch)
    : client_(std::move(client)), fetch_(fetch ? std::move(fetch) : JsonFetch(&post_json)) {}

asio::awaitable<GateResult> HttpFeatureGateTransport::request_gate_value(std::string url, FeatureGateUser user) {
    bj::value body = json::encode(user);
    auto reply = co_await fetch_(client_, std::move(url), std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = json::from_value<GetFeatureGateResponse>(*reply);
    if (!decoded) co_return std::unexpected("error decoding response body: " + decoded.error().message);
    // a code other than 0 is still a reply: the caller reads only the gate's value
    co_return *decoded;
}

}  // namespace corvo::feature_gating

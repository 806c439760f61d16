#include "infrastructure/adapter/feature_gating/feature_gate_transport.hpp"

#include "infrastructure/http/http_error.hpp"

namespace corvo::feature_gating {

namespace asio = boost::asio;

HttpFeatureGateTransport::HttpFeatureGateTransport(http::HTTPClient client) : client_(std::move(client)) {}

asio::awaitable<feature_gate::RequestOutcome> HttpFeatureGateTransport::request(std::string url,
                                                                               feature_gate::FeatureGateUser user) {
    auto reply = co_await request_gate_value.to(client_, std::move(url), std::move(user));
    if (!reply) co_return feature_gate::RequestOutcome(http::display_text(reply.error()));
    co_return feature_gate::RequestOutcome(*reply);
}

bool HttpFeatureGateTransport::reaches(std::string_view url) const { return !url.empty() && url.front() != '/'; }

}  // namespace corvo::feature_gating

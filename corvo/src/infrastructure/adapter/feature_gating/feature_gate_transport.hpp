#pragma once
// The feature-gate client's requester on the back-end client: a gate request is the row
// `request_gate_value`, so it carries the common headers, attempts and network path of every
// back-end call. The URL comes whole from the feature-gate client and is sent as it stands.

#include "infrastructure/feature_gate/feature_gate.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/http/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace corvo::feature_gating {

inline constexpr http::Endpoint<feature_gate::FeatureGateUser, feature_gate::GetFeatureGateResponse>
    request_gate_value{"request_gate_value", "POST", http::given_url};

// Made with the client of the asking caller's context and kept for every request it sends.
class HttpFeatureGateTransport final : public feature_gate::FeatureGateRequester {
public:
    explicit HttpFeatureGateTransport(http::HTTPClient client);
    // The reply as it came, whatever its code; a failure is the fetch error's display text.
    boost::asio::awaitable<feature_gate::RequestOutcome> request(std::string url,
                                                                 feature_gate::FeatureGateUser user) override;
    // A bare path (no gate service configured) reaches nothing.
    bool reaches(std::string_view url) const override;

private:
    http::HTTPClient client_;
};

}  // namespace corvo::feature_gating

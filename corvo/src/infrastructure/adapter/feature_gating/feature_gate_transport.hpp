#pragma once
// The feature-gate client's transport: one asynchronous request for the value of a gate. It is
// implemented on the common back-end client, so a gate request carries the common headers and the
// client's time-outs like every other back-end call.

#include "infrastructure/http/client.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace corvo::feature_gating {

// The gate request, sent as the JSON body.
struct FeatureGateUser {
    std::string name;
    std::string workspace_name;
    std::string user;
    std::string region;
    std::string device_id;
    boost::json::object custom;
};
CORVO_JSON_RECORD(FeatureGateUser, (), (name, workspace_name, user, region, device_id, custom))

// The gate reply: the gate's value and the back end's result code.
struct GetFeatureGateResponse {
    bool data = false;
    std::int32_t code = 0;
};
CORVO_JSON_RECORD(GetFeatureGateResponse, (), (data, code))

using GateResult = std::expected<GetFeatureGateResponse, std::string>;

class FeatureGateTransport {
public:
    virtual ~FeatureGateTransport() = default;
    // The value of one gate; `url` is complete ("<gate service>/api/v1/feature_gates/value") and
    // used unchanged. A failure is its display text only. Nothing runs until awaited.
    virtual boost::asio::awaitable<GateResult> request_gate_value(std::string url, FeatureGateUser user) = 0;
};

// The common client's JSON call as gate requests use it: the body POSTed to `url` with the
// client's common headers and time-outs; the reply body as JSON, or the failure's display text.
using JsonFetch = std::function<boost::asio::awaitable<std::expected<boost::json::value, std::string>>(
    const http::HTTPClient& client, std::string url, boost::json::value body)>;

// One attempt over the client's transport: an error status becomes the back end's error text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> post_json(http::HTTPClient client,
                                                                                std::string url,
                                                                                boost::json::value body);

// The transport on an HTTP client made for the request context of the caller that asked.
class HttpFeatureGateTransport final : public FeatureGateTransport {
public:
    explicit HttpFeatureGateTransport(http::HTTPClient client, JsonFetch fetch = &post_json);
    boost::asio::awaitable<GateResult> request_gate_value(std::string url, FeatureGateUser user) override;

private:
    http::HTTPClient client_;
    JsonFetch fetch_;
};

}  // namespace corvo::feature_gating

CORVO_JSON_RECORD_EXTERN(corvo::feature_gating::FeatureGateUser);
CORVO_JSON_RECORD_EXTERN(corvo::feature_gating::GetFeatureGateResponse);

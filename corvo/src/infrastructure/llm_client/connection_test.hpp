#pragma once
// The model client's connection test of a user-configured model: for ordinary providers the
// provider's model list is fetched with the given credentials and must name the model; for the
// Nimbra and tallix clouds a context-creation request without messages must be refused with the
// parameter error. The provider table gives the URL, the headers (signed for "aws") and the list
// reader.

#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/llm_client/llm_client.hpp"
#include "infrastructure/llm_client/llm_client_error.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::llm_client {


// The credentials and endpoint of the model under test.
struct ConnectionRecord {
    std::string api_key;
    std::string base_url;
    std::optional<std::string> region;
    std::optional<std::string> secret_key;
    std::optional<std::string> session_token;
    std::optional<std::uint64_t> number;
    std::shared_ptr<http::CurlClient> client;  // null: the process-wide proxied client
    ProviderCallTimeouts timeouts = ProviderCallTimeouts::from_settings();
};

// Receives the monitoring record of the listing request.
class MetricsReporter {
public:
    virtual ~MetricsReporter() = default;
    virtual void report_request(const telemetry::LLMClientMetricsParams& record) = 0;
};

class DiscardingMetricsReporter final : public MetricsReporter {
public:
    void report_request(const telemetry::LLMClientMetricsParams&) override {}
};

boost::asio::awaitable<std::expected<std::string, LlmClientError>> test_connection(ConnectionRecord record,
                                                                                  std::string provider,
                                                                                  std::string model_name,
                                                                                  MetricsReporter& metrics);

}  // namespace corvo::llm_client

#pragma once
// The model client's connection test of a user-configured model: for ordinary providers the
// provider's model list is fetched with the given credentials and must name the model; for the
// Nimbra and tallix clouds a context-creation request without messages must be refused with the
// parameter error. The client's error kinds carry the codes callers report.

#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/header_map.hpp"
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

struct LlmClientError {
    enum class Kind { request_failed, message, custom_model_failure, model_not_supported, coded } kind = Kind::message;
    std::string text;       // message, custom_model_failure, coded
    std::int32_t code = 0;  // coded

    // "Failed to request service, ...", the text, "Custom model returns failure " and the text, ...
    std::string display() const;
    // 997, 985, 992, 984, or the coded error's own code.
    std::int32_t status_code() const;
};

// The credentials and endpoint of the model under test.
struct ConnectionRecord {
    std::string api_key;
    std::string base_url;
    std::optional<std::string> region;
    std::optional<std::string> secret_key;
    std::optional<std::string> session_token;
    std::optional<std::uint64_t> number;
    std::shared_ptr<http::CurlClient> client;  // null: the process-wide proxied client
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

// The entry of a provider: its paths and the operations the connection test uses.
struct ProviderEntry {
    std::string_view name;
    std::string_view models_path;
    std::string_view chat_path;
    enum class Headers { openai, anthropic, aws_signed } headers = Headers::openai;
    enum class ModelList { openai, anthropic, openrouter, gemini, aws } model_list = ModelList::openai;
};
// The entry of the name; an unknown name gets the entry of "custom".
const ProviderEntry& provider_entry(std::string_view name);

// The base URL without its trailing "/" followed by the path; for "aws" the region's
// model-management endpoint instead of the base URL.
std::string models_url(const ProviderEntry& entry, std::string_view base_url, const std::optional<std::string>& region);
// The request headers with the credentials; fails for a credential that is no valid header value and
// for request signing, which is not available.
std::expected<http::HeaderMap, std::string> provider_headers(const ProviderEntry& entry, std::string_view api_key);
// The model identifiers of a list reply, in the provider's order; empty for a text that does not parse.
std::vector<std::string> parse_model_list(const ProviderEntry& entry, std::string_view body);

boost::asio::awaitable<std::expected<std::string, LlmClientError>> test_connection(const ConnectionRecord& record,
                                                                                  std::string provider,
                                                                                  std::string model_name,
                                                                                  MetricsReporter& metrics);

}  // namespace corvo::llm_client

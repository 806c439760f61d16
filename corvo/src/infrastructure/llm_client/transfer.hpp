#pragma once
// Waiting on a provider's reply within the call's time-out and its caller's cancellation; shared
// by the HTTP and the Bedrock roads of chat.

#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/llm_client/llm_client.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace corvo::llm_client::detail {

template <class T>
struct Waited {
    enum class Outcome { done, timed_out, cancelled } outcome = Outcome::done;
    std::optional<std::expected<T, http::CurlFailure>> value;  // when done
};

boost::asio::awaitable<Waited<http::ResponseHead>> head_within(http::CurlExchange& exchange,
                                                               std::chrono::milliseconds limit,
                                                               const std::optional<base::CancellationToken>& token);
// The next bytes of the body (empty at its end).
boost::asio::awaitable<Waited<std::string>> read_within(http::CurlExchange& exchange, std::chrono::milliseconds limit,
                                                        const std::optional<base::CancellationToken>& token);

// The key deciphered; a text that does not decipher counts as empty.
std::string decrypt_or_empty(const LLMClient& client, const std::string& token);

std::shared_ptr<http::CurlClient> http_client_of(const LLMClient& client);

// Calls the callback, if any, with a copy of the record.
void report(const MetricsCallback& callback, const telemetry::LLMClientMetricsParams& record);

}  // namespace corvo::llm_client::detail

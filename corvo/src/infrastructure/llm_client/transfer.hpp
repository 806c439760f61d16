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

// The limits of one provider call: the longest wait for the response head or the next bytes, and
// the time by which the whole call must have ended.
struct CallClock {
    std::chrono::milliseconds idle;
    std::chrono::milliseconds total;
    std::chrono::steady_clock::time_point deadline;
    // Starts the call's clock now.
    static CallClock start(const ProviderCallTimeouts& timeouts);
};

template <class T>
struct Waited {
    enum class Outcome { done, timed_out, cancelled } outcome = Outcome::done;
    bool past_deadline = false;  // when timed out: the whole call's limit ran out, not the idle one
    bool past_limit = false;     // when timed out: the reader's own limit came first
    std::optional<std::expected<T, http::CurlFailure>> value;  // when done
};

boost::asio::awaitable<Waited<http::ResponseHead>> head_within(http::CurlExchange& exchange, CallClock clock,
                                                               std::optional<base::CancellationToken> token);
// The next bytes of the body (empty at its end); with `limit`, the reader's own limit too.
boost::asio::awaitable<Waited<std::string>> read_within(
    http::CurlExchange& exchange, CallClock clock, std::optional<base::CancellationToken> token,
    std::optional<std::chrono::steady_clock::time_point> limit = std::nullopt);

// "the call took longer than <total> ms"
std::string past_deadline_text(CallClock clock);

// The key deciphered; a text that does not decipher counts as empty.
std::string decrypt_or_empty(const LLMClient& client, const std::string& token);

std::shared_ptr<http::CurlClient> http_client_of(const LLMClient& client);

// Calls the callback, if any, with a copy of the record.
void report(const MetricsCallback& callback, const telemetry::LLMClientMetricsParams& record);

}  // namespace corvo::llm_client::detail

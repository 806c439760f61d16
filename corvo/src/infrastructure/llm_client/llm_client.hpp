#pragma once
// The model client's chat: one configured client (`LLMClient`) and one request give a stream of
// chunks. Provider "aws" goes to Bedrock's ConverseStream; every other provider goes over HTTP as
// its provider-table entry shapes the request, and the reply is read as server-sent events.
// Every call fills one metrics record for the caller's callback. Provider calls have a connect
// time-out, a time-out between two reads of the reply and one on the whole call (settings), and
// bounds on what a reply may make them hold (an event, an error body); the caller's cancellation
// token ends the stream and closes its connection, as does dropping the stream.

#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/header_map.hpp"
#include "infrastructure/llm_client/bedrock_endpoints.hpp"
#include "infrastructure/llm_client/llm_client_error.hpp"
#include "infrastructure/llm_client/records.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::llm_client {

struct ProviderCallTimeouts {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds between_reads{60'000};  // also until the response head
    std::chrono::milliseconds total{600'000};         // from sending until the end of the reply
    // CORVO_MODEL_CLIENT_CONNECT_TIMEOUT_MS, CORVO_MODEL_CLIENT_IDLE_TIMEOUT_MS and
    // CORVO_MODEL_CLIENT_TOTAL_TIMEOUT_MS, else the defaults.
    static ProviderCallTimeouts from_settings();
};

struct LLMClient {
    std::string ak;  // enciphered API key or AWS access key id
    std::string base_url;
    std::optional<std::string> region;
    std::optional<std::string> sk;  // enciphered AWS secret access key
    std::optional<std::string> session_token;
    std::uint64_t auth_type = 0;
    std::shared_ptr<http::CurlClient> http;  // null: the process-wide proxied client
    ProviderCallTimeouts timeouts = ProviderCallTimeouts::from_settings();
    BedrockEndpoints bedrock = BedrockEndpoints::from_settings();
    // Deciphers ak and sk; the model client's string cipher by default.
    std::function<std::expected<std::string, std::string>(std::string_view)> decrypt;
};

using MetricsCallback = std::function<void(telemetry::LLMClientMetricsParams)>;
using ChunkItem = std::expected<LLMClientResponse, LLMClientError>;

// What a read with a time limit gives: the item `next` would give, or `timed_out` when the limit
// passed first (the stream has then ended).
struct TimedChunk {
    bool timed_out = false;
    std::optional<ChunkItem> item;
};

// An owned stream of chunks and errors.
class ChunkStream {
public:
    virtual ~ChunkStream() = default;
    // The next item, or nothing once the stream has ended.
    virtual boost::asio::awaitable<std::optional<ChunkItem>> next() = 0;

    // Whether the stream times its own reads (`stop_on`, `next_before`), so that its reader needs
    // no timer or race of its own per read.
    virtual bool times_reads() const { return false; }
    // From now on a read ends at once when `token` fires, and the stream with it (no more items).
    virtual void stop_on(base::CancellationToken token);
    // The next item, unless `deadline` passes first. A stream that does not time its reads
    // waits for the item whatever the deadline.
    virtual boost::asio::awaitable<TimedChunk> next_before(std::chrono::steady_clock::time_point deadline);
};

boost::asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LLMClientError>> chat(
    LLMClient client, LLMClientRequest request, MetricsCallback metrics,
    std::optional<base::CancellationToken> token = std::nullopt);

// A request whose body and headers the caller has built (the framework's own chat models, which
// keep their own wire records); it takes the same road as `chat`. `provider` names the table
// entry whose parse-event operation reads a streamed reply; `ak` of the client is the key masked
// in error texts (deciphered as for `chat`).
struct PreparedRequest {
    std::string provider;
    std::string url;
    http::HeaderMap headers;  // "content-type: application/json" is added when missing
    std::string body;
};

// Sends the request and reads its reply as the provider's event stream; a status outside 2xx
// fails as `chat` does.
boost::asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LLMClientError>> chat_prepared(
    LLMClient client, PreparedRequest request, MetricsCallback metrics,
    std::optional<base::CancellationToken> token = std::nullopt);

// A non-streamed reply: its status and its whole body (the keys masked when the status is not 2xx).
struct WholeReply {
    int status = 0;
    std::string body;
};
// Sends the request and reads the whole reply, whatever its status, within the call's time-outs
// and the JSON body limit. A failure to send or to read is code 997 with the failure's text.
boost::asio::awaitable<std::expected<WholeReply, LLMClientError>> send_prepared(
    LLMClient client, PreparedRequest request, std::optional<base::CancellationToken> token = std::nullopt);

// The text of an error reply: "HTTP status <status>", then ": " and the server's own message when
// there is one: the `error.message` of a JSON body, the title of an HTML page, else the body's text
// ("unknow error" when the body could not be read).
std::string error_reply_text(int status, const std::optional<std::string>& body);

}  // namespace corvo::llm_client

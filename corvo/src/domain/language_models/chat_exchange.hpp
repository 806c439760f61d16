#pragma once
// How the framework's chat clients reach their providers: over the model client's road (its HTTP
// client, time-outs and provider event parsers), with the clients' own request bodies and headers;
// the model client's errors as framework errors; and the observed chat, which runs a streamed reply
// and reports its text to a stream observer.

#include "domain/language_models/chat_stream.hpp"
#include "framework/llm/llm.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/llm_client/llm_client.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace corvo::language_models {

// The model client configured for one framework client: the plain API key, the HTTP client (null:
// the process-wide proxied one) and the call's time-outs.
llm_client::LLMClient model_client_of(std::string api_key, std::shared_ptr<http::CurlClient> http,
                                      llm_client::ProviderCallTimeouts timeouts);

// A cancelled token: RequestCancelled; a failure to send or read (code 997): RequestError with its
// text; any other: OtherError with the error's display text.
LLMError framework_error_of(const llm_client::LLMClientError& error,
                            const std::optional<base::CancellationToken>& cancellation);

// The non-streamed call: status and whole body.
boost::asio::awaitable<llm::LLMResult<llm_client::WholeReply>> send_whole_chat(
    llm_client::LLMClient client, llm_client::PreparedRequest request,
    std::optional<base::CancellationToken> cancellation);

// The streamed call: a status outside 2xx fails at the start; the reply's chunks as framework events.
boost::asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> open_chat_stream(
    llm_client::LLMClient client, llm_client::PreparedRequest request, ChatStreamFlavour flavour,
    std::optional<base::CancellationToken> cancellation);

// How an observed chat hands text to its observer.
struct ObservedChatStyle {
    // The name of each tool call as it grows is delivered too.
    bool deliver_tool_names = false;
    // Reading ends at the Finish event; otherwise it goes on to the end of the stream.
    bool stop_at_finish = true;
};

// Reads the stream to its end (or its Finish event), delivering the whole text so far at each Text
// event. The reply keeps the whole text and every tool call, placed by index, and the last usage
// seen; an error item ends the call with that error.
boost::asio::awaitable<llm::LLMResult<llm::GenerateResult>> observe_chat_stream(
    llm::ReplyStream& stream, llm::SharedStreamObserver& observer, ObservedChatStyle style);

}  // namespace corvo::language_models

#pragma once
// One HTTP exchange of the framework's chat clients: the POST with its headers checked, bounded by
// the connect and idle time-outs and ended by the call's cancellation token; and the observed chat,
// which runs a streamed reply and reports its text to a stream observer.

#include "framework/llm/llm.hpp"
#include "infrastructure/http/transport.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::language_models {

namespace llm = framework::llm;
using framework::core::LLMError;

// Settings of every call of a client.
struct ChatLimits {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    // Until the response head, and between two pieces of the body.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(180)};
};

struct ChatRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Why a read of the body ended without bytes.
struct BodyFault {
    bool cancelled = false;
    std::string text;
};

// The body of an answer, each read bounded by the idle time-out and the token.
class LimitedBody {
public:
    LimitedBody(std::unique_ptr<http::ResponseBody> body, std::chrono::milliseconds idle_timeout,
                std::optional<base::CancellationToken> cancellation);
    // The next bytes; empty at the end of the body.
    boost::asio::awaitable<std::expected<std::string, BodyFault>> read();
    // The rest of the body.
    boost::asio::awaitable<std::expected<std::string, BodyFault>> read_all();

private:
    std::unique_ptr<http::ResponseBody> body_;
    std::chrono::milliseconds idle_timeout_;
    std::optional<base::CancellationToken> cancellation_;
};

struct ChatResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::unique_ptr<LimitedBody> body;
};

// Sends the request once. A header value that is no valid header value, a failed connection, a
// response head that does not come within the idle time-out: RequestError with the text of the
// failure (nothing is sent in the first case). A cancelled token: RequestCancelled.
boost::asio::awaitable<llm::LLMResult<ChatResponse>> send_chat_request(
    http::StreamTransport& transport, ChatRequest request, ChatLimits limits,
    std::optional<base::CancellationToken> cancellation);

// A body fault as the error of a non-streamed call.
LLMError request_error_of(const BodyFault& fault);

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

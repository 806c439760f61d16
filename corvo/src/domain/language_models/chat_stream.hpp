#pragma once
// The event stream of a streamed chat completion: the response body cut into server-sent events,
// each event's data read as one JSON value, the text and tool calls the model delivers in pieces
// accumulated, and framework stream events handed out: the whole text so far, each tool call as far
// as it has arrived (its arguments repaired into valid JSON), and the finish of the turn. A provider
// error in the body, a broken or stalled read and a cancelled call end the stream with one error.

#include "domain/language_models/chat_exchange.hpp"
#include "framework/llm/llm.hpp"
#include "infrastructure/http/sse.hpp"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvo::language_models {

// An "error" member makes the value a provider error: "API error (<code>): <message>", the code
// 0 and the message "Unknown API error" when they are missing or of another type.
std::optional<LLMError> parse_api_error(const boost::json::value& value);

// What differs between the clients' streams.
struct ChatStreamFlavour {
    // "[DONE]" drops the events that arrived with it (OpenRouter); otherwise it is skipped.
    bool done_drops_rest = false;
    // DeepSeek: the client shows reasoning, and the model is the reasoning model. With both, each
    // reasoning piece is a Text event "Reasoning: <piece>" whose `reasoning` holds the piece.
    bool show_reasoning = false;
    bool reasoning_model = false;
    // The arguments of growing tool calls are logged at trace level (OpenRouter).
    bool trace_tool_arguments = false;
};

// Reads events from `bytes` as they are fed; the body reader and the fuzz target share it.
class ChatEventDecoder {
public:
    explicit ChatEventDecoder(ChatStreamFlavour flavour) : flavour_(flavour) {}

    // The events (and at most one error, after which nothing more comes) decoded from these bytes.
    // A line cut by the end of the bytes waits for the next ones.
    void feed(std::string_view bytes, std::deque<llm::LLMStreamItem>& out);
    // The body has ended: what is held back is read as complete.
    void finish(std::deque<llm::LLMStreamItem>& out);
    bool ended() const { return ended_; }

private:
    struct ToolCallAccumulator {
        std::string arguments;
        std::optional<std::string> id;
        std::optional<std::string> name;
    };

    void probe_whole_body(std::string_view bytes, bool at_end, std::deque<llm::LLMStreamItem>& out);
    void drain_events(std::deque<llm::LLMStreamItem>& out);
    void process_value(const boost::json::value& value, std::deque<llm::LLMStreamItem>& out);
    void process_tool_call(const boost::json::value& element, const std::optional<llm::LLMUsage>& usage,
                           std::deque<llm::LLMStreamItem>& out);

    ChatStreamFlavour flavour_;
    http::SseParser events_;
    http::SseEvent event_;  // the last event read, its buffers reused by the next
    // A body that is one JSON value (an error object instead of events) is read beside the events
    // until it is found not to be one.
    std::unique_ptr<boost::json::stream_parser> whole_body_ = std::make_unique<boost::json::stream_parser>();
    llm::ReplyText accumulated_text_;
    std::unordered_map<std::uint64_t, ToolCallAccumulator> tool_calls_;
    bool ended_ = false;
};

class ChatEventStream final : public llm::ReplyStream {
public:
    ChatEventStream(std::unique_ptr<LimitedBody> body, ChatStreamFlavour flavour);
    boost::asio::awaitable<std::optional<llm::LLMStreamItem>> next() override;

private:
    std::unique_ptr<LimitedBody> body_;
    ChatEventDecoder decoder_;
    std::deque<llm::LLMStreamItem> ready_;
    bool body_done_ = false;
};

}  // namespace corvo::language_models

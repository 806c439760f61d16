#pragma once
// The events of the model gateway's reply stream, decoded one server-sent event at a time. The
// events that the model service and its callers read are decoded into records; every other known
// event keeps its decoded JSON document; an unknown name, or a document that does not decode,
// keeps the raw data text.

#include "corvo/base/json_codec.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/http_error.hpp"
#include "infrastructure/http/sse.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::adapter {

struct OutputEventFunctionCall {
    std::string name;
    std::string arguments;
};
CORVO_JSON_RECORD(OutputEventFunctionCall, (), (name, arguments))

struct OutputEventToolCall {
    std::uint64_t index = 0;
    std::string id;
    std::string type;
    OutputEventFunctionCall function_call;
};
CORVO_JSON_RECORD(OutputEventToolCall, (), (index, id, type, function_call))

struct OutputEvent {
    std::string response;
    std::optional<std::string> reasoning_content;
    std::optional<std::vector<OutputEventToolCall>> tool_calls;
};
CORVO_JSON_RECORD(OutputEvent, (), (response, reasoning_content, tool_calls))

struct TokenUsageEvent {
    std::string name;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint32_t> reasoning_tokens;
    std::optional<std::uint32_t> cache_creation_input_tokens;
    std::optional<std::uint32_t> cache_read_input_tokens;
    std::optional<std::uint32_t> prompt_tokens_total;
    std::optional<std::uint32_t> completion_tokens_total;
};
CORVO_JSON_RECORD(TokenUsageEvent, (),
                  (name, prompt_tokens, completion_tokens, total_tokens, reasoning_tokens,
                   cache_creation_input_tokens, cache_read_input_tokens, prompt_tokens_total,
                   completion_tokens_total))

struct ModelCallChainItem {
    std::string provider_model_name;
    std::string error;
    std::string error_stage;
    std::uint64_t timestamp = 0;
};
CORVO_JSON_RECORD(ModelCallChainItem, (), (provider_model_name, error, error_stage, timestamp))

struct ErrorEvent {
    std::string message;
    std::int32_t code = 0;
    std::optional<std::string> extra;
    std::optional<std::vector<ModelCallChainItem>> model_call_chain;
};
CORVO_JSON_RECORD(ErrorEvent, (), (message, code, extra, model_call_chain))

struct DoneEvent {
    std::string finish_reason;
};
CORVO_JSON_RECORD(DoneEvent, (), (finish_reason))

struct TurnCompletionEvent {
    std::string agent_type;
    std::string agent_run_id;
    std::optional<std::vector<std::string>> parent_agent_run_id;
    bool task_completion = false;
};
CORVO_JSON_RECORD(TurnCompletionEvent, (), (agent_type, agent_run_id, parent_agent_run_id, task_completion))

// "timing_cost": the data text as received, decoded by its consumer.
struct TimingCostOriginEvent {
    std::string data;
};

// "compact_token_usage": the same record as "token_usage".
struct CompactTokenUsageEvent {
    TokenUsageEvent usage;
};

// Another known event, with its decoded document.
struct OtherEvent {
    std::string name;
    boost::json::value data;
};

// An unknown name, or a known event whose data did not decode.
struct UnknownEvent {
    std::string data;
};

using LLMStreamEvent = std::variant<OutputEvent, TokenUsageEvent, CompactTokenUsageEvent, ErrorEvent, DoneEvent,
                                    TurnCompletionEvent, TimingCostOriginEvent, OtherEvent, UnknownEvent>;

// Always one event; failures to decode are logged and give UnknownEvent. Content-security and
// length stops of "output", "thought" and "done" become ErrorEvents.
LLMStreamEvent decode_llm_stream_event(http::SseEvent event);

// An item of a model reply stream: an event, or the failure of the transport.
using LLMStreamItem = std::expected<LLMStreamEvent, http::HTTPRequestError>;

// A stream of model events, read by one task at a time.
class LLMEventSource {
public:
    virtual ~LLMEventSource() = default;
    // The next item, or nothing once the stream has ended.
    virtual boost::asio::awaitable<std::optional<LLMStreamItem>> next() = 0;
};
using LLMEventStream = std::unique_ptr<LLMEventSource>;

// The gateway's server-sent events, decoded as they are read; transport failures pass unchanged.
class ModelEventStream final : public LLMEventSource {
public:
    explicit ModelEventStream(http::SseEventStream inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<std::optional<LLMStreamItem>> next() override;

private:
    http::SseEventStream inner_;
};

}  // namespace corvo::adapter

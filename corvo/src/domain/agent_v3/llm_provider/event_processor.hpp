#pragma once
// Turns the raw events of one model answer into the framework's stream events: the running text
// and reasoning, tool calls assembled delta by delta with their ids and repaired arguments, queue
// and usage notices, the answer's metrics, and the errors that end an answer.

#include "domain/agent_v3/llm_provider/text_mode_step.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "framework/llm/llm.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::llm_provider {

using framework::core::LLMError;
using framework::llm::LLMStreamEvent;

struct ProcessorFlags {
    bool native = false;
    bool placeholder_tool_sent = false;
    bool tool_choice_check = false;
    bool ignore_queue_events = false;
    bool use_original_tool_call_id = false;
};

// One tool call as its deltas have assembled it.
struct AccumulatedToolCall {
    std::string id;
    std::string type;
    std::string name;
    std::string arguments;
    std::optional<std::string> generated_id;
    std::string raw_text;  // text mode: the reply as written so far
};

// "call_" and 24 random letters and digits.
std::string generate_tool_call_id();

// The framework's tool call of an entry: arguments parsed, else repaired and parsed, else {};
// a "custom" call's arguments are {"input": text}.
framework::ToolCall to_tool_call(const AccumulatedToolCall& entry, std::uint64_t index, bool use_original_id);

using EventBatch = std::vector<LLMStreamEvent>;

class EventProcessor {
public:
    using Clock = std::chrono::steady_clock;

    EventProcessor(ProcessorFlags flags, std::shared_ptr<TextModeStep> text_mode,
                   std::function<Clock::time_point()> now = {});

    // The events one raw event gives, or the error that ends the answer.
    boost::asio::awaitable<std::expected<EventBatch, LLMError>> process(adapter::LLMStreamEvent event);
    // Whether processing the event may wait: only text mode's step does (on a text piece or the
    // done event); every other event is processed at once.
    bool may_wait(const adapter::LLMStreamEvent& event) const;
    // What `process` gives for a piece of the answer in native mode, made at once: nothing for
    // any other event, which `process` takes.
    std::optional<EventBatch> output_at_once(const adapter::LLMStreamEvent& event);

    const std::map<std::uint64_t, AccumulatedToolCall>& tool_calls() const { return calls_; }

private:
    void observe_metrics(const adapter::LLMStreamEvent& event);
    boost::asio::awaitable<std::expected<EventBatch, LLMError>> text_mode(std::string piece);
    boost::asio::awaitable<std::expected<EventBatch, LLMError>> done();
    EventBatch native_output(const adapter::OutputEvent& event);
    void apply_text_mode(const TextModeCall& step, EventBatch& batch);
    LLMStreamEvent content() const;
    LLMStreamEvent tool_call_event(std::uint64_t index);
    std::optional<std::string> reasoning() const;

    ProcessorFlags flags_;
    std::shared_ptr<TextModeStep> text_mode_;
    std::function<Clock::time_point()> now_;
    framework::llm::ReplyText text_;
    std::string reasoning_;
    bool reasoning_seen_ = false;
    std::map<std::uint64_t, AccumulatedToolCall> calls_;
    std::optional<framework::llm::LLMUsage> usage_;

    bool first_output_seen_ = false;
    bool first_content_seen_ = false;
    bool empty_before_first_token_ = false;
    bool waited_in_queue_ = false;
    std::optional<Clock::time_point> first_content_at_;
    std::optional<Clock::time_point> first_empty_at_;
    std::optional<Clock::time_point> queue_begin_at_;
    std::optional<Clock::time_point> queue_end_at_;
    std::uint64_t final_output_ms_ = 0;
    std::uint64_t done_ms_ = 0;
};

}  // namespace corvo::agent_v3::llm_provider

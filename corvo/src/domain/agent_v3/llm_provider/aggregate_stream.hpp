#pragma once
// The stream the v3 model client returns: it reads one raw model event at a time, has the event
// processor turn it into framework stream events, and hands those out in order before reading the
// next. No raw event within the time-out (first event, or between two) ends it with the stream
// time-out error (993 "stream timeout"); a fired cancellation token ends it without an error. Raw
// events that end before the reply's done event end it with 992 "model not respond with done event".

#include "domain/agent_v3/llm_provider/event_processor.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "framework/llm/llm.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/stream_watch.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

namespace corvo::agent_v3::llm_provider {

class AggregateStream final : public framework::llm::ReplyStream {
public:
    // The time-out runs from now.
    AggregateStream(std::unique_ptr<EventProcessor> processor, adapter::LLMEventStream raw,
                    std::optional<std::chrono::seconds> timeout, std::optional<base::CancellationToken> token);

    boost::asio::awaitable<std::optional<framework::llm::LLMStreamItem>> next() override;

private:
    void arm();
    void finish();

    std::unique_ptr<EventProcessor> processor_;
    adapter::LLMEventStream raw_;
    std::optional<std::chrono::seconds> timeout_;
    std::optional<base::CancellationToken> token_;
    bool timed_reads_ = false;  // the raw stream times its reads and ends at the token itself
    base::StreamWatch watch_;   // else each raw read against the time-out and the token
    std::chrono::steady_clock::time_point deadline_{};
    std::deque<LLMStreamEvent> queue_;
    bool finished_ = false;
    bool whole_ = false;  // the reply's Finish came
};

}  // namespace corvo::agent_v3::llm_provider

#pragma once
// The gateway's reply stream as model events: the decoder of one server-sent event, and the stream
// that decodes each as it is read.

#include "domain/records/adapter/llm_stream_event.hpp"
#include "infrastructure/http/event_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace corvo::adapter {

// Always one event; a failure to decode is logged and gives UnknownEvent with the data.
// Content-security and length stops of "output", "thought" and "done" become ErrorEvents.
LLMStreamEvent decode_llm_stream_event(http::SseEvent event);

// The gateway's server-sent events, decoded as they are read; transport failures pass unchanged.
class ModelEventStream final : public LLMEventSource {
public:
    explicit ModelEventStream(http::SseEventStream inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<std::optional<LLMStreamItem>> next() override;

private:
    http::SseEventStream inner_;
};

}  // namespace corvo::adapter

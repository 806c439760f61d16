#pragma once
// The gateway's reply stream as model events.

#include "domain/records/adapter/llm_stream_event.hpp"
#include "infrastructure/http/event_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace corvo::adapter {

// The gateway's server-sent events, decoded as they are read; transport failures pass unchanged.
class ModelEventStream final : public LLMEventSource {
public:
    explicit ModelEventStream(http::SseEventStream inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<std::optional<LLMStreamItem>> next() override;

private:
    http::SseEventStream inner_;
};

}  // namespace corvo::adapter

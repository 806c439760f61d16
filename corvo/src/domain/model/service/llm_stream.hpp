#pragma once
// The monitored model stream: the gateway's reply stream handed to the caller unchanged, with its
// monitoring on the side: the time to the first output, and one summary of the call with its
// outcome, error code, token usage and duration per final item (or one "server_aborted" at the end,
// or one "client_aborted" when the caller drops the stream before any).

#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/raw_chat_function.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvo::model {

// The error-report settings of the dynamic configuration ("errorLogReport").
struct ErrorLogReportSettings {
    bool enable = false;
    std::uint64_t limit = 10;
};

// What the model call step hands to the stream besides the inner stream.
struct LLMStreamCall {
    std::string domain;      // reported with both events
    std::string from;        // the purpose's lower-case text
    std::string model_name;  // as sent
    std::optional<std::string> chat_session_id;
    bool native_function_call = false;  // tools were offered
    telemetry::DrelmEventContext event_context;
    std::chrono::steady_clock::time_point call_started{};  // before the adapter call
    ErrorLogReportSettings error_report;
    RawChatFunction function = RawChatFunction::unknown;
    std::string base_url;
    std::optional<std::uint64_t> span_key;  // the span whose timing records the stream owns
};

class LLMStream final : public adapter::LLMEventSource {
public:
    // Durations are measured from now.
    LLMStream(adapter::LLMEventStream inner, LLMStreamCall call);
    ~LLMStream() override;
    LLMStream(const LLMStream&) = delete;
    LLMStream& operator=(const LLMStream&) = delete;

    boost::asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override;
    bool times_reads() const override { return inner_->times_reads(); }
    void stop_on(base::CancellationToken token) override { inner_->stop_on(std::move(token)); }
    boost::asio::awaitable<adapter::TimedStreamItem> next_before(std::chrono::steady_clock::time_point deadline) override;

    const LLMStreamCall& call() const { return call_; }

private:
    // What a read gave, observed: a stream that ended (a read past its limit included) reports its end.
    void took(const std::optional<adapter::LLMStreamItem>& item);
    void observe(const adapter::LLMStreamItem& item);

    adapter::LLMEventStream inner_;
    LLMStreamCall call_;
    telemetry::LLMStreamReporter reporter_;
    bool finished_ = false;
};

}  // namespace corvo::model

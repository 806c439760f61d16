#pragma once
// The cloud agent calls of the agent server: resuming a task and committing tool results answer
// with the server's event stream, decoded one event at a time; an interrupt is sent and its answer
// dropped. The tunnel id of the user's relay travels as "X-Tunnel-ID", never in the body; a DSL
// agent's calls carry "x-ide-dsl: 1". Also the decoding of a DSL agent's log stream.

#include "domain/adapter/agent_server_bodies.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/plan/extra_context.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/http/endpoint.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/stream_bodies.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvo::adapter {

inline constexpr std::string_view resume_agent_task_path = "api/agent/v3/resume_agent_task";
inline constexpr std::string_view commit_toolcall_result_path = "api/agent/v3/commit_toolcall_result";
inline constexpr std::string_view generate_summary_path = "api/agent/v3/generate_summary";

// The body of "api/agent/v3/resume_agent_task": every member written, absent ones as null.
using ResumeAgentTaskRequest = http::ResumeAgentTaskRequest;

struct InterruptRequest {
    std::string task_id;
};
CORVO_JSON_RECORD(InterruptRequest, (), (task_id))

inline constexpr http::Endpoint<InterruptRequest, boost::json::value> interrupt_endpoint{"interrupt", "POST",
                                                                                        "api/agent/v3/interrupt"};

// Opens the stream of `path` with `body`: the caller's client is copied (with the DSL header when
// `dsl` is set), a tunnel id that can be a header value becomes "X-Tunnel-ID" (any other is left
// out), and each server-sent event is decoded as it is read. Never fails itself: every failure
// arrives as an item of the stream.
template <class Body>
LLMEventStream open_agent_stream(const http::HTTPClient& client, std::string_view path, Body body,
                                 const std::optional<std::string>& tunnel_id,
                                 std::optional<base::CancellationToken> token, bool dsl);

LLMEventStream resume_agent_task(const http::HTTPClient& client, ResumeAgentTaskRequest request,
                                 std::optional<std::string> tunnel_id, std::optional<base::CancellationToken> token,
                                 bool dsl);
LLMEventStream commit_toolcall_result(const http::HTTPClient& client, CommitToolcallResultRequest request,
                                      std::optional<std::string> tunnel_id,
                                      std::optional<base::CancellationToken> token, bool dsl);

LLMEventStream generate_summary(const http::HTTPClient& client, http::SummarizeRequest request,
                                std::optional<std::string> tunnel_id, std::optional<base::CancellationToken> token,
                                bool dsl);

// Sends the interrupt of `task_id` and waits for the answer, which is dropped; a failure is logged
// as a warning and goes no further.
boost::asio::awaitable<void> interrupt(http::HTTPClient client, std::string task_id, bool dsl);

// ---- the log stream of DSL agents ----

struct LogEvent {
    std::string agent_name;
    std::uint64_t timestamp_ms = 0;
    std::string level;
    std::string message;
    std::string source;
};
CORVO_JSON_RECORD(LogEvent, (), (agent_name, timestamp_ms, level, message, source))

struct DslLogLine {
    LogEvent log;
};
// An event that is not a readable "log" event, with its name and data as received.
struct DslUnknownEvent {
    std::string event;
    std::string data;
};
using DslLogItem = std::variant<DslLogLine, DslUnknownEvent>;

// One event of the log stream; a malformed "log" event and any other name are logged as warnings.
DslLogItem decode_dsl_log_event(http::SseEvent event);

class DslLogStream {
public:
    explicit DslLogStream(http::SseEventStream inner) : inner_(std::move(inner)) {}
    // The next item (a transport failure unchanged), or nothing once the stream has ended.
    boost::asio::awaitable<std::optional<std::expected<DslLogItem, http::HTTPRequestError>>> next();

private:
    http::SseEventStream inner_;
};

}  // namespace corvo::adapter

CORVO_JSON_RECORD_EXTERN(corvo::adapter::InterruptRequest);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::LogEvent);

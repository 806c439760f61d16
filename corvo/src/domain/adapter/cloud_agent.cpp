/*
 * Sends the streaming requests of an agent task and turns the server's events into items the
 * caller pulls one by one. The three stream calls differ only in path and body type; they share
 * open_agent_stream, which settles the headers and wraps the raw events in a ModelEventStream. An
 * interrupt travels as a separate plain request, linked to the running task by the task id alone.
 * DslLogStream takes one raw event at a time from its inner stream and passes it to
 * decode_dsl_log_event, keeping no other state between items.
 */
#include "domain/adapter/cloud_agent.hpp"

#include "domain/adapter/model_event_stream.hpp"
#include "domain/records/plan/agent_server_switches.hpp"
#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/endpoint.hpp"

#include "corvo/base/log.hpp"

#include <memory>

namespace corvo::adapter {

// This is a plain function, not a coroutine: the client and the tunnel id are copied into local
// objects before it returns, so the caller's references need not live as long as the stream.
template <class Body>
LLMEventStream open_agent_stream(const http::HTTPClient& client, std::string_view path, Body body,
                                 const std::optional<std::string>& tunnel_id,
                                 std::optional<base::CancellationToken> token, bool dsl) {
    http::HTTPClient options = plan::with_dsl_header(client, dsl);
    http::HeaderMap headers;
    // A missing tunnel id and an unusable one look the same from outside: the request goes out
    // without the header, and nothing is logged here.
    if (tunnel_id && http::is_valid_header_value(*tunnel_id)) headers.insert("X-Tunnel-ID", *tunnel_id);
    http::StreamRequestOptions request_options;
    request_options.headers = std::move(headers);
    // From here on there is a token to hand over. With none given, a newly made one takes its
    // place; the caller holds no copy of it and so cannot cancel the stream through it.
    if (!token) token.emplace();
    auto events = http::fetch_stream_v2(options, std::string(path), std::move(body), std::move(request_options),
                                        std::move(token));
    return std::make_unique<ModelEventStream>(std::move(events));
}

// The template's body lives in this source, so other sources can link only against the body types
// instantiated here. A new body type needs its own line, or its callers fail to link.
template LLMEventStream open_agent_stream<ResumeAgentTaskRequest>(const http::HTTPClient&, std::string_view,
                                                                  ResumeAgentTaskRequest,
                                                                  const std::optional<std::string>&,
                                                                  std::optional<base::CancellationToken>, bool);
template LLMEventStream open_agent_stream<http::SummarizeRequest>(const http::HTTPClient&, std::string_view,
                                                                  http::SummarizeRequest,
                                                                  const std::optional<std::string>&,
                                                                  std::optional<base::CancellationToken>, bool);
template LLMEventStream open_agent_stream<CommitToolcallResultRequest>(const http::HTTPClient&, std::string_view,
                                                                       CommitToolcallResultRequest,
                                                                       const std::optional<std::string>&,
                                                                       std::optional<base::CancellationToken>, bool);

LLMEventStream resume_agent_task(const http::HTTPClient& client, ResumeAgentTaskRequest request,
                                 std::optional<std::string> tunnel_id, std::optional<base::CancellationToken> token,
                                 bool dsl) {
    return open_agent_stream(client, resume_agent_task_path, std::move(request), tunnel_id, std::move(token), dsl);
}

LLMEventStream commit_toolcall_result(const http::HTTPClient& client, CommitToolcallResultRequest request,
                                      std::optional<std::string> tunnel_id,
                                      std::optional<base::CancellationToken> token, bool dsl) {
    return open_agent_stream(client, commit_toolcall_result_path, std::move(request), tunnel_id, std::move(token),
                             dsl);
}

LLMEventStream generate_summary(const http::HTTPClient& client, http::SummarizeRequest request,
                                std::optional<std::string> tunnel_id, std::optional<base::CancellationToken> token,
                                bool dsl) {
    return open_agent_stream(client, generate_summary_path, std::move(request), tunnel_id, std::move(token), dsl);
}

// The client and the task id are taken by value because the coroutine frame must own them across
// the wait. Nothing is sent until the awaitable is awaited or spawned.
boost::asio::awaitable<void> interrupt(http::HTTPClient client, std::string task_id, bool dsl) {
    http::HTTPClient options = plan::with_dsl_header(client, dsl);
    InterruptRequest request{std::move(task_id)};
    auto reply = co_await interrupt_endpoint(std::move(options), std::move(request));
    if (!reply) CORVO_LOG_WARN("Failed to perform interrupt request: {}", http::display_text(reply.error()));
}

// A "log" event whose data does not parse falls through to the last return, still holding its
// text, since only the parsed copy is ever moved out before that. Data of "{" under the name "log"
// therefore comes back as DslUnknownEvent{"log", "{"}, so an unknown event may well be named
// "log".
DslLogItem decode_dsl_log_event(http::SseEvent event) {
    if (event.event == "log") {
        auto log = json::from_text<LogEvent>(event.data);
        if (log) return DslLogLine{std::move(*log)};
        CORVO_LOG_WARN("Failed to parse log event: {}", log.error().message);
    } else {
        CORVO_LOG_WARN("Unknown event: {}", event.event);
    }
    return DslUnknownEvent{std::move(event.event), std::move(event.data)};
}

// The result has three outcomes: an empty optional for the end, an error inside it for a failed
// read, and otherwise an item. An event that cannot be decoded is still an item, so it does not
// end the stream. The stream object must outlive the awaitable, which reads inner_ through it.
boost::asio::awaitable<std::optional<std::expected<DslLogItem, http::HTTPRequestError>>> DslLogStream::next() {
    auto item = co_await inner_.next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    co_return decode_dsl_log_event(std::move(**item));
}

}  // namespace corvo::adapter

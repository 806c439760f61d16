#include "domain/plan/simple_service_v2/dsl_agent_logs.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/records/plan/agent_server_switches.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/stream_bodies.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"

#include <utility>

namespace corvo::plan {

namespace asio = boost::asio;
namespace bj = boost::json;

bj::object dsl_agent_event_json(const DSLAgentServerSendEvent& event) {
    bj::object log{{"timestamp_ms", event.log.timestamp_ms},
                   {"level", event.log.level},
                   {"message", event.log.message},
                   {"source", event.log.source},
                   {"agent_name", event.log.agent_name}};
    bj::object variant;
    variant["Log"] = std::move(log);
    bj::object out;
    out["session_id"] = event.session_id;
    out["task_id"] = event.task_id;
    out["event"] = std::move(variant);
    return out;
}

void spawn_dsl_agent_log_listener(base::TaskSet& tasks, std::string task_id,
                                  const chat::SharedChatContextEntity& chat_context,
                                  const std::function<http::HTTPClient(const chat::AgentContext&)>& client,
                                  std::shared_ptr<DslAgentLogSlots> slots) {
    if (!slots || !chat_context || chat_context->agent_type() != agent_v3::AgentType::dsl_agent) return;
    CORVO_LOG_INFO("[DSLAgentHandler] Spawn async get dsl agent logs for task_id: {}", task_id);
    std::string session_id = chat_context->session_id();
    const chat::AgentContext& context = chat_context->agent_context();
    http::HTTPClient http = client ? client(context) : adapter::new_gateway_client(context);
    tasks.spawn(listen_dsl_agent_logs(std::move(task_id), std::move(session_id), std::move(http), std::move(slots)));
}

namespace {

// The stream's sending end in the slot now; the read lock is held for the copy only, so that a
// new IDE stream can take the slot while listeners read their servers.
asio::awaitable<std::optional<DslAgentLogQueue::Sender>> current_sender(std::shared_ptr<DslAgentLogSlots> slots) {
    auto slot = co_await slots->sender.read();
    co_return *slot;
}

// Forwards the stream's log lines, each to the stream open when it arrives; the failure that
// ended it, if one did.
asio::awaitable<std::optional<std::string>> forward_log_lines(adapter::DslLogStream& stream,
                                                              std::shared_ptr<DslAgentLogSlots> slots,
                                                              std::string session_id, std::string task_id) {
    for (;;) {
        auto item = co_await stream.next();
        if (!item) co_return std::nullopt;
        if (!*item) co_return http::display_text(item->error());
        auto* line = std::get_if<adapter::DslLogLine>(&**item);
        if (!line) continue;
        auto sender = co_await current_sender(slots);
        if (!sender) continue;
        DslAgentLogMessage message(DSLAgentServerSendEvent{session_id, task_id, std::move(line->log)});
        // A closed channel: the IDE's stream has ended; the line is dropped and the server read on.
        const bool sent = co_await sender->send(std::move(message));
        (void)sent;
    }
}

}  // namespace

asio::awaitable<void> listen_dsl_agent_logs(std::string task_id, std::string session_id, http::HTTPClient client,
                                            std::shared_ptr<DslAgentLogSlots> slots) {
    http::HTTPClient options = with_dsl_header(client, true);
    http::GetDSLAgentLogsRequest body;
    body.task_id = task_id;
    adapter::DslLogStream stream(http::fetch_stream_v2(options, std::string(dsl_agent_logs_path), std::move(body)));
    if (!co_await current_sender(slots)) {
        CORVO_LOG_WARN("[DSLAgentHandler] No sender found for dsl agent logs");
        co_return;
    }
    auto failure = co_await forward_log_lines(stream, slots, std::move(session_id), std::move(task_id));
    if (failure) CORVO_LOG_ERROR("[DSLAgentHandler] Async get dsl agent logs failed: {}", *failure);
}

}  // namespace corvo::plan

// The chat context entity's typed chat events: the timing events and the metadata and
// notifications a turn starts with.

#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/chat_context_entity_shared.hpp"
#include "domain/chat/model_secrets.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include <boost/json.hpp>

#include <ctime>

namespace corvo::chat {

namespace asio = boost::asio;
namespace bj = boost::json;
using chat_turn::ChatTurnStatus;

asio::awaitable<void> ChatContextEntityImpl::send_chat_event(ServerSendChatEvent event, std::string caller) {
    ChatStreamItem item = to_stream_event(event);
    co_await send_to_frontend(std::move(item), caller);
}

asio::awaitable<void> ChatContextEntityImpl::send_timing_events(bool first_token) {
    // The IDE gets the timing events once per turn: at the first output, or, for a turn that ended
    // or moved on before any output, with its done event or the next turn in the stream. A later
    // plain report still writes the SQL log of a collection begun since.
    const bool already_sent = f_.first_token_timing_sent->exchange(true);
    if (first_token) {
        if (already_sent) co_return;
        CORVO_LOG_INFO("[ChatContextEntity] send first token timing events");
    }
    auto trace_id = base::current_span_trace_id();
    if (!trace_id) co_return;
    auto record =
        telemetry::timing_record_of(telemetry::timing_events_key(*trace_id, telemetry::TimingKind::chat));
    if (!record) co_return;
    if (already_sent) {
        if (f_.sql_log_report) f_.sql_log_report();
        co_return;
    }
    ChatTimingEventsPayload payload;
    payload.model_name = record->model_name;
    payload.model_provider_name = record->model_provider_name;
    payload.model_account_name = record->model_account_name;
    payload.model_account_type = record->model_account_type;
    payload.is_server_retried = record->is_server_retried;
    payload.logid = record->logid;
    payload.server_timing_header = record->server_timing_header;
    payload.server_timing_info = record->server_timing_info;
    payload.data = json::encode(record->events);
    payload.enable_db_opt = record->enable_db_opt;
    ServerSendChatEvent timing = std::move(payload);
    co_await send_chat_event(std::move(timing), "send_timing_events");
    if (f_.sql_log_report) f_.sql_log_report();
}

asio::awaitable<void> ChatContextEntityImpl::start_initial_notification(bool is_v3_process) {
    ChatMetadataEventPayload m;
    {
        auto ctx = co_await f_.chat_turn_context->read();
        m.references = ctx->references;
        m.context_metadata = ctx->metadata;
        m.fee_usage = ctx->fee_usage;
        m.max_fee_usage = ctx->max_fee_usage;
        m.trace_id = ctx->trace_id;
        m.user_message_context = json::encode(with_masked_secrets(ctx->persist_user_message_context));
    }
    const auto type = f_.agent_provider->agent_type();
    m.message_id = f_.response_message_id;
    m.turn_id = f_.turn_id;
    m.session_id = f_.session_id;
    m.message_type = f_.message_type;
    m.message_index = f_.message_index;
    m.status = ChatTurnStatus::in_progress;
    m.chat_process_version = is_v3_process ? std::string("v3") : std::string(chat_process_version_of(type));
    m.agent_process_support = f_.agent_process_support ? AgentProcessSupport::v3 : AgentProcessSupport::v2;
    m.reply_to_message_id = f_.reply_to_message_id;
    m.search_reference_data = f_.render_context->search_reference_data;
    m.doc_references = doc_references_of(*f_.render_context);
    m.agent_type = reported_agent_type(type);
    m.agent_id = reported_agent_id(f_.agent_provider->agent_id());
    m.agent_name = f_.agent_provider->name();
    m.agent_avatar_id = f_.agent_provider->avatar_id();
    m.created_at = static_cast<std::int64_t>(std::time(nullptr));
    m.model_smart_selection_meta = smart_selection_meta_of(current_model_info());
    m.shallow_memento_type = smt();
    m.request_client = "ZukaNet";
    m.agent_task_service_strategy =
        f_.is_local_task_strategy ? AgentTaskServiceStrategy::local : AgentTaskServiceStrategy::cloud_agent;
    m.is_worktree = f_.agent_context.is_worktree;
    ServerSendChatEvent metadata = std::move(m);
    co_await send_chat_event(std::move(metadata), "start");

    if (!f_.initial_notifications.empty()) {
        for (const auto& n : f_.initial_notifications) {
            CORVO_LOG_INFO("[ChatContextEntity] sending initial notification to client");
            bj::value notice_value = detail::notification_value(n);
            co_await send_event("notification", std::move(notice_value), "start_initial_notification");
        }
        auto ctx = co_await f_.chat_turn_context->write();
        if (!ctx->notifications) ctx->notifications.emplace();
        for (const auto& n : f_.initial_notifications) ctx->notifications->push_back(n);
        co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context for notifications error: ");
    }
    f_.first_token_timing_sent->store(false);
}
}  // namespace corvo::chat

#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/chat_message_data.hpp"
#include "domain/chat/model_secrets.hpp"

#include "domain/adapter/gateway_calls.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace corvo::chat {

namespace asio = boost::asio;
namespace bj = boost::json;
using agent_v3::AgentType;
using chat_turn::ChatTurnStatus;

// ---- builder ----

#define CORVO_BUILDER_SETTER(name, type, store)                                          \
    ChatContextEntityImplBuilder& ChatContextEntityImplBuilder::name(type v) { \
        name##_ = store;                                                                 \
        return *this;                                                                    \
    }

CORVO_BUILDER_SETTER(chat_turn_service, std::shared_ptr<chat_turn::ChatTurnService>, std::move(v))
CORVO_BUILDER_SETTER(chat_message_service, std::shared_ptr<chat_message::ChatMessageService>, std::move(v))
CORVO_BUILDER_SETTER(snapshot_service, std::shared_ptr<toolcall::AgentSnapshotService>, std::move(v))
CORVO_BUILDER_SETTER(agent_context, AgentContext, std::move(v))
CORVO_BUILDER_SETTER(turn_id, std::string_view, std::string(v))
CORVO_BUILDER_SETTER(original_request, std::vector<ContentPart>, std::move(v))
CORVO_BUILDER_SETTER(session_id, std::string_view, std::string(v))
CORVO_BUILDER_SETTER(reply_to_message_id, std::string_view, std::string(v))
CORVO_BUILDER_SETTER(response_message_id, std::string_view, std::string(v))
CORVO_BUILDER_SETTER(message_type, ChatMessageType, v)
CORVO_BUILDER_SETTER(message_index, std::uint32_t, v)
CORVO_BUILDER_SETTER(tx, ChatStreamSender, std::move(v))
CORVO_BUILDER_SETTER(model_info, SharedCustomModel, std::move(v))
CORVO_BUILDER_SETTER(chat_turn_context, chat_turn::ChatTurnContext, std::move(v))
CORVO_BUILDER_SETTER(agent_provider, std::shared_ptr<AgentProvider>, std::move(v))
CORVO_BUILDER_SETTER(render_context, std::shared_ptr<const chat_turn::Context>, std::move(v))
CORVO_BUILDER_SETTER(render_variables, std::shared_ptr<const RenderVariables>, std::move(v))
CORVO_BUILDER_SETTER(chat_turn, chat_turn::ChatTurnEntity, std::move(v))
CORVO_BUILDER_SETTER(task_id, std::optional<std::string>, std::move(v))
CORVO_BUILDER_SETTER(initial_notifications, std::vector<NotificationPayload>, std::move(v))
CORVO_BUILDER_SETTER(cancellation_token, base::CancellationToken, std::move(v))
CORVO_BUILDER_SETTER(snapshot_handle, TurnTaskHandle, std::move(v))
CORVO_BUILDER_SETTER(ckg_retrieve_handle, TurnTaskHandle, std::move(v))
CORVO_BUILDER_SETTER(model_decoupling_enabled, bool, v)
CORVO_BUILDER_SETTER(gen_task_context, std::shared_ptr<agent_v3::GenTaskContext>, std::move(v))
CORVO_BUILDER_SETTER(agent_process_support, bool, v)
CORVO_BUILDER_SETTER(is_local_task_strategy, bool, v)
CORVO_BUILDER_SETTER(request_flags, std::optional<RequestFlags>, std::move(v))
CORVO_BUILDER_SETTER(request_switch, bool, v)
CORVO_BUILDER_SETTER(previous_turn_user_canceled, bool, v)
CORVO_BUILDER_SETTER(todo_list_service, std::shared_ptr<todo_list::TodoListService>, std::move(v))
CORVO_BUILDER_SETTER(retrieve_workspace_in_plan, bool, v)
CORVO_BUILDER_SETTER(clock, SteadyClock, std::move(v))
CORVO_BUILDER_SETTER(cancel_queue_task, CancelQueueTask, std::move(v))
CORVO_BUILDER_SETTER(queue_cancel_timeout, std::chrono::milliseconds, v)
CORVO_BUILDER_SETTER(sql_log_report, SqlLogReport, std::move(v))
CORVO_BUILDER_SETTER(custom_prompt_limits, ReadCustomPromptLimits, std::move(v))
CORVO_BUILDER_SETTER(next_turn_started, NextTurnStarted, std::move(v))

#undef CORVO_BUILDER_SETTER

namespace {

// The model service's queue, through the gateway.
asio::awaitable<std::expected<void, std::string>> cancel_queue_task_at_gateway(AgentContext context,
                                                                               std::string queue_id) {
    const adapter::GatewayCalls calls;
    adapter::CancelQueueTaskRequest request{std::move(queue_id)};
    auto reply = co_await calls.cancel_queue_task(context, std::move(request));
    if (!reply) co_return std::unexpected(http::display_text(reply.error()));
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<std::shared_ptr<ChatContextEntityImpl>, std::string> ChatContextEntityImplBuilder::build() && {
    const std::pair<bool, const char*> required[] = {
        {chat_turn_service_ != nullptr, "chat_turn_service is required"},
        {chat_message_service_ != nullptr, "chat_message_service is required"},
        {snapshot_service_ != nullptr, "snapshot_service is required"},
        {agent_context_.has_value(), "agent_context is required"},
        {turn_id_.has_value(), "turn_id is required"},
        {original_request_.has_value(), "original_request is required"},
        {session_id_.has_value(), "session_id is required"},
        {reply_to_message_id_.has_value(), "reply_to_message_id is required"},
        {response_message_id_.has_value(), "response_message_id is required"},
        {message_type_.has_value(), "message_type is required"},
        {message_index_.has_value(), "message_index is required"},
        {tx_.has_value(), "tx is required"},
        {model_info_ != nullptr, "model_info is required"},
        {chat_turn_context_.has_value(), "chat_turn_context is required"},
        {agent_provider_ != nullptr, "agent_provider is required"},
        {render_context_ != nullptr, "render_context is required"},
        {render_variables_ != nullptr, "render_variables is required"},
        {chat_turn_.has_value(), "chat_turn is required"},
    };
    for (const auto& [set, message] : required)
        if (!set) return std::unexpected(std::string(message));

    ChatContextEntityImpl::Fields f;
    f.chat_turn_service = std::move(chat_turn_service_);
    f.chat_message_service = std::move(chat_message_service_);
    f.snapshot_service = std::move(snapshot_service_);
    f.agent_context = std::move(*agent_context_);
    f.turn_id = std::move(*turn_id_);
    f.original_request = std::move(*original_request_);
    f.session_id = std::move(*session_id_);
    f.reply_to_message_id = std::move(*reply_to_message_id_);
    f.response_message_id = std::move(*response_message_id_);
    f.message_type = *message_type_;
    f.message_index = *message_index_;
    f.tx = std::move(*tx_);
    f.model_cell = std::make_shared<ChatContextEntityImpl::ModelCell>();
    f.model_cell->model = std::move(model_info_);
    f.chat_turn_context =
        std::make_shared<base::AsyncRwLock<chat_turn::ChatTurnContext>>(std::move(*chat_turn_context_));
    f.agent_provider = std::move(agent_provider_);
    f.render_context = std::move(render_context_);
    f.render_variables = std::move(render_variables_);
    f.chat_turn = std::move(*chat_turn_);
    f.task_id = std::move(task_id_);
    f.initial_notifications = std::move(initial_notifications_);
    f.cancellation_token = cancellation_token_ ? std::move(*cancellation_token_) : base::CancellationToken();
    f.snapshot_handle = std::make_shared<ChatContextEntityImpl::TaskSlot>();
    f.snapshot_handle->handle = std::move(snapshot_handle_);
    f.ckg_retrieve_handle = std::make_shared<ChatContextEntityImpl::TaskSlot>();
    f.ckg_retrieve_handle->handle = std::move(ckg_retrieve_handle_);
    f.model_decoupling_enabled = std::make_shared<std::atomic<bool>>(model_decoupling_enabled_);
    f.model_info_overridden = std::make_shared<std::atomic<bool>>(false);
    f.queue_id = std::make_shared<base::AsyncRwLock<std::optional<std::string>>>();
    f.content_update_throttle = std::make_shared<ChatContextEntityImpl::ThrottleCell>();
    f.first_token_timing_sent = std::make_shared<std::atomic<bool>>(false);
    f.gen_task_context = std::move(gen_task_context_);
    f.agent_process_support = agent_process_support_;
    f.is_local_task_strategy = is_local_task_strategy_;
    f.request_flags = std::move(request_flags_);
    f.request_switch = request_switch_;
    f.previous_turn_user_canceled = previous_turn_user_canceled_;
    f.todo_list_service = std::move(todo_list_service_);
    f.retrieve_workspace_in_plan = retrieve_workspace_in_plan_;
    f.workspace = std::make_shared<ChatContextEntityImpl::WorkspaceCell>();
    f.clock = clock_ ? std::move(clock_) : SteadyClock([] { return std::chrono::steady_clock::now(); });
    f.cancel_queue_task = cancel_queue_task_ ? std::move(cancel_queue_task_) : CancelQueueTask(&cancel_queue_task_at_gateway);
    f.queue_cancel_timeout = queue_cancel_timeout_;
    f.sql_log_report = std::move(sql_log_report_);
    f.custom_prompt_limits = std::move(custom_prompt_limits_);
    f.next_turn_started = std::move(next_turn_started_);
    return std::make_shared<ChatContextEntityImpl>(ChatContextEntityImpl::Private{}, std::move(f));
}

// ---- small helpers ----

namespace {

std::string agent_type_text(AgentType type) { return json::to_text(json::encode(type)); }

bj::value status_value(ChatTurnStatus status) { return bj::value(chat_turn::status_text(status)); }

bj::value done_payload(ChatTurnStatus status) {
    bj::object o;
    o["status"] = status_value(status);
    return o;
}

bj::value notification_value(const NotificationPayload& n) { return json::encode(n); }

chat_turn::CommercialPayload commercial_payload(const NotifyUsageEvent& e) {
    chat_turn::CommercialPayload p;
    p.usage_type = e.usage_type;
    p.remain_usage = e.remain_usage;
    if (e.button) p.button = *e.button;
    return p;
}

}  // namespace

std::optional<DocsetReferenceData> doc_references_of(const chat_turn::Context& context) {
    DocsetReferenceData refs;
    for (const auto& doc : context.document_contexts) {
        if (doc.title.empty() && doc.url.empty()) continue;
        ExternalDocumentReferenceItem item;
        item.type = doc.related_doc.type.empty() ? std::string("doc") : doc.related_doc.type;
        item.title = doc.title;
        item.link = doc.url;
        refs.documents.push_back(std::move(item));
    }
    return refs;
}

std::optional<ModelSmartSelectionMeta> smart_selection_meta_of(const SharedCustomModel& model) {
    if (!model || !model->persist_meta || !model->persist_meta->smart_selection) return std::nullopt;
    return ModelSmartSelectionMeta{model->config_name,
                                   static_cast<ModelSmartSelectionMode>(model->persist_meta->smart_selection->strategy)};
}

bool agent_type_enables_v3(AgentType type) {
    switch (type) {
    case AgentType::ui_builder:
    case AgentType::vond_coder:
    case AgentType::builder_v3:
    case AgentType::builder_with_mcp_v3:
    case AgentType::chat_v3:
    case AgentType::custom_v3:
    case AgentType::vond_builder:
    case AgentType::refactor_scoper:
    case AgentType::refactor_finder:
    case AgentType::refactor_planner:
    case AgentType::refactor_incrementer:
    case AgentType::code_reviewer:
    case AgentType::code_review_summary:
        return true;
    default:
        return false;
    }
}

std::string_view chat_process_version_of(AgentType type) { return agent_type_enables_v3(type) ? "v3" : "v2"; }

AgentType reported_agent_type(AgentType type) {
    switch (type) {
    case AgentType::builder_v3: return AgentType::builder;
    case AgentType::builder_with_mcp_v3: return AgentType::builder_with_mcp;
    case AgentType::chat_v3: return AgentType::chat;
    case AgentType::custom_v3: return AgentType::custom;
    case AgentType::vond_builder: return AgentType::ui_builder;
    default: return type;
    }
}

std::string reported_agent_id(std::string agent_id) {
    if (agent_id == "vond_builder") return "ui_builder";
    if (agent_id == "builder_v3") return "builder";
    if (agent_id == "builder_with_mcp_v3") return "builder_with_mcp";
    if (agent_id == "chat_v3") return "chat";
    return agent_id;
}

std::string format_token_thousands(std::uint32_t n) {
    char buf[32];
    if (n >= 10) {
        const float v = static_cast<float>(n / 10) / 100.0f;
        std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
    } else {
        const float v = static_cast<float>(n) / 1000.0f;
        std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
    }
    return buf;
}

chat_message::ChatMessageContent to_message_content(const TypedMessageContent& content) {
    return std::visit(
        [](const auto& c) -> chat_message::ChatMessageContent {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, GeneralContent>) {
                chat_message::GeneralContent g;
                for (const auto& p : c.parts)
                    if (p.kind == 0) g.parts.push_back(TextPart{p.text});
                return g;
            } else if constexpr (std::is_same_v<C, ChatContent>) {
                return chat_message::ChatContent{c.content, c.reasoning_content};
            } else {
                return chat_message::TaskContent{c.task_id, c.content, c.summary};
            }
        },
        content);
}

TypedMessageContent to_typed_content(const chat_message::ChatMessageContent& content) {
    return std::visit(
        [](const auto& c) -> TypedMessageContent {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, chat_message::GeneralContent>) {
                GeneralContent g;
                for (const auto& p : c.parts)
                    if (const auto* t = std::get_if<TextPart>(&p)) g.parts.push_back(ContentPart{0, t->text_content});
                return g;
            } else if constexpr (std::is_same_v<C, chat_message::ChatContent>) {
                return ChatContent{c.content, c.reasoning_content};
            } else {
                return TaskContent{c.task_id, c.summary, c.content};
            }
        },
        content);
}

// ---- send path ----

asio::awaitable<void> ChatContextEntityImpl::send_to_frontend(ChatStreamItem item, std::string caller) {
    if (const auto* error = std::get_if<protocol::ErrorResponse>(&item)) {
        // A turn's failure was logged with its text as the turn finished; its item names only the code.
        const std::string shown =
            caller == "finish_error" ? fmt::format("code {}", error->code) : protocol::error_debug(*error);
        CORVO_LOG_INFO("[ChatContextEntity] send error to frontend: caller={}, agent_name={}, agent_type={}, error={}",
                       caller, f_.agent_provider->agent_name(), agent_type_text(f_.agent_provider->agent_type()),
                       shown);
    }
    co_await f_.tx.send(std::move(item));
}

asio::awaitable<void> ChatContextEntityImpl::send_event(std::string name, bj::value payload,
                                                       std::string caller) {
    ChatStreamItem item = ChatStreamEvent{std::string(name), std::move(payload)};
    co_await send_to_frontend(std::move(item), caller);
}

asio::awaitable<void> ChatContextEntityImpl::send_chat_event(ServerSendChatEvent event, std::string caller) {
    ChatStreamItem item = to_stream_event(event);
    co_await send_to_frontend(std::move(item), caller);
}

asio::awaitable<void> ChatContextEntityImpl::send_done(ChatTurnStatus status) {
    co_await send_timing_events(false);
    bj::value sent = done_payload(status);
    co_await send_event("done", std::move(sent), "send_done");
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

asio::awaitable<void> ChatContextEntityImpl::save_turn_context(chat_turn::ChatTurnContext context,
                                                               std::string error_prefix) {
    auto saved = co_await f_.chat_turn_service->update_turn_context(f_.turn_id, context);
    if (!saved) CORVO_LOG_WARN("{}{}", error_prefix, saved.error());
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
    m.agent_name = f_.agent_provider->agent_name();
    m.agent_avatar_id = f_.agent_provider->agent_avatar_id();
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
            bj::value notice_value = notification_value(n);
            co_await send_event("notification", std::move(notice_value), "start_initial_notification");
        }
        auto ctx = co_await f_.chat_turn_context->write();
        if (!ctx->notifications) ctx->notifications.emplace();
        for (const auto& n : f_.initial_notifications) ctx->notifications->push_back(n);
        co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context for notifications error: ");
    }
    f_.first_token_timing_sent->store(false);
}

// ---- streaming and the content throttle ----

asio::awaitable<void> ChatContextEntityImpl::clear_queue_id() {
    auto q = co_await f_.queue_id->write();
    q->reset();
}

asio::awaitable<void> ChatContextEntityImpl::send_text_message(GeneralChatStreamingData chunk) {
    bj::object payload;
    payload["reasoning_content"] = json::encode(chunk.reasoning_content);
    payload["content"] = chunk.content;
    bj::value sent = std::move(payload);
    co_await send_event("text_message", std::move(sent), "send_text_message");
    co_await clear_queue_id();
    TypedMessageContent content = ChatContent{chunk.content, chunk.reasoning_content};
    co_await update_content_message(std::move(content));
    co_await send_timing_events(true);
}

asio::awaitable<void> ChatContextEntityImpl::send_plan_item(ChatPlanItemEventPayload payload,
                                                            TypedMessageContent update) {
    co_await send_timing_events(true);
    bj::value sent = json::encode(payload);
    co_await send_event("plan_item", std::move(sent), "send_plan_item");
    co_await clear_queue_id();
    co_await update_content_message(std::move(update));
}

asio::awaitable<void> ChatContextEntityImpl::send_agent_call_event(AgentCall call) {
    bj::value sent = json::encode(call);
    co_await send_event("agent_call", std::move(sent), "send_agent_call_event");
}

asio::awaitable<void> ChatContextEntityImpl::update_content_message(TypedMessageContent update) {
    const auto now = f_.clock();
    std::uint64_t seq = 0;
    {
        auto& cell = *f_.content_update_throttle;
        std::lock_guard lock(cell.m);
        auto& t = cell.throttle;
        seq = t.next_seq++;
        if (t.last_write && now - *t.last_write < t.interval) {
            t.pending = std::move(update);
            t.pending_seq = seq;
            co_return;
        }
        t.last_write = now;
        // A pending update older than this one must never be written after it.
        t.pending.reset();
    }
    co_await write_content(std::move(update), seq);
}

asio::awaitable<void> ChatContextEntityImpl::flush_content_message() {
    std::optional<TypedMessageContent> pending;
    std::uint64_t seq = 0;
    {
        auto& cell = *f_.content_update_throttle;
        std::lock_guard lock(cell.m);
        cell.throttle.last_write.reset();
        pending = std::exchange(cell.throttle.pending, std::nullopt);
        seq = cell.throttle.pending_seq;
    }
    if (pending) co_await write_content(std::move(*pending), seq);
}

asio::awaitable<void> ChatContextEntityImpl::write_content(TypedMessageContent update, std::uint64_t seq) {
    // Writes of one entity land in the order their updates arrived: one that finds a newer update
    // already written is dropped.
    auto written = co_await f_.content_update_throttle->written.write();
    if (*written >= seq) co_return;
    auto saved = co_await f_.chat_message_service->update_content_in_transaction(f_.response_message_id, f_.session_id,
                                                                               to_message_content(update));
    if (!saved) {
        CORVO_LOG_WARN("[ChatContextEntity] update content message error: {}", saved.error().display());
        co_return;
    }
    *written = seq;
}

// ---- model ----

SharedCustomModel ChatContextEntityImpl::get_model_info() const {
    if (f_.model_decoupling_enabled->load() && !f_.model_info_overridden->load())
        CORVO_LOG_WARN(
            "[get_model_info] decouple enabled but model_info not yet overridden by server ModelConfig event, using "
            "local fallback");
    return current_model_info();
}

SharedCustomModel ChatContextEntityImpl::current_model_info() const {
    std::lock_guard lock(f_.model_cell->m);
    return f_.model_cell->model;
}

void ChatContextEntityImpl::override_model_info(SharedCustomModel model) {
    std::lock_guard lock(f_.model_cell->m);
    f_.model_cell->model = std::move(model);
    f_.model_info_overridden->store(true);
    f_.model_config_applied.cancel();
}

asio::awaitable<void> ChatContextEntityImpl::wait_for_model_config() {
    if (!f_.model_decoupling_enabled->load() || f_.model_info_overridden->load()) co_return;
    CORVO_LOG_INFO("[wait_for_model_config] waiting for ModelConfig event...");
    using namespace asio::experimental::awaitable_operators;
    // A turn that is stopped before the server's model arrives stops waiting too.
    auto applied = f_.model_config_applied.cancelled();
    auto stopped = f_.cancellation_token.cancelled();
    co_await (std::move(applied) || std::move(stopped));
    if (f_.model_info_overridden->load()) CORVO_LOG_INFO("[wait_for_model_config] ModelConfig event received");
}

std::optional<std::int32_t> ChatContextEntityImpl::token_limit() const {
    auto model = get_model_info();
    if (!model) return std::nullopt;
    // Summed without wrapping: limits near the top of their range give the largest limit, not a small one.
    auto limit = model_token_limit(model->prompt_max_tokens, model->max_tokens);
    if (!limit) return std::nullopt;
    return std::max(*limit, 0);
}

// ---- forks and agent ----

SharedChatContextEntity ChatContextEntityImpl::fork_for_sub_agent(std::shared_ptr<AgentProvider> provider,
                                                                  SharedCustomModel model) const {
    Fields f = f_;
    f.parent_agent_provider = f_.agent_provider;
    f.agent_provider = std::move(provider);
    f.model_cell = std::make_shared<ModelCell>();
    f.model_cell->model = std::move(model);
    f.content_update_throttle = std::make_shared<ThrottleCell>();
    return copy_with(std::move(f));
}

SharedChatContextEntity ChatContextEntityImpl::fork_with_model_info(SharedCustomModel model) const {
    Fields f = f_;
    f.model_cell = std::make_shared<ModelCell>();
    f.model_cell->model = std::move(model);
    f.content_update_throttle = std::make_shared<ThrottleCell>();
    return copy_with(std::move(f));
}

std::vector<AgentType> ChatContextEntityImpl::agent_type_chain() const {
    if (f_.parent_agent_provider) return {f_.parent_agent_provider->agent_type(), f_.agent_provider->agent_type()};
    return {f_.agent_provider->agent_type()};
}

std::optional<agent::AgentDefinition> ChatContextEntityImpl::agent_definition() const {
    return f_.agent_provider->agent_definition();
}

std::optional<bool> ChatContextEntityImpl::related_to_workspace() const {
    return f_.chat_turn.additional_context.related_to_workspace;
}
std::optional<ShallowMementoType> ChatContextEntityImpl::smt() const { return f_.chat_turn.additional_context.smt; }
std::optional<chat_turn::CoreMemoryType> ChatContextEntityImpl::cmt() const {
    return f_.chat_turn.additional_context.cmt;
}
std::optional<bool> ChatContextEntityImpl::refresh_project_memento() const {
    return f_.chat_turn.additional_context.refresh_project_memento;
}

// ---- background work ----

asio::awaitable<void> ChatContextEntityImpl::wait_slot(TaskSlot& slot, std::string none_line,
                                                       std::string done_line, bool with_result,
                                                       std::string join_line) {
    TurnTaskHandle handle;
    {
        std::lock_guard lock(slot.m);
        handle = slot.handle;
    }
    if (!handle) {
        CORVO_LOG_INFO("{}", none_line);
        co_return;
    }
    // Every waiter waits for the work; the first to see its end reports it and empties the slot.
    auto result = co_await handle->wait();
    bool first = false;
    {
        std::lock_guard lock(slot.m);
        if (slot.handle == handle) {
            slot.handle.reset();
            first = true;
        }
    }
    if (!first) {
        CORVO_LOG_INFO("{}", none_line);
        co_return;
    }
    if (!result)
        CORVO_LOG_INFO("{}{}", join_line, result.error());
    else if (with_result)
        CORVO_LOG_INFO("{}{}", done_line, *result);
    else
        CORVO_LOG_INFO("{}", done_line);
}

asio::awaitable<void> ChatContextEntityImpl::wait_snapshot_handle() {
    co_await wait_slot(*f_.snapshot_handle, "snapshot_handle is None", "snapshot_handle finised ", true,
                       "snapshot_handle join error ");
}

asio::awaitable<void> ChatContextEntityImpl::wait_ckg_retrieve() {
    co_await wait_slot(*f_.ckg_retrieve_handle, "ckg retrieve is None", "ckg retrieve finished", false,
                       "ckg retrieve join error ");
}

asio::awaitable<std::optional<WorkspaceItems>> ChatContextEntityImpl::take_ckg_retrieve_result() {
    TurnTaskHandle handle;
    {
        std::lock_guard lock(f_.ckg_retrieve_handle->m);
        handle = std::move(f_.ckg_retrieve_handle->handle);
        f_.ckg_retrieve_handle->handle.reset();
    }
    if (!handle) {
        CORVO_LOG_INFO("ckg retrieve is None");
        co_return std::nullopt;
    }
    auto result = co_await handle->wait();
    if (!result) {
        CORVO_LOG_INFO("ckg retrieve join error {}", result.error());
        co_return std::nullopt;
    }
    CORVO_LOG_INFO("ckg retrieve finished");
    auto value = handle->value();
    if (!value || !value->is_array()) co_return std::nullopt;
    auto& array = value->as_array();
    co_return WorkspaceItems(std::make_move_iterator(array.begin()), std::make_move_iterator(array.end()));
}

// ---- usage, references, notifications ----

asio::awaitable<std::shared_ptr<const chat_turn::ChatTurnContext>> ChatContextEntityImpl::chat_turn_context() {
    auto ctx = co_await f_.chat_turn_context->read();
    co_return std::make_shared<const chat_turn::ChatTurnContext>(*ctx);
}

asio::awaitable<void> ChatContextEntityImpl::append_references(
    std::vector<context::ContextResolverReference> references) {
    auto ctx = co_await f_.chat_turn_context->write();
    for (auto& r : references) ctx->references.push_back(std::move(r));
    co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context error: ");
}

asio::awaitable<void> ChatContextEntityImpl::save_fee_usage(FeeUsageEvent event) {
    auto ctx = co_await f_.chat_turn_context->write();
    if (event.type && *event.type == "max_mode_usage")
        ctx->max_fee_usage = std::move(event);
    else
        ctx->fee_usage = std::move(event);
    co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context error: ");
}

asio::awaitable<void> ChatContextEntityImpl::fee_usage(FeeUsageEvent event) {
    co_await save_fee_usage(event);
    bj::value sent = json::encode(event);
    co_await send_event("fee_usage", std::move(sent), "fee_usage");
}

asio::awaitable<void> ChatContextEntityImpl::token_usage(chat_turn::TokenUsageEvent usage) {
    co_await wait_for_model_config();
    auto ctx = co_await f_.chat_turn_context->write();
    ctx->token_usage = usage;
    bj::value sent = json::encode(turn_token_usage_payload(usage, token_limit()));
    co_await send_event("token_usage", std::move(sent), "token_usage");
    co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context error: ");
}

asio::awaitable<void> ChatContextEntityImpl::update_token_usage_from_framework(TokenUsage usage) {
    auto ctx = co_await f_.chat_turn_context->write();
    auto merged = ctx->token_usage.value_or(chat_turn::TokenUsageEvent{});
    merged.prompt_tokens = usage.prompt_tokens;
    merged.completion_tokens = usage.completion_tokens;
    merged.total_tokens = usage.total_tokens;
    merged.prompt_tokens_total = usage.prompt_tokens_total;
    merged.completion_tokens_total = usage.completion_tokens_total;
    bj::value sent = json::encode(turn_token_usage_payload(merged, token_limit()));
    co_await send_event("token_usage", std::move(sent), "update_token_usage_from_framework");
    ctx->token_usage = std::move(merged);
    co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context error: ");
}

asio::awaitable<void> ChatContextEntityImpl::upsert_turn_notification(NotificationPayload notification) {
    auto typed = std::move(notification);
    auto ctx = co_await f_.chat_turn_context->write();
    if (!ctx->notifications) ctx->notifications.emplace();
    auto& list = *ctx->notifications;
    const auto tag = chat_turn::notification_tag(typed);
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const auto& n) { return chat_turn::notification_tag(n) == tag; });
    if (same != list.end())
        *same = std::move(typed);
    else
        list.push_back(std::move(typed));
    co_await save_turn_context(*ctx, "[ChatContextEntity] update turn context error: ");
}

asio::awaitable<void> ChatContextEntityImpl::content_filter_warning(LLMContentFilterWarningEvent event) {
    chat_turn::NotificationPayload notice = event;
    co_await upsert_turn_notification(notice);
    bj::value sent = notification_value(notice);
    co_await send_event("notification", std::move(sent), "content_filter_warning");
}

asio::awaitable<void> ChatContextEntityImpl::notify_usage(NotifyUsageEvent event) {
    chat_turn::NotificationPayload notice = chat_turn::UnknownNotice{};
    switch (event.notify_type) {
    case NotifyType::Remind: notice = chat_turn::CommercialRemind{commercial_payload(event)}; break;
    case NotifyType::Exhaust: notice = chat_turn::CommercialExhaust{commercial_payload(event)}; break;
    case NotifyType::MaxModeUsage: notice = chat_turn::MaxModeUsage{event.msg.value_or("")}; break;
    case NotifyType::PaygoStart: notice = chat_turn::PaygoStart{commercial_payload(event)}; break;
    case NotifyType::PaygoUsage: notice = chat_turn::PaygoUsage{commercial_payload(event)}; break;
    case NotifyType::QueueWhenFastFinish: break;
    }
    co_await upsert_turn_notification(notice);
    bj::value sent = notification_value(notice);
    co_await send_event("notification", std::move(sent), "notify_usage");
}

asio::awaitable<void> ChatContextEntityImpl::send_session_title(SessionTitleEventPayload payload) {
    bj::object o;
    o["session_id"] = payload.session_id;
    o["session_title"] = payload.session_title;
    bj::value sent = std::move(o);
    co_await send_event("session_title_message", std::move(sent), "send_session_title");
}

// ---- pass-through reads ----

asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
ChatContextEntityImpl::get_message_ai_edit_file_diff_list(snapshot::AiEditFileDiffListRequest request) {
    if (!f_.agent_context.project_id) co_return std::unexpected(std::string("project_id is None"));
    std::optional<std::vector<std::string>> toolcall_ids;
    if (request.is_array()) {
        toolcall_ids.emplace();
        for (const auto& id : request.as_array())
            if (id.is_string()) toolcall_ids->emplace_back(id.as_string());
    }
    auto diffs = co_await f_.snapshot_service->get_message_ai_edit_file_diff_list(
        *f_.agent_context.project_id, f_.session_id, f_.reply_to_message_id, std::move(toolcall_ids));
    if (!diffs) {
        CORVO_LOG_ERROR("[ToolcallService] Get message ai edit file diff list failed: {}", diffs.error());
        co_return std::unexpected("get message ai edit file diff list failed, err: " + diffs.error());
    }
    co_return std::move(*diffs);
}

asio::awaitable<std::expected<std::vector<ChatMessageRecord>, std::string>>
ChatContextEntityImpl::get_all_user_messages_without_content_by_session_id(std::string session_id) {
    auto rows = co_await f_.chat_message_service->get_all_user_messages_without_content_by_session_id(
        std::move(session_id), std::numeric_limits<std::uint32_t>::max());
    if (!rows) co_return std::unexpected(rows.error().display());
    std::vector<ChatMessageRecord> out;
    out.reserve(rows->size());
    for (auto& [id, created_at] : *rows) {
        bj::object o;
        o["message_id"] = id;
        o["created_at"] = created_at;
        out.emplace_back(std::move(o));
    }
    co_return out;
}

}  // namespace corvo::chat

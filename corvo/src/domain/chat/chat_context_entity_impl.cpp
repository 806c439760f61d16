#include "domain/chat/chat_context_entity_impl.hpp"

#include "domain/adapter/gateway_calls.hpp"
#include "domain/docset/docset_references.hpp"

#include "corvo/base/log.hpp"

#include <cmath>
#include <cstdio>

namespace corvo::chat {

namespace asio = boost::asio;
using agent_v3::AgentType;

// ---- builder ----

#define CORVO_BUILDER_SETTER(name, type, store)                                          \
    ChatContextEntityImplBuilder& ChatContextEntityImplBuilder::name(type v) { \
        name##_ = store;                                                                 \
        return *this;                                                                    \
    }

CORVO_BUILDER_SETTER(chat_turn_service, std::shared_ptr<chat_turn::ChatTurnService>, std::move(v))
CORVO_BUILDER_SETTER(chat_message_service, std::shared_ptr<chat_message::ChatMessageService>, std::move(v))
CORVO_BUILDER_SETTER(snapshot_service, std::shared_ptr<snapshot::AgentSnapshotService>, std::move(v))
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
CORVO_BUILDER_SETTER(agent_provider, std::shared_ptr<agent::AgentProvider>, std::move(v))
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
CORVO_BUILDER_SETTER(queue_cancel_sleep, base::Sleep, std::move(v))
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
    f.content_write_order = std::make_shared<base::AsyncRwLock<bool>>();
    f.content_writes = std::make_shared<base::TaskSet>("[ChatContextEntity]");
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
    f.queue_cancel_sleep = queue_cancel_sleep_ ? std::move(queue_cancel_sleep_) : base::Sleep(&base::steady_sleep);
    f.sql_log_report = std::move(sql_log_report_);
    f.custom_prompt_limits = std::move(custom_prompt_limits_);
    f.next_turn_started = std::move(next_turn_started_);
    return std::make_shared<ChatContextEntityImpl>(ChatContextEntityImpl::Private{}, std::move(f));
}

// ---- small helpers ----

std::optional<DocsetReferenceData> doc_references_of(const chat_turn::Context& context) {
    return DocsetReferenceData{docset::build_doc_references(context.document_contexts)};
}

std::optional<ModelSmartSelectionMeta> smart_selection_meta_of(const SharedCustomModel& model) {
    if (!model || !model->persist_meta || !model->persist_meta->smart_selection) return std::nullopt;
    return ModelSmartSelectionMeta{model->config_name,
                                   static_cast<ModelSmartSelectionMode>(model->persist_meta->smart_selection->strategy)};
}


std::string_view chat_process_version_of(AgentType type) { return agent_v3::agent_type_traits(type).runs_v3_agent ? "v3" : "v2"; }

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

// ---- forks and agent ----

SharedChatContextEntity ChatContextEntityImpl::fork_for_sub_agent(std::shared_ptr<agent::AgentProvider> provider,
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

}  // namespace corvo::chat

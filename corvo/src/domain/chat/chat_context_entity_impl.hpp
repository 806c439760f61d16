#pragma once
// The one implementation of the chat context entity: built once per turn by the chat pipeline,
// shared by the turn's strategy, its sub-agents (forks) and background steps. It is never locked as
// a whole: each mutable value sits in its own cell, and no lock is held across a send to the IDE
// except where a save of the turn context must not interleave with another.

#include "corvo/base/async_rw_lock.hpp"
#include "domain/agent/agent_provider.hpp"
#include "corvo/base/cancellation.hpp"
#include "corvo/base/deadline_sleep.hpp"
#include "corvo/base/task_set.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/chat_turn/chat_event_records.hpp"
#include "domain/records/chat/chat_stream.hpp"
#include "domain/chat/turn_task.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace corvo::chat {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Asks the model service to drop a queued request.
using CancelQueueTask =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(const AgentContext&, std::string queue_id)>;

// The pipeline's side of a next turn in a running stream: points the session's run state and the
// running task at the new turn's entity.
using NextTurnStarted = std::function<boost::asio::awaitable<void>(
    const std::string& session_id, const std::string& user_message_id, const std::string& task_id,
    SharedChatContextEntity next)>;

// Writes the SQL log report after a timing report; nothing when SQL logging is not collecting.
using SqlLogReport = std::function<void()>;

// The dynamic configuration's custom prompt budgets (`customPromptTokenLimit`,
// `customPromptTokenLimitM8`), or an error text when it cannot be read.
struct CustomPromptLimits {
    std::int32_t limit = 0;
    std::int32_t limit_m8 = 0;
};
using ReadCustomPromptLimits = std::function<boost::asio::awaitable<std::expected<std::optional<CustomPromptLimits>, std::string>>(
    const AgentContext&)>;

// The budgets from the dynamic configuration the entity reads itself.
boost::asio::awaitable<std::expected<std::optional<CustomPromptLimits>, std::string>> read_custom_prompt_limits(
    AgentContext context);

// The newest streamed content not yet written, and when the last write happened.
struct ContentUpdateThrottle {
    std::optional<ContentSource> pending;
    std::uint64_t pending_seq = 0;
    std::optional<std::chrono::steady_clock::time_point> last_write;
    std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
    std::uint64_t next_seq = 1;
};

class ChatContextEntityImpl;

class ChatContextEntityImplBuilder {
public:
    ChatContextEntityImplBuilder& chat_turn_service(std::shared_ptr<chat_turn::ChatTurnService> v);
    ChatContextEntityImplBuilder& chat_message_service(std::shared_ptr<chat_message::ChatMessageService> v);
    ChatContextEntityImplBuilder& snapshot_service(std::shared_ptr<snapshot::AgentSnapshotService> v);
    ChatContextEntityImplBuilder& agent_context(AgentContext v);
    ChatContextEntityImplBuilder& turn_id(std::string_view v);
    ChatContextEntityImplBuilder& original_request(std::vector<ContentPart> v);
    ChatContextEntityImplBuilder& session_id(std::string_view v);
    ChatContextEntityImplBuilder& reply_to_message_id(std::string_view v);
    ChatContextEntityImplBuilder& response_message_id(std::string_view v);
    ChatContextEntityImplBuilder& message_type(ChatMessageType v);
    ChatContextEntityImplBuilder& message_index(std::uint32_t v);
    ChatContextEntityImplBuilder& tx(ChatStreamSender v);
    ChatContextEntityImplBuilder& model_info(SharedCustomModel v);
    ChatContextEntityImplBuilder& chat_turn_context(chat_turn::ChatTurnContext v);
    ChatContextEntityImplBuilder& agent_provider(std::shared_ptr<agent::AgentProvider> v);
    ChatContextEntityImplBuilder& render_context(std::shared_ptr<const chat_turn::Context> v);
    ChatContextEntityImplBuilder& render_variables(std::shared_ptr<const RenderVariables> v);
    ChatContextEntityImplBuilder& chat_turn(chat_turn::ChatTurnEntity v);
    ChatContextEntityImplBuilder& task_id(std::optional<std::string> v);
    ChatContextEntityImplBuilder& initial_notifications(std::vector<NotificationPayload> v);
    ChatContextEntityImplBuilder& cancellation_token(base::CancellationToken v);
    ChatContextEntityImplBuilder& snapshot_handle(TurnTaskHandle v);
    ChatContextEntityImplBuilder& ckg_retrieve_handle(TurnTaskHandle v);
    ChatContextEntityImplBuilder& model_decoupling_enabled(bool v);
    ChatContextEntityImplBuilder& gen_task_context(std::shared_ptr<agent_v3::GenTaskContext> v);
    ChatContextEntityImplBuilder& agent_process_support(bool v);
    ChatContextEntityImplBuilder& is_local_task_strategy(bool v);
    ChatContextEntityImplBuilder& request_flags(std::optional<RequestFlags> v);
    ChatContextEntityImplBuilder& request_switch(bool v);
    ChatContextEntityImplBuilder& previous_turn_user_canceled(bool v);
    // The todo switch of the turn's tools; without it todo_write is never offered.
    ChatContextEntityImplBuilder& todo_list_service(std::shared_ptr<todo_list::TodoListService> v);
    // Whether the plan's workspace step retrieves itself (the default) or takes the chat's retrieval.
    ChatContextEntityImplBuilder& retrieve_workspace_in_plan(bool v);

    // Collaborators with defaults: the monotonic clock of the content throttle, the queue cancel
    // call, its time-out and the sleep that measures it, the SQL log report, the custom prompt budget reader, the next-turn hook.
    ChatContextEntityImplBuilder& clock(SteadyClock v);
    ChatContextEntityImplBuilder& cancel_queue_task(CancelQueueTask v);
    ChatContextEntityImplBuilder& queue_cancel_timeout(std::chrono::milliseconds v);
    ChatContextEntityImplBuilder& queue_cancel_sleep(base::Sleep v);
    ChatContextEntityImplBuilder& sql_log_report(SqlLogReport v);
    ChatContextEntityImplBuilder& custom_prompt_limits(ReadCustomPromptLimits v);
    ChatContextEntityImplBuilder& next_turn_started(NextTurnStarted v);

    // Fails with "<field> is required" for the first required field not set, in field order.
    std::expected<std::shared_ptr<ChatContextEntityImpl>, std::string> build() &&;

private:
    std::shared_ptr<chat_turn::ChatTurnService> chat_turn_service_;
    std::shared_ptr<chat_message::ChatMessageService> chat_message_service_;
    std::shared_ptr<snapshot::AgentSnapshotService> snapshot_service_;
    std::optional<AgentContext> agent_context_;
    std::optional<std::string> turn_id_;
    std::optional<std::vector<ContentPart>> original_request_;
    std::optional<std::string> session_id_;
    std::optional<std::string> reply_to_message_id_;
    std::optional<std::string> response_message_id_;
    std::optional<ChatMessageType> message_type_;
    std::optional<std::uint32_t> message_index_;
    std::optional<ChatStreamSender> tx_;
    SharedCustomModel model_info_;
    std::optional<chat_turn::ChatTurnContext> chat_turn_context_;
    std::shared_ptr<agent::AgentProvider> agent_provider_;
    std::shared_ptr<const chat_turn::Context> render_context_;
    std::shared_ptr<const RenderVariables> render_variables_;
    std::optional<chat_turn::ChatTurnEntity> chat_turn_;
    std::optional<std::string> task_id_;
    std::vector<NotificationPayload> initial_notifications_;
    std::optional<base::CancellationToken> cancellation_token_;
    TurnTaskHandle snapshot_handle_;
    TurnTaskHandle ckg_retrieve_handle_;
    bool model_decoupling_enabled_ = false;
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context_;
    bool agent_process_support_ = false;
    bool is_local_task_strategy_ = true;
    std::optional<RequestFlags> request_flags_;
    bool request_switch_ = false;
    bool previous_turn_user_canceled_ = false;
    std::shared_ptr<todo_list::TodoListService> todo_list_service_;
    bool retrieve_workspace_in_plan_ = true;
    SteadyClock clock_;
    CancelQueueTask cancel_queue_task_;
    std::chrono::milliseconds queue_cancel_timeout_{10000};
    base::Sleep queue_cancel_sleep_;
    SqlLogReport sql_log_report_;
    ReadCustomPromptLimits custom_prompt_limits_;
    NextTurnStarted next_turn_started_;
};

class ChatContextEntityImpl final : public ChatContextEntity,
                                    public std::enable_shared_from_this<ChatContextEntityImpl> {
    struct Private {};

public:
    // The cells that a fork shares with the entity it was made from.
    struct TaskSlot {
        std::mutex m;
        TurnTaskHandle handle;
    };
    struct ModelCell {
        mutable std::mutex m;
        SharedCustomModel model;
    };
    struct WorkspaceCell {
        std::mutex m;
        std::optional<WorkspaceItems> context;
        std::optional<WorkspaceItems> retrieved;
    };
    struct ThrottleCell {
        std::mutex m;
        ContentUpdateThrottle throttle;
        // The sequence number of the newest update written; writes of one entity land in order.
        base::AsyncRwLock<std::uint64_t> written;
    };

    struct Fields {
        std::shared_ptr<chat_turn::ChatTurnService> chat_turn_service;
        std::shared_ptr<chat_message::ChatMessageService> chat_message_service;
        std::shared_ptr<snapshot::AgentSnapshotService> snapshot_service;
        AgentContext agent_context;
        std::string turn_id;
        std::vector<ContentPart> original_request;
        std::string session_id;
        std::string reply_to_message_id;
        std::string response_message_id;
        ChatMessageType message_type = ChatMessageType::general;
        std::uint32_t message_index = 0;
        ChatStreamSender tx;
        std::shared_ptr<ModelCell> model_cell;
        std::shared_ptr<base::AsyncRwLock<chat_turn::ChatTurnContext>> chat_turn_context;
        // The text of the context this entity last stored for its turn, made with `chat_turn_context`
        // and guarded by its write side: a context saved again unchanged is not written again.
        std::shared_ptr<std::string> saved_turn_context = std::make_shared<std::string>();
        std::shared_ptr<agent::AgentProvider> agent_provider;
        std::shared_ptr<const chat_turn::Context> render_context;
        std::shared_ptr<const RenderVariables> render_variables;
        chat_turn::ChatTurnEntity chat_turn;
        std::optional<std::string> task_id;
        std::vector<NotificationPayload> initial_notifications;
        base::CancellationToken cancellation_token;
        std::shared_ptr<TaskSlot> snapshot_handle;
        std::shared_ptr<TaskSlot> ckg_retrieve_handle;
        std::shared_ptr<std::atomic<bool>> model_decoupling_enabled;
        std::shared_ptr<std::atomic<bool>> model_info_overridden;
        base::CancellationToken model_config_applied;  // a latch, set at the first override
        std::shared_ptr<base::AsyncRwLock<std::optional<std::string>>> queue_id;
        std::shared_ptr<ThrottleCell> content_update_throttle;
        // The writes of the message's content, a fork's included, one at a time in the order they
        // were started: a write left to land behind the stream holds it until it has landed, so
        // every later write, read and flush of the content comes after it.
        std::shared_ptr<base::AsyncRwLock<bool>> content_write_order;
        // Owns the content writes left to land behind the stream.
        std::shared_ptr<base::TaskSet> content_writes;
        std::shared_ptr<std::atomic<bool>> first_token_timing_sent;
        std::shared_ptr<agent_v3::GenTaskContext> gen_task_context;
        std::shared_ptr<agent::AgentProvider> parent_agent_provider;
        bool agent_process_support = false;
        bool is_local_task_strategy = true;
        std::optional<RequestFlags> request_flags;
        bool request_switch = false;
        bool previous_turn_user_canceled = false;
        std::shared_ptr<todo_list::TodoListService> todo_list_service;
        bool retrieve_workspace_in_plan = true;
        std::shared_ptr<WorkspaceCell> workspace;
        SteadyClock clock;
        CancelQueueTask cancel_queue_task;
        std::chrono::milliseconds queue_cancel_timeout{10000};
        base::Sleep queue_cancel_sleep;
        SqlLogReport sql_log_report;
        ReadCustomPromptLimits custom_prompt_limits;
        NextTurnStarted next_turn_started;
    };

    ChatContextEntityImpl(Private, Fields fields) : f_(std::move(fields)) {}

    static ChatContextEntityImplBuilder builder() { return {}; }

    std::type_index type_id() const override { return typeid(ChatContextEntityImpl); }
    boost::asio::awaitable<void> start_initial_notification(bool is_v3_process) override;
    boost::asio::awaitable<void> send_text_message(GeneralChatStreamingData chunk) override;
    boost::asio::awaitable<void> send_plan_item(ChatPlanItemEventPayload payload, TypedMessageContent update) override;
    boost::asio::awaitable<void> send_plan_item_from(std::string payload, ContentSource update) override;
    const chat_turn::ChatTurnEntity& chat_turn() const override { return f_.chat_turn; }
    boost::asio::awaitable<void> finish(TurnOutcome outcome) override;
    boost::asio::awaitable<void> pause() override;
    boost::asio::awaitable<void> queuing(RequestWaitInQueueEvent event) override;
    boost::asio::awaitable<void> cancel(std::string reason) override;
    boost::asio::awaitable<void> fee_usage(FeeUsageEvent event) override;
    boost::asio::awaitable<void> token_usage(chat_turn::TokenUsageEvent usage) override;
    boost::asio::awaitable<void> update_token_usage_from_framework(TokenUsage usage) override;
    boost::asio::awaitable<void> send_agent_call_event(AgentCall call) override;
    const AgentContext& agent_context() const override { return f_.agent_context; }
    const std::vector<ContentPart>& original_request() const override { return f_.original_request; }
    std::string reply_to_message_id() const override { return f_.reply_to_message_id; }
    std::string response_message_id() const override { return f_.response_message_id; }
    std::string session_id() const override { return f_.session_id; }
    base::CancellationToken child_cancellation_token() const override { return f_.cancellation_token.child(); }
    SharedCustomModel get_model_info() const override;
    SharedCustomModel current_model_info() const override;
    void override_model_info(SharedCustomModel model) override;
    bool is_model_decoupling_enabled() const override { return f_.model_decoupling_enabled->load(); }
    boost::asio::awaitable<void> wait_for_model_config() override;
    boost::asio::awaitable<std::shared_ptr<const chat_turn::ChatTurnContext>> chat_turn_context() override;
    boost::asio::awaitable<void> append_references(std::vector<context::ContextResolverReference> references) override;
    boost::asio::awaitable<void> save_fee_usage(FeeUsageEvent event) override;
    std::optional<bool> related_to_workspace() const override;
    std::optional<ShallowMementoType> smt() const override;
    std::optional<chat_turn::CoreMemoryType> cmt() const override;
    std::optional<bool> refresh_project_memento() const override;
    std::optional<agent::AgentDefinition> agent_definition() const override;
    boost::asio::awaitable<std::optional<std::string>> custom_agent_prompt() override;
    agent_v3::AgentType agent_type() const override { return f_.agent_provider->agent_type(); }
    bool agent_process_support() const override { return f_.agent_process_support; }
    std::shared_ptr<agent::AgentProvider> agent_provider() const override { return f_.agent_provider; }
    bool is_local_task_strategy() const override { return f_.is_local_task_strategy; }
    std::string agent_name() const override { return f_.agent_provider->name(); }
    SharedChatContextEntity fork_for_sub_agent(std::shared_ptr<agent::AgentProvider> provider,
                                               SharedCustomModel model) const override;
    SharedChatContextEntity fork_with_model_info(SharedCustomModel model) const override;
    std::vector<agent_v3::AgentType> agent_type_chain() const override;
    std::shared_ptr<agent::AgentProvider> parent_agent_provider() const override { return f_.parent_agent_provider; }
    boost::asio::awaitable<void> update_content_message(TypedMessageContent update) override;
    boost::asio::awaitable<void> flush_content_message() override;
    boost::asio::awaitable<std::expected<SharedChatContextEntity, ChatServiceError>> new_turn_in_stream(
        NewTurnInStreamArgs args) override;
    boost::asio::awaitable<void> send_session_title(SessionTitleEventPayload payload) override;
    boost::asio::awaitable<std::optional<TurnContentMessage>> get_turn_content_message() override;
    boost::asio::awaitable<void> wait_snapshot_handle() override;
    boost::asio::awaitable<void> wait_ckg_retrieve() override;
    boost::asio::awaitable<std::optional<MessagePlanItem>> update_content_message_if_need_upsert_finish(
        std::string label) override;
    boost::asio::awaitable<void> snapshot_chat_turn_finish() override;
    boost::asio::awaitable<void> notify_usage(NotifyUsageEvent event) override;
    boost::asio::awaitable<void> content_filter_warning(LLMContentFilterWarningEvent event) override;
    boost::asio::awaitable<void> upsert_turn_notification(NotificationPayload notification) override;
    boost::asio::awaitable<void> update_snapshot_info(
        std::string toolcall_id, std::vector<framework::tool::FileToolcallDataChange> changes) override;
    boost::asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
    get_message_ai_edit_file_diff_list(snapshot::AiEditFileDiffListRequest request) override;
    boost::asio::awaitable<std::expected<std::vector<ChatMessageRecord>, std::string>>
    get_all_user_messages_without_content_by_session_id(std::string session_id) override;
    std::shared_ptr<const chat_turn::Context> render_context() const override { return f_.render_context; }
    std::shared_ptr<const RenderVariables> render_variables() const override { return f_.render_variables; }
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return f_.gen_task_context; }
    std::optional<protocol::RuntimeEnvironmentListResponse> runtime_environment_list() const override {
        return f_.agent_context.runtime_environment_list;
    }
    std::optional<RequestFlags> request_flags() const override { return f_.request_flags; }
    bool request_switch() const override { return f_.request_switch; }
    boost::asio::awaitable<bool> previous_turn_user_canceled() override { co_return f_.previous_turn_user_canceled; }
    boost::asio::awaitable<TurnTools> tool_provider(SharedCustomModel model, bool native_function_call) override;
    boost::asio::awaitable<std::optional<WorkspaceItems>> workspace_context() override;
    boost::asio::awaitable<void> receive_retrieved_items(WorkspaceItems items) override;
    bool retrieve_workspace_in_plan() const override { return f_.retrieve_workspace_in_plan; }
    boost::asio::awaitable<std::optional<WorkspaceItems>> take_ckg_retrieve_result() override;
    // The second list of the turn's last retrieval, as received.
    std::optional<WorkspaceItems> retrieved_items() const;

    // The one path of every item to the IDE; a gone IDE drops it silently.
    boost::asio::awaitable<void> send_to_frontend(ChatStreamItem item, std::string caller);
    boost::asio::awaitable<void> send_event(std::string name, boost::json::value payload,
                                            std::string caller);
    // The same with the payload as its compact JSON text.
    boost::asio::awaitable<void> send_text_event(std::string name, std::string payload, std::string caller);
    boost::asio::awaitable<void> send_chat_event(ServerSendChatEvent event, std::string caller);
    // The last event of a turn: "done" with the status.
    boost::asio::awaitable<void> send_done(chat_turn::ChatTurnStatus status);
    // The request's timing record as a "timing_events" event; with `first_token` at most once per
    // turn.
    boost::asio::awaitable<void> send_timing_events(bool first_token);

    const std::string& turn_id() const { return f_.turn_id; }
    ChatMessageType message_type() const { return f_.message_type; }
    const std::optional<std::string>& task_id() const { return f_.task_id; }
    const base::CancellationToken& cancellation_token() const { return f_.cancellation_token; }

    // The latest assistant message of the session, as stored.
    struct ContentMessage {
        std::string message_id;
        std::optional<std::string> reply_to_message_id;
        chat_message::ChatMessageContent content;
    };
    boost::asio::awaitable<std::optional<ContentMessage>> get_content_message();

private:
    friend class ChatContextEntityImplBuilder;
    std::shared_ptr<ChatContextEntityImpl> copy_with(Fields fields) const {
        return std::make_shared<ChatContextEntityImpl>(Private{}, std::move(fields));
    }
    // The throttle of the content writes: the update is made only when it is written.
    boost::asio::awaitable<void> update_content_from(ContentSource update);
    // The sequence number to write `update` with now, or nothing when the throttle keeps it (moved
    // out of `update`) for a later write.
    std::optional<std::uint64_t> content_due(ContentSource& update);
    boost::asio::awaitable<void> write_content(TypedMessageContent update, std::uint64_t seq);
    // Starts the write of a due update without waiting for it, when no other write of the content
    // is under way; false, with `update` left unmade, when one is.
    bool write_content_behind(ContentSource& update, std::uint64_t seq);
    static boost::asio::awaitable<void> land_content(std::shared_ptr<ThrottleCell> cell,
                                                     std::shared_ptr<base::AsyncRwLock<bool>> order_lock,
                                                     std::shared_ptr<chat_message::ChatMessageService> messages,
                                                     std::string message_id, std::string session_id,
                                                     chat_message::ChatMessageContent content, std::uint64_t seq,
                                                     base::AsyncRwLock<bool>::WriteGuard order,
                                                     base::AsyncRwLock<std::uint64_t>::WriteGuard written);
    // Waits for the content write under way, if any.
    boost::asio::awaitable<void> settle_content_writes();
    boost::asio::awaitable<void> save_turn_context(chat_turn::ChatTurnContext context, std::string error_prefix);
    boost::asio::awaitable<void> clear_queue_id();
    // The same when nothing holds the queue id or waits for it; false, and nothing done, otherwise.
    bool clear_queue_id_at_once();
    boost::asio::awaitable<void> leave_server_queue();
    boost::asio::awaitable<void> snapshot_interrupted_writes();
    boost::asio::awaitable<void> wait_slot(TaskSlot& slot, std::string none_line, std::string done_line,
                                           bool with_result, std::string join_line);
    std::optional<std::int32_t> token_limit() const;

    Fields f_;
};

// The stored form of streamed content.
chat_message::ChatMessageContent to_message_content(const TypedMessageContent& content);
TypedMessageContent to_typed_content(const chat_message::ChatMessageContent& content);

// The render context's document contexts as the IDE's document references; a document without
// title and address is left out.
std::optional<DocsetReferenceData> doc_references_of(const chat_turn::Context& context);
std::optional<ModelSmartSelectionMeta> smart_selection_meta_of(const SharedCustomModel& model);

// The agent type the IDE is told: the v3 kinds by their base kind.
agent_v3::AgentType reported_agent_type(agent_v3::AgentType type);
std::string reported_agent_id(std::string agent_id);
// "v3" or "v2" for a turn not started in the v3 process.
std::string_view chat_process_version_of(agent_v3::AgentType type);

// The thousands form of a token count: n / 10 rounded down / 100 with two decimals; under 10,
// n / 1000 with three decimals.
std::string format_token_thousands(std::uint32_t n);

}  // namespace corvo::chat

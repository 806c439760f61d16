#pragma once
// The chat service: the chat stream of a new message and of an interrupted turn, its stop, the
// messages appended to a running task and the session operations of the chat. Operations whose
// area is not built yet answer a `System` error naming them.

#include "domain/todo_list/todo_list_service.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/chat/chat_dispatch.hpp"
#include "domain/records/chat_turn/chat_event_records.hpp"
#include "domain/records/chat/chat_stream.hpp"
#include "domain/chat/chat_message_data_page.hpp"
#include "domain/chat/chat_model_choice.hpp"
#include "domain/records/model/model_extra_config.hpp"
#include "domain/chat/chat_operation_records.hpp"
#include "domain/records/chat_turn/chat_request_records.hpp"
#include "domain/chat/chat_run_state.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"
#include "domain/chat/chat_service_tasks.hpp"
#include "domain/chat/chat_stop.hpp"
#include "domain/chat/chat_task_strategy.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/chat/server_history_cache.hpp"
#include "domain/chat/session_title.hpp"
#include "domain/chat/turn_task.hpp"
#include "domain/chat_session/chat_session_service.hpp"

#include "corvo/base/shared_value.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

namespace corvo::tracing {
class TracingSpan;
}
namespace corvo::base {
class TaskSet;
}
namespace corvo::chat_message {
class ChatMessageService;
struct ChatMessage;
struct PageWithAnswerTurns;
}
namespace corvo::chat_turn {
class ChatTurnService;
struct ChatTurnEntity;
}
namespace corvo::task {
class TaskServiceV2;
class CloudTaskService;
}  // namespace corvo::task
namespace corvo::snapshot {
class AgentSnapshotService;
}
namespace corvo::prompt {
class ChatPromptBuilder;
struct ChatPromptContext;
}
namespace corvo::model {
class AutoModePrefetch;
class AutoModeCatalogue;
class ModelService;
}  // namespace corvo::model
namespace corvo::history_v2 {
class HistoryV2Service;
}
namespace corvo::agent {
class AgentService;
}
namespace corvo::ckg {
class CKGService;
}
namespace corvo::memory {
class CoreMemoryService;
}
namespace corvo::worktree {
class WorktreeService;
}
namespace corvo::content_security {
class ContentSecurityService;
}
namespace corvo::rules {
class RuleServiceRegistry;
}

namespace corvo::chat {

struct MessagePageWithCount;

// A turn's stream holds at most this many unread items; a sender then waits.
inline constexpr std::size_t chat_turn_channel_capacity = 10;

template <class T>
using ChatResult = boost::asio::awaitable<std::expected<T, ChatServiceError>>;

class GeneralChatService;

// The operations in slot order.
class ChatService {
public:
    virtual ~ChatService() = default;
    virtual std::type_index type_id() const { return typeid(ChatService); }
    // Reuses the project's session of that type without messages, else creates one.
    virtual ChatResult<ChatSession> create_session(std::shared_ptr<const AgentContext> context, std::string project_id,
                                                   ChatSessionType session_type);
    // One page of the project's sessions with messages, each with its look-ups, and the total.
    virtual ChatResult<SessionList> get_sessions(std::shared_ptr<const AgentContext> context, std::string project_id,
                                                 ChatSessionType session_type, std::optional<std::uint64_t> limit,
                                                 std::optional<std::uint64_t> offset);
    virtual ChatResult<std::uint64_t> count_sessions(std::string project_id, ChatSessionType session_type);
    // A new turn: the receiver yields its events until "done" or an error item.
    virtual ChatResult<ChatStreamReceiver> chat(ChatServiceRequest request);
    // After a stream's "done" or error item; `message_id` is empty when the request had none.
    virtual boost::asio::awaitable<void> chat_stopped_handle(std::shared_ptr<const AgentContext> context,
                                                             std::string session_id, std::string message_id);
    // The same turn and messages, a new run.
    virtual ChatResult<ChatStreamReceiver> resume_chat(ChatServiceRequest request);
    // One page of the session's messages (10 when no page size is given), oldest first.
    virtual ChatResult<ChatMessagePage> get_messages(std::shared_ptr<const AgentContext> context,
                                                     std::string session_id, std::optional<std::uint32_t> page_size,
                                                     std::optional<std::string> page_token);
    // The same page with each turn held once; by default made of `get_messages`.
    virtual ChatResult<ChatMessagePageParts> get_message_page(std::shared_ptr<const AgentContext> context,
                                                              std::string session_id,
                                                              std::optional<std::uint32_t> page_size,
                                                              std::optional<std::string> page_token);
    // `get_message_page`, `messages`' count of the session's live user messages and `sessions`'
    // read of the session, each run to its end (chat_message_page_read.hpp); by default at once,
    // each on its own.
    virtual boost::asio::awaitable<MessagePageWithCount> get_message_page_with_count(
        std::shared_ptr<const AgentContext> context, std::string session_id, std::optional<std::uint32_t> page_size,
        std::optional<std::string> page_token, std::shared_ptr<chat_message::ChatMessageService> messages,
        std::shared_ptr<chat_session::ChatSessionService> sessions);
    virtual ChatResult<std::vector<ChatMessageWithTurn>> get_messages_by_messages_ids(
        std::shared_ptr<const AgentContext> context, std::vector<std::string> message_ids);
    // Moves the sessions of one project to another.
    virtual ChatResult<void> migrate_sessions_to_other_project(std::string from_project_id,
                                                                 std::string to_project_id) = 0;
    // Makes the sessions of one project belong to another as well.
    virtual ChatResult<void> link_sessions_to_other_project(std::string from_project_id,
                                                              std::string to_project_id) = 0;
    virtual ChatResult<void> delete_session(std::shared_ptr<const AgentContext> context, std::string session_id,
                                            std::string project_id);
    virtual ChatResult<void> delete_user_message_with_all_related_assistant_messages(
        std::shared_ptr<const AgentContext> context, std::string message_id);
    virtual ChatResult<void> archive_message_after_or_including_specific_message(
        std::shared_ptr<const AgentContext> context, std::string message_id);
    // Never fails; the final entry of a task that finished as it was stopped.
    virtual ChatResult<std::optional<MessageInfo>> stop_chat(std::shared_ptr<const AgentContext> context,
                                                             std::optional<std::string> session_id,
                                                             std::optional<std::string> user_message_id);
    virtual ChatResult<void> migrate_chat_history(std::shared_ptr<const AgentContext> context,
                                                  ChatHistoryToMigrate history);
    virtual ChatResult<OptimizedUserInput> optimize_user_input(std::shared_ptr<const AgentContext> context,
                                                               OptimizeUserInputRequest request);
    // Asks a model for the session's title and stores it.
    virtual ChatResult<std::string> generate_session_title(std::shared_ptr<const AgentContext> context,
                                                           SessionTitleRequest request);
    // The usage and cost the back end reports; `session_id` is what the IDE sends as a message id.
    virtual ChatResult<ChatTurnCostDetail> get_chat_turn_cost_detail(std::shared_ptr<const AgentContext> context,
                                                                     std::string session_id);
    virtual ChatResult<void> append_msg(AppendMsgInput input);
    // Starts the session's snapshot job for the user message; the handle reports its end.
    virtual TurnTaskHandle spawn_snapshot_task(agent_v3::AgentType agent_type, const AgentContext& context,
                                               std::string session_id, std::string project_id,
                                               std::string user_message_id);
    virtual ChatResult<void> update_session_title(std::string session_id, std::string session_title);
    // None when the session has no turn.
    virtual ChatResult<std::optional<SessionStatus>> get_latest_session_status(std::string session_id);
    // Writes the session as Markdown to `file_path` (its folder made when missing); the written path.
    virtual ChatResult<std::string> export_past_chat(std::shared_ptr<const AgentContext> context,
                                                     std::string session_id, std::string file_path,
                                                     std::optional<std::string> header);
    // A new session holding the source session's messages up to the target message.
    virtual ChatResult<ForkSessionResponse> fork_session(std::string source_session_id,
                                                         std::string target_message_id, std::string project_id);
};

// The back end's usage of a session.
using SessionUsageFetch = std::function<boost::asio::awaitable<std::expected<GetSessionUsageResponse, common::HandlerError>>(
    const AgentContext& context, GetSessionUsageRequest request)>;

// Collaborators a test replaces.
struct ChatServiceOptions {
    ChatRunStateMap* run_states = &chat_service_state_map();
    // The model choice's sources; when absent, the model manager below with the service's auto-mode
    // pick and the dynamic configuration.
    std::optional<ChatModelSources> model_sources;
    // The task strategy when the agent type leaves it open; the environment and the gate when absent.
    std::function<boost::asio::awaitable<AgentTaskServiceStrategy>(const AgentContext&)> task_strategy;
    StopSleep stop_sleep;
    SessionAgentProcessMap* agent_processes = &session_agent_process_map();
    // The model catalogue: it records each chat's model choice; start-up hands in the process's,
    // without one the service keeps an empty catalogue of its own.
    model::SharedModelManager* model_manager = nullptr;
    // The agent database's optimisation step, timed beside each chat; none is run when absent.
    DbOptimizationStep db_optimization;
    // The server history id cache; the process-wide one when null.
    ServerHistoryIdsCache* server_history = nullptr;
    // What a build of that cache runs; the build over the service's own handles when absent.
    ServerHistoryIdsBody server_history_body;
    // The analytics events of the session title; the process-wide collector when absent.
    SessionTitleReport title_report;
    // The rule services of projects, whose attachments a revert drops; none are dropped when null.
    std::shared_ptr<rules::RuleServiceRegistry> rule_registry;
    // The usage call of the cost detail; the back end's JSON call when absent.
    SessionUsageFetch session_usage;
    // The dynamic configuration a new session's limits come from; the process-wide cache when absent.
    DynamicConfigReader dynamic_config;
    // The todo switch of each turn's tools; without it todo_write is never offered.
    std::shared_ptr<todo_list::TodoListService> todo_lists;
};

// A turn's session and its agent process: as stored, and as the turn runs it.
struct TurnAgentProcess {
    ChatSession session;
    bool stored_v3 = false;
    bool v3 = false;
    bool is_worktree = false;  // the session's worktree is active
    agent_v3::AgentType agent_type{};
    model::ApplicationConfig config;  // the user's switches
};

// Steps of a turn's start (chat_service_turn_start.hpp).
struct TurnResponse;
struct SavedTurn;

class ChatServiceImpl final : public ChatService {
public:
    ChatServiceImpl(ChatErrorToStatus to_status, std::shared_ptr<chat_session::ChatSessionService> sessions,
                    std::shared_ptr<chat_message::ChatMessageService> messages,
                    std::shared_ptr<chat_turn::ChatTurnService> turns,
                    std::shared_ptr<task::TaskServiceV2> task_v2, std::shared_ptr<task::CloudTaskService> cloud_task,
                    std::shared_ptr<snapshot::AgentSnapshotService> snapshots,
                    std::shared_ptr<GeneralChatService> general_chat,
                    std::shared_ptr<prompt::ChatPromptBuilder> prompt_builder,
                    std::shared_ptr<model::AutoModePrefetch> auto_prefetch,
                    std::shared_ptr<model::AutoModeCatalogue> auto_catalogue,
                    // Neighbours not handed in are their stand-ins.
                    std::shared_ptr<history_v2::HistoryV2Service> history = nullptr,
                    std::shared_ptr<agent::AgentService> agents = nullptr,
                    std::shared_ptr<model::ModelService> models = nullptr,
                    std::shared_ptr<ckg::CKGService> ckg = nullptr,
                    std::shared_ptr<memory::CoreMemoryService> core_memory = nullptr,
                    std::shared_ptr<worktree::WorktreeService> worktrees = nullptr,
                    std::shared_ptr<content_security::ContentSecurityService> content_security = nullptr);
    ~ChatServiceImpl() override;

    void set_options(ChatServiceOptions options);
    // The turns dispatched and not ended yet.
    base::TaskSet& turn_tasks() { return *turn_tasks_; }

    std::type_index type_id() const override { return typeid(ChatServiceImpl); }
    ChatResult<ChatStreamReceiver> chat(ChatServiceRequest request) override;
    boost::asio::awaitable<void> chat_stopped_handle(std::shared_ptr<const AgentContext> context,
                                                     std::string session_id, std::string message_id) override;
    ChatResult<ChatStreamReceiver> resume_chat(ChatServiceRequest request) override;
    ChatResult<void> migrate_sessions_to_other_project(std::string from_project_id,
                                                         std::string to_project_id) override;
    ChatResult<void> link_sessions_to_other_project(std::string from_project_id, std::string to_project_id) override;
    ChatResult<std::optional<MessageInfo>> stop_chat(std::shared_ptr<const AgentContext> context,
                                                     std::optional<std::string> session_id,
                                                     std::optional<std::string> user_message_id) override;
    ChatResult<void> append_msg(AppendMsgInput input) override;
    TurnTaskHandle spawn_snapshot_task(agent_v3::AgentType agent_type, const AgentContext& context,
                                       std::string session_id, std::string project_id,
                                       std::string user_message_id) override;
    ChatResult<void> update_session_title(std::string session_id, std::string session_title) override;
    ChatResult<std::string> generate_session_title(std::shared_ptr<const AgentContext> context,
                                                   SessionTitleRequest request) override;
    ChatResult<ChatSession> create_session(std::shared_ptr<const AgentContext> context, std::string project_id,
                                           ChatSessionType session_type) override;
    ChatResult<SessionList> get_sessions(std::shared_ptr<const AgentContext> context, std::string project_id,
                                         ChatSessionType session_type, std::optional<std::uint64_t> limit,
                                         std::optional<std::uint64_t> offset) override;
    ChatResult<std::uint64_t> count_sessions(std::string project_id, ChatSessionType session_type) override;
    ChatResult<ChatMessagePage> get_messages(std::shared_ptr<const AgentContext> context, std::string session_id,
                                             std::optional<std::uint32_t> page_size,
                                             std::optional<std::string> page_token) override;
    ChatResult<ChatMessagePageParts> get_message_page(std::shared_ptr<const AgentContext> context,
                                                      std::string session_id, std::optional<std::uint32_t> page_size,
                                                      std::optional<std::string> page_token) override;
    // With this service's own message store, the three are read in one read transaction.
    boost::asio::awaitable<MessagePageWithCount> get_message_page_with_count(
        std::shared_ptr<const AgentContext> context, std::string session_id, std::optional<std::uint32_t> page_size,
        std::optional<std::string> page_token, std::shared_ptr<chat_message::ChatMessageService> messages,
        std::shared_ptr<chat_session::ChatSessionService> sessions) override;
    ChatResult<std::vector<ChatMessageWithTurn>> get_messages_by_messages_ids(
        std::shared_ptr<const AgentContext> context, std::vector<std::string> message_ids) override;
    ChatResult<void> delete_session(std::shared_ptr<const AgentContext> context, std::string session_id,
                                    std::string project_id) override;
    ChatResult<void> delete_user_message_with_all_related_assistant_messages(std::shared_ptr<const AgentContext> context,
                                                                             std::string message_id) override;
    ChatResult<void> archive_message_after_or_including_specific_message(std::shared_ptr<const AgentContext> context,
                                                                         std::string message_id) override;
    ChatResult<void> migrate_chat_history(std::shared_ptr<const AgentContext> context,
                                          ChatHistoryToMigrate history) override;
    ChatResult<OptimizedUserInput> optimize_user_input(std::shared_ptr<const AgentContext> context,
                                                       OptimizeUserInputRequest request) override;
    ChatResult<ChatTurnCostDetail> get_chat_turn_cost_detail(std::shared_ptr<const AgentContext> context,
                                                             std::string session_id) override;
    ChatResult<std::optional<SessionStatus>> get_latest_session_status(std::string session_id) override;
    ChatResult<std::string> export_past_chat(std::shared_ptr<const AgentContext> context, std::string session_id,
                                             std::string file_path, std::optional<std::string> header) override;
    ChatResult<ForkSessionResponse> fork_session(std::string source_session_id, std::string target_message_id,
                                                 std::string project_id) override;

private:
    // The page's parts from a page read with its answers' turns, and the steps that follow the read.
    // A task strategy decided during the read is `strategy`, or `strategy_threw` when deciding threw.
    ChatResult<ChatMessagePageParts> message_page_of(std::shared_ptr<const AgentContext> context,
                                                     std::string session_id, chat_message::PageWithAnswerTurns read,
                                                     std::optional<AgentTaskServiceStrategy> strategy = std::nullopt,
                                                     std::exception_ptr strategy_threw = nullptr);
    // Rebuilds the server history id cache of `session_id`; failures are logged.
    boost::asio::awaitable<void> rebuild_server_history(AgentContext context, std::string session_id);
    // Deletes the session when no live user message is left in it; failures are logged after `what`.
    boost::asio::awaitable<void> drop_session_without_user_messages(std::string session_id, std::string what);
    ChatResult<ChatStreamReceiver> start_chat(ChatServiceRequest& request, std::optional<RunClaim>& claim,
                                             std::optional<std::string>& stored_turn_id);
    // The content security check of a turn's input: the notices the turn starts with, or the error
    // of a blocked input (recorded as a refused turn).
    ChatResult<std::vector<NotificationPayload>> check_input_content(ChatServiceRequest& request, AgentContext& context,
                                                                     std::string user_message_id);
    ChatResult<TurnAgentProcess> settle_agent_process(AgentContext& context, std::string session_id,
                                                      agent_v3::AgentType requested);
    ChatResult<void> store_user_message(std::string session_id, std::vector<StandardChatMessagePart> content,
                                        std::string user_message_id);
    boost::asio::awaitable<prompt::ChatPromptContext> build_prompt_context(
        AgentContext& context, ChatServiceRequest& request, std::shared_ptr<const model::CustomModel> model_info,
        std::string user_message_id, bool decouple);
    ChatResult<std::vector<std::string>> message_history(AgentContext& context, std::string session_id,
                                                         std::optional<std::uint32_t> limit);
    ChatResult<TurnResponse> create_response(AgentContext& context, ChatServiceRequest& request,
                                             TurnAgentProcess& process, std::string user_message_id,
                                             std::vector<std::string> history_ids,
                                             base::SharedValue<std::vector<StandardChatMessagePart>> user_query,
                                             prompt::ChatPromptContext& prompt_context,
                                             std::shared_ptr<const model::CustomModel> model_info);
    ChatResult<SavedTurn> save_turn(AgentContext& context, ChatServiceRequest& request, TurnAgentProcess& process,
                                    std::shared_ptr<const model::CustomModel> model_info,
                                    prompt::ChatPromptContext& prompt_context, std::shared_ptr<agent::AgentProvider> provider,
                                    std::string user_message_id, std::string response_message_id,
                                    std::string trace_id, bool decouple,
                                    base::SharedValue<std::vector<StandardChatMessagePart>> user_query);
    tracing::TracingSpan announce_dispatch(const AgentContext& context, std::int64_t start, bool enable_v3,
                                           const std::string& session_id, const std::string& user_message_id,
                                           const std::vector<std::string>& history_ids, bool inline_chat,
                                           const std::vector<StandardChatMessagePart>& message_content);
    boost::asio::awaitable<bool> runs_locally(AgentContext& context, std::string session_id,
                                              agent_v3::AgentType agent_type, model::ApplicationConfig config);
    ChatResult<ChatStreamReceiver> start_resume(ChatServiceRequest& request, chat_message::ChatMessage response,
                                               chat_turn::ChatTurnEntity turn);
    boost::asio::awaitable<AgentTaskServiceStrategy> task_strategy(AgentContext context);
    ChatStrategies strategies() const;
    ServerHistoryIdsCache& server_history();
    ServerHistoryIdsBody server_history_body() const;
    // Stores the refused message, an empty response and a failed turn; the error the chat ends with.
    boost::asio::awaitable<ChatServiceError> record_blocked_message(ChatServiceRequest request,
                                                                    std::string user_message_id,
                                                                    std::string rule_name, std::string detail);
    SessionTitleServices title_services() const;
    // The agent that serves a turn: the stored custom agent, else the built-in one of its type.
    boost::asio::awaitable<std::shared_ptr<agent::AgentProvider>> agent_provider(AgentContext context,
                                                                          agent_v3::AgentType agent_type,
                                                                          std::optional<std::string> agent_id);

    ChatErrorToStatus to_status_;
    std::shared_ptr<chat_session::ChatSessionService> sessions_;
    std::shared_ptr<chat_message::ChatMessageService> messages_;
    std::shared_ptr<chat_turn::ChatTurnService> turns_;
    std::shared_ptr<task::TaskServiceV2> task_v2_;
    std::shared_ptr<task::CloudTaskService> cloud_task_;
    std::shared_ptr<snapshot::AgentSnapshotService> snapshots_;
    std::shared_ptr<GeneralChatService> general_chat_;
    std::shared_ptr<prompt::ChatPromptBuilder> prompt_builder_;
    std::shared_ptr<model::AutoModePrefetch> auto_prefetch_;
    std::shared_ptr<model::AutoModeCatalogue> auto_catalogue_;
    std::shared_ptr<history_v2::HistoryV2Service> history_;
    std::shared_ptr<agent::AgentService> agents_;
    std::shared_ptr<model::ModelService> models_;
    std::shared_ptr<ckg::CKGService> ckg_;
    std::shared_ptr<memory::CoreMemoryService> core_memory_;
    std::shared_ptr<worktree::WorktreeService> worktrees_;
    std::shared_ptr<content_security::ContentSecurityService> content_security_;
    ChatServiceOptions options_;
    std::unique_ptr<model::SharedModelManager> own_models_;
    std::shared_ptr<base::TaskSet> turn_tasks_;
};

// Arms on a resumed turn set back in progress: dropped before the hand-over, it logs the rollback
// and sets the turn failed in the background.
class ResumeRollbackGuard {
public:
    ResumeRollbackGuard(std::string turn_id, std::shared_ptr<chat_turn::ChatTurnService> turns,
                        base::TaskSet& background);
    ResumeRollbackGuard(const ResumeRollbackGuard&) = delete;
    ResumeRollbackGuard& operator=(const ResumeRollbackGuard&) = delete;
    ~ResumeRollbackGuard();
    void disarm() { dispatched_ = true; }

private:
    std::string turn_id_;
    std::shared_ptr<chat_turn::ChatTurnService> turns_;
    base::TaskSet* background_;
    bool dispatched_ = false;
};

}  // namespace corvo::chat

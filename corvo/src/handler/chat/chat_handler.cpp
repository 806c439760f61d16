#include "handler/chat/chat_handler.hpp"
#include "domain/chat/chat_message_page_read.hpp"
#include "handler/status.hpp"

#include "corvo/base/log.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "handler/chat/chat_args.hpp"
#include "handler/model/model_handler.hpp"
#include "handler/validate.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "infrastructure/adapter/queue/queue_adapter.hpp"
#include "domain/chat/chat_message_data.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/worktree/worktree_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "infrastructure/telemetry/timing_events.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <variant>

namespace corvo::handler {

namespace asio = boost::asio;

namespace {

constexpr std::string_view chat_handler_type = "corvo::handler::chat::handler::ChatHandler";

bool is_refactoring_agent(agent_v3::AgentType type) {
    using agent_v3::AgentType;
    return type == AgentType::refactor_scoper || type == AgentType::refactor_finder ||
           type == AgentType::refactor_planner || type == AgentType::refactor_incrementer;
}

asio::awaitable<void> stop_chat(Request request, BaseHandler& base,
                                std::shared_ptr<const chat::AgentContext> context) {
    auto args = validate_dto<StopChatArgs>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto service = base.service<chat::ChatService>();
    auto entry = co_await service->stop_chat(std::move(context), std::move(args->session_id),
                                             std::move(args->user_message_id));
    if (!entry) {
        auto status = chat_error_status(std::move(entry.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    (void)co_await base.send_success(*entry);
}

asio::awaitable<void> append_msg(Request request, BaseHandler& base) {
    auto args = validate_dto<SendMsgToChatArgs>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    chat::AppendMsgInput input;
    // Both words are ASCII, and no other character lower-cases into an ASCII letter that could
    // spell one, so an ASCII lower-casing decides exactly as a full one.
    std::string decision = args->decision;
    for (char& c : decision) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (decision == "newquery") {
        input.decision = chat::AppendMsgDecision::NewQuery;
    } else if (decision == "delquery") {
        input.decision = chat::AppendMsgDecision::DelQuery;
    } else {
        auto status =
            new_status(1010001, "Invalid decision value: " + args->decision + ", expected 'newquery' or 'delquery'");
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    input.task_id = std::move(args->task_id);
    input.message_id = std::move(args->message_id);
    input.message = std::move(args->message);
    input.extra_chat_params = chat::ExtraChatParams{std::move(args->parsed_query), args->asr_times};
    input.use_inbox = args->use_inbox.value_or(false);
    auto service = base.service<chat::ChatService>();
    auto done = co_await service->append_msg(std::move(input));
    if (!done) {
        auto status = chat_error_status(std::move(done.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    (void)co_await base.send_empty_success();
}

// The request's arguments, or none after the validation reply went out.
template <class Args>
asio::awaitable<std::optional<Args>> decoded(Request request, BaseHandler& base) {
    auto args = validate_dto<Args>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return std::nullopt;
    }
    co_return std::move(*args);
}

asio::awaitable<void> send_done(BaseHandler& base, std::expected<void, chat::ChatServiceError> done) {
    if (!done) {
        auto status = chat_error_status(std::move(done.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    (void)co_await base.send_empty_success();
}

asio::awaitable<void> delete_message(Request request, BaseHandler& base,
                                     std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<DeleteMessageArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto done = co_await service->delete_user_message_with_all_related_assistant_messages(std::move(context),
                                                                                         std::move(args->message_id));
    co_await send_done(base, std::move(done));
}

asio::awaitable<void> delete_session(Request request, BaseHandler& base,
                                     std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<DeleteSessionArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto done =
        co_await service->delete_session(std::move(context), std::move(args->session_id), std::move(args->project_id));
    co_await send_done(base, std::move(done));
}

asio::awaitable<void> revert_message(Request request, BaseHandler& base,
                                     std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<ArchiveMessageArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto done = co_await service->archive_message_after_or_including_specific_message(std::move(context),
                                                                                     std::move(args->message_id));
    co_await send_done(base, std::move(done));
}

asio::awaitable<void> jump_queue_task(Request request, BaseHandler& base,
                                      std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<JumpQueueTaskArgs>(std::move(request), base);
    if (!args) co_return;
    auto queue = base.service<queue::TaskQueueAdapter>();
    http::HTTPClient client = adapter::new_gateway_client(*context);
    queue::JumpQueueTaskRequest jump{std::move(args->queue_id)};
    auto reply = co_await queue->jump_queue_task(std::move(client), std::move(jump));
    if (!reply) {
        auto status = request_error_to_status(std::move(reply.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    (void)co_await base.send_empty_success();
}

asio::awaitable<void> create_session(Request request, BaseHandler& base,
                                     std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<CreateSessionArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto session = co_await service->create_session(std::move(context), std::move(args->project_id),
                                                    args->session_type.value_or(chat::ChatSessionType::side_chat));
    if (!session) {
        auto status = chat_error_status(std::move(session.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    CreateSessionResponse reply{session_data_of(*session, std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
    // A new session has no title and no message yet.
    reply.session.name.clear();
    (void)co_await base.send_success(std::move(reply));
}

std::optional<chat::WorktreeData> worktree_data_of(const std::optional<worktree::WorktreeRecord>& record) {
    if (!record) return std::nullopt;
    return chat::WorktreeData{record->worktree_id,          record->worktree_path,        record->worktree_branch,
                              record->worktree_status,      record->merged_source_branch, record->merged_target_branch,
                              record->merged_source_hash,   record->merged_target_hash,   record->merged_at};
}

asio::awaitable<void> get_sessions(Request request, BaseHandler& base,
                                   std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<GetSessionsArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto list = co_await service->get_sessions(std::move(context), std::move(args->project_id),
                                               args->session_type.value_or(chat::ChatSessionType::side_chat),
                                               args->limit, args->offset);
    if (!list) {
        auto status = chat_error_status(std::move(list.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    GetSessionsResponse reply;
    reply.sessions.reserve(list->sessions.size());
    for (auto& e : list->sessions)
        reply.sessions.push_back(session_data_of(e.session, e.first_user_message, std::move(e.first_turn_parsed_query),
                                                 e.session_status, worktree_data_of(e.worktree)));
    reply.total_count = list->total;
    (void)co_await base.send_success(std::move(reply));
}

asio::awaitable<void> count_sessions(Request request, BaseHandler& base) {
    auto args = co_await decoded<CountSessionsArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto count = co_await service->count_sessions(std::move(args->project_id),
                                                  args->session_type.value_or(chat::ChatSessionType::side_chat));
    if (!count) {
        auto status = chat_error_status(std::move(count.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    CountSessionsResponse reply{*count};
    (void)co_await base.send_success(reply);
}

asio::awaitable<void> get_messages(Request request, BaseHandler& base,
                                   std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<GetMessagesArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto messages = base.service<chat_message::ChatMessageService>();
    auto sessions = base.service<chat_session::ChatSessionService>();
    // All three run to their end: none is cancelled when another fails. The session's support is
    // read beside the page; only a page that was read uses it.
    auto read = co_await service->get_message_page_with_count(std::move(context), args->session_id, args->page_size,
                                                              args->next_page_token, std::move(messages),
                                                              std::move(sessions));
    const chat::AgentProcessSupport support = agent_process_support_of(read.session);
    auto& page = read.page;
    auto& count = read.user_message_count;
    if (!page) {
        auto status = chat_error_status(std::move(page.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    if (!count) {
        auto status = new_status(1000000, "Failed to get messages count: " + count.error().display());
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    std::string data = R"({"messages":)";
    std::string next_page_token = std::move(page->next_page_token);
    chat::append_page_messages_text(data, std::move(*page), support);
    data += R"(,"next_page_token":)";
    json::append_quoted(data, next_page_token);
    data += R"(,"total_count":)";
    data += std::to_string(*count);
    data += '}';
    (void)co_await base.send_success_text(std::move(data));
}

asio::awaitable<void> get_messages_by_message_ids(Request request, BaseHandler& base,
                                                  std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<GetMessagesByMessageIdsArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto found = co_await service->get_messages_by_messages_ids(std::move(context), std::move(args->message_ids));
    if (!found) {
        auto status = chat_error_status(std::move(found.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    const auto support = co_await get_agent_process_support(base, args->session_id);
    std::string data = R"({"messages":)";
    chat::append_messages_text(data, std::move(*found), support);
    data += '}';
    (void)co_await base.send_success_text(std::move(data));
}

asio::awaitable<void> chat_migrate(Request request, BaseHandler& base,
                                   std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<ChatMigrateArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    chat::ChatHistoryToMigrate history{std::move(args->project_id), std::move(args->session_id), args->created_at,
                                       args->updated_at, std::move(args->messages)};
    auto done = co_await service->migrate_chat_history(std::move(context), std::move(history));
    co_await send_done(base, std::move(done));
}

asio::awaitable<void> optimize_user_input(Request request, BaseHandler& base,
                                          std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<OptimizeUserInputArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    chat::OptimizeUserInputRequest input{std::move(args->user_input), std::move(args->placeholder_map),
                                         std::move(args->agent_type)};
    auto optimized = co_await service->optimize_user_input(std::move(context), std::move(input));
    if (!optimized) {
        auto status = chat_error_status(std::move(optimized.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    OptimizeUserInputResponse reply{std::move(optimized->optimized_input), std::move(optimized->trace_id)};
    (void)co_await base.send_success(std::move(reply));
}

asio::awaitable<void> chat_turn_cost_detail(Request request, BaseHandler& base,
                                            std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<GetChatTurnCostDetailArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto detail = co_await service->get_chat_turn_cost_detail(std::move(context), std::move(args->message_id));
    if (!detail) {
        auto status = chat_error_status(std::move(detail.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    (void)co_await base.send_success(std::move(*detail));
}

asio::awaitable<void> create_worktree(Request request, BaseHandler& base,
                                      std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<CreateWorkTreeArgs>(std::move(request), base);
    if (!args) co_return;
    auto worktrees = base.service<worktree::WorktreeService>();
    std::string branch = co_await worktrees->generate_branch_name(*context, std::move(args->parsed_query));
    auto created = co_await worktrees->create_worktree(*context, std::move(branch));
    if (!created) {
        (void)co_await base.send_error(std::move(created.error()));
        co_return;
    }
    // The worktree exists either way: a record or link that fails is logged, the reply stays the same.
    auto sessions = base.service<chat_session::ChatSessionService>();
    worktree::WorktreeMetaData made = *created;
    (void)co_await worktree::record_session_worktree(*worktrees, *sessions, *context, std::move(made));
    CreateWorkTreeResponse reply{std::move(created->current_branch_name), std::move(created->worktree_path)};
    (void)co_await base.send_success(std::move(reply));
}

asio::awaitable<void> remove_worktree(Request request, BaseHandler& base) {
    auto args = co_await decoded<RemoveWorkTreeArgs>(std::move(request), base);
    if (!args) co_return;
    auto worktrees = base.service<worktree::WorktreeService>();
    auto done = co_await worktrees->update_status_by_session_id(std::move(args->session_id),
                                                                chat::WorktreeStatus::deleted);
    if (!done) {
        auto status = new_status(1000000, "failed to mark worktree deleted: " + done.error().text());
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    bj::value empty = bj::object{};
    (void)co_await base.send_success(std::move(empty));
}

asio::awaitable<void> update_worktree_after_merge(Request request, BaseHandler& base) {
    auto args = co_await decoded<UpdateWorkTreeAfterMergeArgs>(std::move(request), base);
    if (!args) co_return;
    auto worktrees = base.service<worktree::WorktreeService>();
    auto done = co_await worktrees->update_worktree_after_merge(
        std::move(args->session_id), std::move(args->merged_target_branch), std::move(args->merged_target_hash),
        std::move(args->merged_source_branch), std::move(args->merged_source_hash), args->merged_at);
    if (!done) {
        auto status = new_status(1000000, "failed to update worktree after merge: " + done.error().text());
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    UpdateWorkTreeAfterMergeResponse reply{true};
    (void)co_await base.send_success(reply);
}

asio::awaitable<void> export_past_chat(Request request, BaseHandler& base,
                                       std::shared_ptr<const chat::AgentContext> context) {
    auto args = co_await decoded<ExportPastChatArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto path = co_await service->export_past_chat(std::move(context), std::move(args->session_id),
                                                   std::move(args->export_path), args->header_extra);
    if (!path) {
        auto status = chat_error_status(std::move(path.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    ExportPastChatResponse reply{std::move(*path)};
    (void)co_await base.send_success(std::move(reply));
}

asio::awaitable<void> fork_session(Request request, BaseHandler& base) {
    auto args = co_await decoded<ForkSessionArgs>(std::move(request), base);
    if (!args) co_return;
    auto service = base.service<chat::ChatService>();
    auto forked = co_await service->fork_session(std::move(args->session_id), std::move(args->message_id),
                                                 std::move(args->project_id));
    if (!forked) {
        auto status = chat_error_status(std::move(forked.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    (void)co_await base.send_success(std::move(*forked));
}


asio::awaitable<void> update_session_title(Request request, BaseHandler& base) {
    auto args = validate_dto<UpdateSessionTitleArgs>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto service = base.service<chat::ChatService>();
    auto done = co_await service->update_session_title(std::move(args->session_id), std::move(args->session_title));
    if (!done) {
        auto status = chat_error_status(std::move(done.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    (void)co_await base.send_empty_success();
}

// The timing events of one chat request, removed when the request ends or is dropped.
class TimingCollection {
public:
    explicit TimingCollection(std::string trace_id) : trace_id_(std::move(trace_id)) {
        telemetry::start_timing_events(trace_id_, telemetry::TimingKind::chat);
    }
    ~TimingCollection() { (void)telemetry::remove_timing_events(trace_id_, telemetry::TimingKind::chat); }
    TimingCollection(const TimingCollection&) = delete;
    TimingCollection& operator=(const TimingCollection&) = delete;

private:
    std::string trace_id_;
};

}  // namespace

chat::SessionData session_data_of(const chat::ChatSession& session,
                                  const std::optional<chat_message::ChatMessage>& first_user_message,
                                  std::optional<bj::value> first_turn_parsed_query,
                                  std::optional<chat::SessionStatus> status,
                                  std::optional<chat::WorktreeData> worktree) {
    chat::SessionData d;
    d.session_id = session.session_id;
    d.update_at = session.updated_at;
    d.created_at = session.created_at;
    d.agent_process_support = session.agent_process_support;
    d.first_turn_parsed_query = std::move(first_turn_parsed_query);
    d.session_status = status;
    d.worktree_data = std::move(worktree);
    std::string first_text;
    if (first_user_message) {
        const auto& content = first_user_message->content;
        if (const auto* general = std::get_if<chat_message::GeneralContent>(&content)) {
            for (const auto& part : general->parts) {
                if (const auto* text = std::get_if<chat::TextPart>(&part)) {
                    first_text = text->text_content;
                    break;
                }
            }
            d.first_turn_has_image =
                !general->parts.empty() && std::all_of(general->parts.begin(), general->parts.end(), [](const auto& p) {
                    return std::holds_alternative<chat::ImagePart>(p);
                });
        } else if (const auto* chat = std::get_if<chat_message::ChatContent>(&content)) {
            first_text = chat->content;
        } else {
            first_text = std::get<chat_message::TaskContent>(content).summary;
        }
    }
    // An untitled session is stored with an empty title: it is named by its first user message.
    d.name = session.session_title && !session.session_title->empty() ? *session.session_title : std::move(first_text);
    return d;
}

ErrorResponse chat_error_status(chat::ChatServiceError error) { return chat_error_to_status(std::move(error)); }

model::CustomModel complete_chat_model(const chat::ChatArgs& args) {
    const std::string name = args.model_name.value_or(std::string{});
    model::CustomModel m;
    if (args.custom_model) {
        m = *args.custom_model;
    } else {
        m = chat::default_model_info();
        m.config_name = name;
        m.model_name = name;
    }
    if (args.agent_type && is_refactoring_agent(*args.agent_type)) {
        m.config_name = std::string(agent_v3::agent_type_as_str(*args.agent_type));
        m.model_name = name;
    } else {
        m.model_name = m.config_name;
    }
    return m;
}

asio::awaitable<void> handle_chat_call(ChatCall call, Request request, BaseHandler& base,
                                       std::shared_ptr<const chat::AgentContext> context,
                                       KeepSyncingModelInfo keep_syncing) {
    const std::uint64_t start = util::current_timestamp();
    CORVO_LOG_INFO("first token cost - handler start timestamp: {}", start);

    auto decoded = validate_dto<chat::ChatArgs>(request.data);
    if (!decoded) {
        (void)co_await base.send_error(std::move(decoded.error()));
        co_return;
    }
    chat::ChatArgs args = std::move(*decoded);
    // The arguments hold the request's texts now; a long message is not kept twice.
    request.data = nullptr;
    if (call == ChatCall::chat) CORVO_LOG_INFO("[ChatHandler] validate params");

    model::CustomModel model = complete_chat_model(args);
    if (call == ChatCall::chat) CORVO_LOG_INFO("model_info: {}", json::debug_form(model));

    auto service = base.service<chat::ChatService>();
    const bool sync_started = keep_syncing ? keep_syncing(*context) : keep_model_info_syncing(base, *context);
    if (sync_started) CORVO_LOG_INFO("Syncing started a new loop in chat");

    const std::uint64_t invoke = util::current_timestamp();
    CORVO_LOG_INFO("first token cost - before invoking chat_service.chat timestamp: {}; duration: {}", invoke,
                   invoke - start);

    // The stream's own copies: the request record takes the arguments apart.
    const std::string session_id = args.session_id;
    const std::string message_id = args.message_id.value_or(std::string{});
    auto service_request = chat::make_chat_service_request(std::move(args), std::move(model), context);
    std::expected<chat::ChatStreamReceiver, chat::ChatServiceError> started;
    if (call == ChatCall::chat)
        started = co_await service->chat(std::move(service_request));
    else
        started = co_await service->resume_chat(std::move(service_request));
    if (!started) {
        auto status = chat_error_status(std::move(started.error()));
        (void)co_await base.send_error(std::move(status));
        co_return;
    }
    chat::ChatStreamReceiver receiver = std::move(*started);
    for (;;) {
        auto item = co_await receiver.recv();
        if (!item) {
            // A stream that ends without "done" or an error leaves the IDE waiting: end it here.
            auto closed = chat::ChatServiceError::system("chat stream closed before the turn was done");
            (void)co_await base.send_error(chat_error_status(std::move(closed)));
            break;
        }
        if (auto* error = std::get_if<protocol::ErrorResponse>(&*item)) {
            // The turn logged the error with its text as it sent it.
            (void)co_await base.send_logged_error(std::move(*error));
            break;
        }
        auto& event = std::get<chat::ChatStreamEvent>(*item);
        const bool done = chat::is_done_event(event);
        (void)co_await base.send_success(chat::stream_event_json(std::move(event)));
        if (done) break;
    }
    co_await service->chat_stopped_handle(context, session_id, message_id);
}

chat::AgentProcessSupport agent_process_support_of(
    const std::expected<chat::ChatSession, chat_session::ChatSessionError>& session) {
    if (!session) {
        CORVO_LOG_WARN("[ChatHandler] Failed to get chat session for agent_process_support: {}",
                       session.error().display());
        return chat::AgentProcessSupport::v3;
    }
    return session->agent_process_support;
}

asio::awaitable<chat::AgentProcessSupport> get_agent_process_support(const BaseHandler& base,
                                                                    std::string session_id) {
    auto sessions = base.service<chat_session::ChatSessionService>();
    auto session = co_await sessions->get_by_session_id(std::move(session_id));
    co_return agent_process_support_of(session);
}

ChatHandlerImpl::ChatHandlerImpl(KeepSyncingModelInfo keep_syncing) : keep_syncing_(std::move(keep_syncing)) {}

asio::awaitable<void> ChatHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                              std::shared_ptr<const chat::AgentContext> context,
                                              base::CancellationToken) {
    const std::string& method = request.method;
    if (method == "chat") {
        const TimingCollection timing(base->trace_id());
        co_await handle_chat_call(ChatCall::chat, std::move(request), *base, std::move(context), keep_syncing_);
    } else if (method == "resume_chat") {
        co_await handle_chat_call(ChatCall::resume, std::move(request), *base, std::move(context), keep_syncing_);
    } else if (method == "create_session") {
        co_await create_session(std::move(request), *base, std::move(context));
    } else if (method == "get_sessions") {
        co_await get_sessions(std::move(request), *base, std::move(context));
    } else if (method == "count_sessions") {
        co_await count_sessions(std::move(request), *base);
    } else if (method == "get_messages") {
        co_await get_messages(std::move(request), *base, std::move(context));
    } else if (method == "get_messages_by_message_ids") {
        co_await get_messages_by_message_ids(std::move(request), *base, std::move(context));
    } else if (method == "delete_message") {
        co_await delete_message(std::move(request), *base, std::move(context));
    } else if (method == "delete_session") {
        co_await delete_session(std::move(request), *base, std::move(context));
    } else if (method == "revert_message") {
        co_await revert_message(std::move(request), *base, std::move(context));
    } else if (method == "chat_migrate") {
        co_await chat_migrate(std::move(request), *base, std::move(context));
    } else if (method == "stop_chat") {
        co_await stop_chat(request, *base, std::move(context));
    } else if (method == "jump_queue_task") {
        co_await jump_queue_task(std::move(request), *base, std::move(context));
    } else if (method == "optimize_user_input") {
        co_await optimize_user_input(std::move(request), *base, std::move(context));
    } else if (method == "chat_turn_cost_detail") {
        co_await chat_turn_cost_detail(std::move(request), *base, std::move(context));
    } else if (method == "append_msg") {
        co_await append_msg(request, *base);
    } else if (method == "update_session_title") {
        co_await update_session_title(request, *base);
    } else if (method == "create_worktree") {
        co_await create_worktree(std::move(request), *base, std::move(context));
    } else if (method == "remove_worktree") {
        co_await remove_worktree(std::move(request), *base);
    } else if (method == "update_worktree_after_merge") {
        co_await update_worktree_after_merge(std::move(request), *base);
    } else if (method == "export_past_chat") {
        co_await export_past_chat(std::move(request), *base, std::move(context));
    } else if (method == "fork_session") {
        co_await fork_session(std::move(request), *base);
    } else {
        (void)co_await base->send_unknown_method(std::string(chat_handler_type), std::move(request.method));
    }
}

}  // namespace corvo::handler

#include "handler/chat/chat_store_methods.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/chat/chat_message_data.hpp"
#include "domain/chat/chat_message_page_read.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "handler/chat/chat_args.hpp"
#include "handler/chat/chat_handler.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"
#include "infrastructure/adapter/queue/queue_adapter.hpp"

#include "corvo/base/log.hpp"

#include <optional>

namespace corvo::handler::chat_methods {

namespace asio = boost::asio;

namespace {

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

std::optional<chat::WorktreeData> worktree_data_of(const std::optional<worktree::WorktreeRecord>& record) {
    if (!record) return std::nullopt;
    return chat::WorktreeData{record->worktree_id,          record->worktree_path,        record->worktree_branch,
                              record->worktree_status,      record->merged_source_branch, record->merged_target_branch,
                              record->merged_source_hash,   record->merged_target_hash,   record->merged_at};
}

}  // namespace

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
    // The page's records are released with this frame, after the reply has gone out.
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


}  // namespace corvo::handler::chat_methods

/*
 * Answers the chat service's single-reply methods by handing decoded arguments to a domain service
 * and turning its result into a reply record, ready JSON text or an error envelope. Most methods
 * follow one path: take a service from the base handler, move the argument fields into one awaited
 * call, then convert the result. Errors of the chat service pass through one shared conversion,
 * while queue and worktree errors take their own. Arguments and context are held by value, so they
 * live in the coroutine across suspensions; the base handler is a reference, so the caller must
 * keep it alive until the answer is complete.
 */
#include "handler/chat/chat_store_methods.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/chat/chat_message_data.hpp"
#include "domain/chat/chat_message_page_read.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "handler/chat/chat_handler.hpp"
#include "handler/status.hpp"
#include "infrastructure/adapter/queue/queue_adapter.hpp"

#include "corvo/base/log.hpp"

#include <cctype>
#include <optional>

namespace corvo::handler::chat_methods {

namespace asio = boost::asio;

namespace {

// A chat service result as a method's answer.
template <class T>
std::expected<T, ErrorResponse> answer_of(std::expected<T, chat::ChatServiceError> result) {
    // The error changes type here, so the failed result cannot simply be returned as it is. After
    // this line a value is known to be present, which the dereference below relies on.
    if (!result) return std::unexpected(chat_error_status(std::move(result.error())));
    // A void result has no value to move, so its success is the empty expected. For other types
    // the value is moved out, and an optional that is empty still counts as a success.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// No record gives no worktree data, so a session without a worktree is listed without one. The
// fields are copied by position: source branch, target branch, source hash, target hash. Two
// neighbouring fields of the same type could be swapped without the compiler noticing, so the
// order must follow the record's declaration.
std::optional<chat::WorktreeData> worktree_data_of(const std::optional<worktree::WorktreeRecord>& record) {
    if (!record) return std::nullopt;
    return chat::WorktreeData{record->worktree_id,          record->worktree_path,        record->worktree_branch,
                              record->worktree_status,      record->merged_source_branch, record->merged_target_branch,
                              record->merged_source_hash,   record->merged_target_hash,   record->merged_at};
}

}  // namespace

// The local `service` stays in the coroutine frame until the awaited call has finished. The call
// covers the user message and the assistant messages related to it, so the caller sends one id.
Answer<void> delete_message(DeleteMessageArgs args, BaseHandler& base, Context context) {
    auto service = base.service<chat::ChatService>();
    co_return answer_of(co_await service->delete_user_message_with_all_related_assistant_messages(
        std::move(context), std::move(args.message_id)));
}

// Session id comes first and project id second; the order of the call matters, not that of the
// argument record.
Answer<void> delete_session(DeleteSessionArgs args, BaseHandler& base, Context context) {
    auto service = base.service<chat::ChatService>();
    co_return answer_of(
        co_await service->delete_session(std::move(context), std::move(args.session_id), std::move(args.project_id)));
}

// A revert is carried out as an archive: the service gets one message id and works from that point
// on in the conversation.
Answer<void> revert_message(ArchiveMessageArgs args, BaseHandler& base, Context context) {
    auto service = base.service<chat::ChatService>();
    co_return answer_of(co_await service->archive_message_after_or_including_specific_message(
        std::move(context), std::move(args.message_id)));
}

// Goes to the queue adapter instead of the chat service, so its failure is a request error and
// needs `request_error_to_status`, not `answer_of`.
Answer<void> jump_queue_task(JumpQueueTaskArgs args, BaseHandler& base, Context context) {
    auto queue = base.service<queue::TaskQueueAdapter>();
    // The client is built from this request's context and then moved into the call, so it serves
    // this one request.
    http::HTTPClient client = adapter::new_gateway_client(*context);
    queue::JumpQueueTaskRequest jump{std::move(args.queue_id)};
    auto reply = co_await queue->jump_queue_task(std::move(client), std::move(jump));
    if (!reply) co_return std::unexpected(request_error_to_status(std::move(reply.error())));
    co_return std::expected<void, ErrorResponse>{};
}

Answer<CreateSessionResponse> create_session(CreateSessionArgs args, BaseHandler& base, Context context) {
    auto service = base.service<chat::ChatService>();
    // Without a session type the session becomes a side chat. `get_sessions` and `count_sessions`
    // use the same default; if one of the three changed alone, a client that omits the type would
    // create sessions of one type and list or count another.
    auto session = co_await service->create_session(std::move(context), std::move(args.project_id),
                                                    args.session_type.value_or(chat::ChatSessionType::side_chat));
    if (!session) co_return std::unexpected(chat_error_status(std::move(session.error())));
    CreateSessionResponse reply{session_data_of(*session, std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
    // A new session has no title and no message yet.
    reply.session.name.clear();
    co_return reply;
}

Answer<GetSessionsResponse> get_sessions(GetSessionsArgs args, BaseHandler& base, Context context) {
    auto service = base.service<chat::ChatService>();
    auto list = co_await service->get_sessions(std::move(context), std::move(args.project_id),
                                               args.session_type.value_or(chat::ChatSessionType::side_chat),
                                               args.limit, args.offset);
    // A failed read ends the call here, before the list is dereferenced, so the client gets an
    // error and not an empty list.
    if (!list) co_return std::unexpected(chat_error_status(std::move(list.error())));
    GetSessionsResponse reply;
    reply.sessions.reserve(list->sessions.size());
    // The loop takes entries by non-const reference because the parsed query is moved out of each
    // one. The entries are not read again afterwards; only the list's total is.
    for (auto& e : list->sessions)
        reply.sessions.push_back(session_data_of(e.session, e.first_user_message, std::move(e.first_turn_parsed_query),
                                                 e.session_status, worktree_data_of(e.worktree)));
    // The total comes from the service and not from the size of the reply's list, because limit
    // and offset may leave the reply with fewer sessions than the total.
    reply.total_count = list->total;
    co_return reply;
}

// The context is unnamed because counting needs just the project and the session type.
Answer<CountSessionsResponse> count_sessions(CountSessionsArgs args, BaseHandler& base, Context) {
    auto service = base.service<chat::ChatService>();
    auto count = co_await service->count_sessions(std::move(args.project_id),
                                                  args.session_type.value_or(chat::ChatSessionType::side_chat));
    if (!count) co_return std::unexpected(chat_error_status(std::move(count.error())));
    co_return CountSessionsResponse{*count};
}

Answer<ReplyText> get_messages(GetMessagesArgs args, BaseHandler& base, Context context) {
    auto service = base.service<chat::ChatService>();
    auto messages = base.service<chat_message::ChatMessageService>();
    auto sessions = base.service<chat_session::ChatSessionService>();
    // All three run to their end: none is cancelled when another fails. The session's support is
    // read beside the page; only a page that was read uses it.
    auto reading = service->get_message_page_with_count(std::move(context), args.session_id, args.page_size,
                                                        args.next_page_token, std::move(messages), std::move(sessions));
    // The page's records go with the reply and are released once it has been sent.
    auto held = std::make_shared<chat::MessagePageWithCount>(co_await std::move(reading));
    // `read`, `page` and `count` below are references into the object that `held` owns, so they
    // stay valid for as long as the reply keeps that object alive.
    auto& read = *held;
    // Worked out before the error checks, which is fine because the helper accepts a failed
    // session read too. A session that cannot be read therefore does not fail the request.
    const chat::AgentProcessSupport support = agent_process_support_of(read.session);
    auto& page = read.page;
    auto& count = read.user_message_count;
    // The page is checked before the count, so when both reads failed the client sees the page's
    // error.
    if (!page) co_return std::unexpected(chat_error_status(std::move(page.error())));
    if (!count) co_return std::unexpected(new_status(1000000, "Failed to get messages count: " + count.error().display()));
    // The JSON is built by appending to one string, so the pieces must stay in this order. With a
    // token abc and a count of 12, the text after the messages ends in
    // ,"next_page_token":"abc","total_count":12} with the count unquoted. Passing `held` ties the
    // page's records to the reply.
    ReplyText reply{R"({"messages":)", held};
    // The token has to be taken out first, because the next statement gives the whole page away
    // and the token is written after the messages.
    std::string next_page_token = std::move(page->next_page_token);
    chat::append_page_messages_text(reply.text, std::move(*page), support);
    reply.text += R"(,"next_page_token":)";
    json::append_quoted(reply.text, next_page_token);
    reply.text += R"(,"total_count":)";
    reply.text += std::to_string(*count);
    reply.text += '}';
    co_return reply;
}

Answer<ReplyText> get_messages_by_message_ids(GetMessagesByMessageIdsArgs args, BaseHandler& base, Context context) {
    auto service = base.service<chat::ChatService>();
    auto found = co_await service->get_messages_by_messages_ids(std::move(context), std::move(args.message_ids));
    // A failed lookup returns before the session is read, so the support is fetched just for
    // messages that were found.
    if (!found) co_return std::unexpected(chat_error_status(std::move(found.error())));
    // Only the message ids were moved out of the arguments above, so the session id is still
    // intact here.
    const auto support = co_await get_agent_process_support(base, args.session_id);
    // Unlike `get_messages`, nothing is attached to be released later: `written_from` stays null
    // and the messages are moved into the writer.
    ReplyText reply{R"({"messages":)"};
    chat::append_messages_text(reply.text, std::move(*found), support);
    reply.text += '}';
    co_return reply;
}

Answer<void> chat_migrate(ChatMigrateArgs args, BaseHandler& base, Context context) {
    auto service = base.service<chat::ChatService>();
    // Filled by position: project id, session id, creation time, update time, messages. The two
    // ids and the two times are the pairs to watch when fields are added or reordered.
    chat::ChatHistoryToMigrate history{std::move(args.project_id), std::move(args.session_id), args.created_at,
                                       args.updated_at, std::move(args.messages)};
    co_return answer_of(co_await service->migrate_chat_history(std::move(context), std::move(history)));
}

Answer<std::optional<chat::MessageInfo>> stop_chat(StopChatArgs args, BaseHandler& base, Context context) {
    auto service = base.service<chat::ChatService>();
    // An empty optional from the service reaches the caller as a success without a message, which
    // is distinct from the error answer.
    co_return answer_of(
        co_await service->stop_chat(std::move(context), std::move(args.session_id), std::move(args.user_message_id)));
}

Answer<OptimizeUserInputResponse> optimize_user_input(OptimizeUserInputArgs args, BaseHandler& base,
                                                      Context context) {
    auto service = base.service<chat::ChatService>();
    chat::OptimizeUserInputRequest input{std::move(args.user_input), std::move(args.placeholder_map),
                                         std::move(args.agent_type)};
    auto optimized = co_await service->optimize_user_input(std::move(context), std::move(input));
    if (!optimized) co_return std::unexpected(chat_error_status(std::move(optimized.error())));
    // The reply is a different record from the service's result, so the two fields are moved
    // across by hand where other methods use `answer_of`.
    co_return OptimizeUserInputResponse{std::move(optimized->optimized_input), std::move(optimized->trace_id)};
}

Answer<chat::ChatTurnCostDetail> chat_turn_cost_detail(GetChatTurnCostDetailArgs args, BaseHandler& base,
                                                       Context context) {
    auto service = base.service<chat::ChatService>();
    co_return answer_of(co_await service->get_chat_turn_cost_detail(std::move(context), std::move(args.message_id)));
}

Answer<void> append_msg(SendMsgToChatArgs args, BaseHandler& base, Context) {
    chat::AppendMsgInput input;
    // Both words are ASCII, and no other character lower-cases into an ASCII letter that could
    // spell one, so an ASCII lower-casing decides exactly as a full one.
    std::string decision = args.decision;
    // The cast to unsigned char is required: `std::tolower` is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes. For example, "NewQuery" becomes "newquery"
    // and is accepted, while "new_query" matches neither word and is refused.
    for (char& c : decision) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (decision == "newquery") {
        input.decision = chat::AppendMsgDecision::NewQuery;
    } else if (decision == "delquery") {
        input.decision = chat::AppendMsgDecision::DelQuery;
    } else {
        // The message quotes `args.decision`, which is why the lower-casing worked on a copy. The
        // refusal comes before any field is moved and before the service is asked for anything.
        co_return std::unexpected(
            new_status(1010001, "Invalid decision value: " + args.decision + ", expected 'newquery' or 'delquery'"));
    }
    input.task_id = std::move(args.task_id);
    input.message_id = std::move(args.message_id);
    input.message = std::move(args.message);
    input.extra_chat_params = chat::ExtraChatParams{std::move(args.parsed_query), args.asr_times};
    // A client that leaves the inbox flag out gets false.
    input.use_inbox = args.use_inbox.value_or(false);
    auto service = base.service<chat::ChatService>();
    co_return answer_of(co_await service->append_msg(std::move(input)));
}

Answer<void> update_session_title(UpdateSessionTitleArgs args, BaseHandler& base, Context) {
    auto service = base.service<chat::ChatService>();
    co_return answer_of(
        co_await service->update_session_title(std::move(args.session_id), std::move(args.session_title)));
}

Answer<CreateWorkTreeResponse> create_worktree(CreateWorkTreeArgs args, BaseHandler& base, Context context) {
    auto worktrees = base.service<worktree::WorktreeService>();
    // The branch name comes back as a plain string with no error to check, so it goes straight
    // into the creation.
    std::string branch = co_await worktrees->generate_branch_name(*context, std::move(args.parsed_query));
    auto created = co_await worktrees->create_worktree(*context, std::move(branch));
    // This error goes into the answer as it is, without `chat_error_status`. Returning here also
    // means no record is written for a worktree that was not created.
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The worktree exists either way: a record or link that fails is logged, the reply stays the same.
    auto sessions = base.service<chat_session::ChatSessionService>();
    // A copy, because the recording below consumes its argument while `created` still has to
    // supply the branch name and path for the reply.
    worktree::WorktreeMetaData made = *created;
    (void)co_await worktree::record_session_worktree(*worktrees, *sessions, *context, std::move(made));
    co_return CreateWorkTreeResponse{std::move(created->current_branch_name), std::move(created->worktree_path)};
}

// What is requested is a status change to deleted, found by session id; no path is passed.
Answer<bj::value> remove_worktree(RemoveWorkTreeArgs args, BaseHandler& base, Context) {
    auto worktrees = base.service<worktree::WorktreeService>();
    auto done =
        co_await worktrees->update_status_by_session_id(std::move(args.session_id), chat::WorktreeStatus::deleted);
    if (!done) co_return std::unexpected(new_status(1000000, "failed to mark worktree deleted: " + done.error().text()));
    // Success is an empty JSON object, not null.
    co_return bj::value(bj::object{});
}

Answer<UpdateWorkTreeAfterMergeResponse> update_worktree_after_merge(UpdateWorkTreeAfterMergeArgs args,
                                                                     BaseHandler& base, Context) {
    auto worktrees = base.service<worktree::WorktreeService>();
    // The order here is target branch, target hash, source branch, source hash. `worktree_data_of`
    // uses another order, so the lists must not be copied from one to the other.
    auto done = co_await worktrees->update_worktree_after_merge(
        std::move(args.session_id), std::move(args.merged_target_branch), std::move(args.merged_target_hash),
        std::move(args.merged_source_branch), std::move(args.merged_source_hash), args.merged_at);
    if (!done)
        co_return std::unexpected(new_status(1000000, "failed to update worktree after merge: " + done.error().text()));
    // The flag is true whenever this record is sent; a failure leaves as an error envelope above.
    co_return UpdateWorkTreeAfterMergeResponse{true};
}

Answer<ExportPastChatResponse> export_past_chat(ExportPastChatArgs args, BaseHandler& base, Context context) {
    auto service = base.service<chat::ChatService>();
    auto path = co_await service->export_past_chat(std::move(context), std::move(args.session_id),
                                                   std::move(args.export_path), args.header_extra);
    if (!path) co_return std::unexpected(chat_error_status(std::move(path.error())));
    // The client gets the path the service returned, which need not equal the requested
    // `export_path`.
    co_return ExportPastChatResponse{std::move(*path)};
}

Answer<chat::ForkSessionResponse> fork_session(ForkSessionArgs args, BaseHandler& base, Context) {
    auto service = base.service<chat::ChatService>();
    // Three ids go in by position: the session, then the message, then the project.
    co_return answer_of(co_await service->fork_session(std::move(args.session_id), std::move(args.message_id),
                                                      std::move(args.project_id)));
}

}  // namespace corvo::handler::chat_methods

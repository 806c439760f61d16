// The message operations of the chat service: message pages, deletion and revert.
#include "domain/chat/chat_service.hpp"
#include "domain/chat/chat_service_operations.hpp"
#include "domain/chat/chat_message_page_read.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/chat/chat_operation_text.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/model/auto_mode.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/util/async_move_pool.hpp"
#include "infrastructure/util/object_id.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>

namespace corvo::chat {

namespace {

using chat_message::ChatMessage;
using chat_turn::ChatTurnEntity;
using chat_turn::ChatTurnStatus;
using operations::or_empty;

// Applied only when the caller gives no page size. An explicit size, even 0, goes to the message
// service as it is.
constexpr std::uint32_t default_page_size = 10;

using operations::Expected;

}  // namespace

namespace operations {

// The result refers either to the caller's context or to one static object that lives until the
// program ends, so it must not outlive the shared pointer passed in. Coroutines here keep that
// pointer in their own frame while they use the reference across awaits.
const AgentContext& or_empty(const std::shared_ptr<const AgentContext>& context) {
    static const AgentContext empty;
    return context ? *context : empty;
}

}  // namespace operations

// ---- messages ----

ChatResult<ChatMessagePage> ChatServiceImpl::get_messages(std::shared_ptr<const AgentContext> context,
                                                          std::string session_id,
                                                          std::optional<std::uint32_t> page_size,
                                                          std::optional<std::string> page_token) {
    // The parts carry turns as indexes into a list; to_message_page turns them into the public
    // page only after the read has succeeded.
    auto page = co_await get_message_page(std::move(context), std::move(session_id), page_size, std::move(page_token));
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return to_message_page(std::move(*page));
}

// Reads the messages and, where the message service can give them, the answers' turns in one call,
// then leaves the matching to message_page_of. No strategy is passed on from here, so
// message_page_of works it out itself once the page is put together.
ChatResult<ChatMessagePageParts> ChatServiceImpl::get_message_page(std::shared_ptr<const AgentContext> context,
                                                                  std::string session_id,
                                                                  std::optional<std::uint32_t> page_size,
                                                                  std::optional<std::string> page_token) {
    base::Span span("get_messages");
    auto read = co_await messages_->get_multi_by_session_id_with_answer_turns(
        session_id, page_size.value_or(default_page_size), std::move(page_token));
    if (!read) co_return std::unexpected(ChatServiceError::from(std::move(read.error())));
    co_return co_await message_page_of(std::move(context), std::move(session_id), std::move(*read));
}

// Runs the three reads side by side and waits for them all. Failures come back as values inside
// each result, so a failed count or session does not cancel the page; a thrown exception does
// cancel the other reads.
boost::asio::awaitable<MessagePageWithCount> ChatService::get_message_page_with_count(
    std::shared_ptr<const AgentContext> context, std::string session_id, std::optional<std::uint32_t> page_size,
    std::optional<std::string> page_token, std::shared_ptr<chat_message::ChatMessageService> messages,
    std::shared_ptr<chat_session::ChatSessionService> sessions) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto page_call = get_message_page(std::move(context), session_id, page_size, std::move(page_token));
    auto count_call = messages->get_non_archived_user_messages_count_by_session_id(session_id);
    // The id is moved only into the last of the three calls, because the two before it still need
    // it.
    auto session_call = sessions->get_by_session_id(std::move(session_id));
    auto [page, count, session] = co_await (std::move(page_call) && std::move(count_call) && std::move(session_call));
    co_return MessagePageWithCount{std::move(page), std::move(count), std::move(session)};
}

// Does the same work with one combined read of page, count and session, while the task strategy is
// decided at the same time. The frame is shared with the spawned strategy coroutine, so every path
// past the spawn has to wait for its signal before leaving.
boost::asio::awaitable<MessagePageWithCount> ChatServiceImpl::get_message_page_with_count(
    std::shared_ptr<const AgentContext> context, std::string session_id, std::optional<std::uint32_t> page_size,
    std::optional<std::string> page_token, std::shared_ptr<chat_message::ChatMessageService> messages,
    std::shared_ptr<chat_session::ChatSessionService> sessions) {
    // The combined read goes through this object's own message service, so a different one takes
    // the general path. The qualified name matters: an unqualified call would come straight back
    // to this function.
    if (messages != messages_)
        co_return co_await ChatService::get_message_page_with_count(std::move(context), std::move(session_id), page_size,
                                                                    std::move(page_token), std::move(messages),
                                                                    std::move(sessions));
    base::Span span("get_messages");
    // The task strategy is decided beside the reads, which wait on the blocking pool; it is awaited
    // whatever the reads give or throw (it writes to this frame), and used only for a page that was read.
    auto ex = co_await boost::asio::this_coro::executor;
    // Room for one signal lets the strategy finish before this coroutine starts to wait, without
    // the signal being lost. The completion handler holds its own reference, so the channel
    // outlives a send that races with the end of this frame.
    auto decided = std::make_shared<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
    // Written by the completion handler through references into this frame. They may be read only
    // after the signal has been received, and `context` must stay unmoved until then, because the
    // strategy coroutine works on a reference to it.
    std::optional<AgentTaskServiceStrategy> strategy;
    std::exception_ptr strategy_threw;
    // Posted, not begun here: the reads are under way before it runs.
    boost::asio::co_spawn(boost::asio::require(ex, boost::asio::execution::blocking.never), task_strategy(or_empty(context)),
                          [decided, &strategy, &strategy_threw](std::exception_ptr e, AgentTaskServiceStrategy s) {
                              if (e) strategy_threw = e;
                              else strategy = s;
                              // Sent last, after the result or the exception has been stored, so
                              // that whoever receives the signal finds one of the two in place.
                              decided->try_send(boost::system::error_code{});
                          });
    std::optional<chat_message::PageCountAndSession> reads;
    std::exception_ptr reads_threw;
    // An exception must not leave the function here, since unwinding would destroy the variables
    // the strategy's handler still writes to. It is kept and thrown again after the wait.
    try {
        reads.emplace(co_await messages_->get_page_with_count_and_session(
            session_id, page_size.value_or(default_page_size), std::move(page_token), std::move(sessions)));
    } catch (...) {
        reads_threw = std::current_exception();
    }
    // Takes the signal at once if the strategy is already decided, and otherwise suspends. The
    // empty cancellation slot detaches this wait from the coroutine's own cancellation, which
    // could otherwise end it before the handler has run.
    if (!decided->try_receive([](boost::system::error_code) {}))
        co_await decided->async_receive(
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    // Has to come before `reads` is dereferenced, because the optional is still empty when the
    // read threw.
    if (reads_threw) std::rethrow_exception(reads_threw);
    auto& read = *reads;
    // A failed page still returns the count and the session that were read with it. The strategy
    // is not looked at on this path, so an exception from it is dropped.
    if (!read.page)
        co_return MessagePageWithCount{std::unexpected(ChatServiceError::from(std::move(read.page.error()))),
                                       std::move(read.user_message_count), std::move(read.session)};
    // The context can be moved now that the strategy coroutine is done with it. A strategy
    // exception travels along as a value and is thrown inside message_page_of, after the turns
    // have been read.
    auto page = co_await message_page_of(std::move(context), std::move(session_id), std::move(*read.page), strategy,
                                         strategy_threw);
    co_return MessagePageWithCount{std::move(page), std::move(read.user_message_count), std::move(read.session)};
}

// Pairs each user and assistant message with its turn and, for the cloud agent strategy, has the
// server history cache tried before the page is returned. The pairing relies on the turn list
// being in the same order as the page's assistant messages.
ChatResult<ChatMessagePageParts> ChatServiceImpl::message_page_of(std::shared_ptr<const AgentContext> context,
                                                                 std::string session_id,
                                                                 chat_message::PageWithAnswerTurns read,
                                                                 std::optional<AgentTaskServiceStrategy> strategy,
                                                                 std::exception_ptr strategy_threw) {
    auto* page = &read.page;
    CORVO_LOG_INFO("[ChatService] get messages {}", page->items.size());
    std::vector<std::string_view> answer_ids;  // the page's own texts, which stay in place until matched
    for (const auto& m : page->items)
        if (m.role == ChatMessageRole::assistant) answer_ids.push_back(m.message_id);
    ChatMessagePageParts out;
    auto& turns = out.turns;
    // Three cases: turns that came with the page are used as they are, otherwise they are listed
    // by the answers' ids, and a page without answers makes no turn query and keeps an empty list.
    if (read.answer_turns) {
        if (!*read.answer_turns) co_return std::unexpected(ChatServiceError::chat_turn(std::move(read.answer_turns->error())));
        turns = std::move(**read.answer_turns);
        // The sources are matched to turns by position, so a list of another length cannot be
        // lined up and is left out.
        if (read.answer_turn_context_source.size() == turns.size())
            out.turn_context_source = std::move(read.answer_turn_context_source);
    } else if (!answer_ids.empty()) {
        std::vector<std::string> ids(answer_ids.begin(), answer_ids.end());
        auto listed = co_await turns_->list_by_response_message_ids(std::move(ids));
        if (!listed) co_return std::unexpected(ChatServiceError::chat_turn(std::move(listed.error())));
        turns = std::move(*listed);
    }
    CORVO_LOG_INFO("[ChatService] get turns {}", turns.size());
    // Each message's turn by its place in `turns`: an answer's by its place in the list, a user
    // message's by the turn's reply-to id.
    std::unordered_map<std::string_view, std::size_t> by_id;
    by_id.reserve(answer_ids.size() + turns.size());
    // The shorter length bounds the loop in case the two lists differ. An answer whose slot in the
    // list is empty still gets that slot's index, not no_turn, so readers of the index have to
    // check the slot.
    for (std::size_t i = 0; i < std::min(answer_ids.size(), turns.size()); ++i) by_id[answer_ids[i]] = i;
    // When several turns reply to one user message, the last in the list wins. For a page u1, a1,
    // a2 where both answers reply to u1, the map holds a1 at 0, a2 at 1 and u1 at 1, so turn_of
    // becomes 1, 0, 1.
    for (std::size_t i = 0; i < turns.size(); ++i)
        if (turns[i]) by_id[turns[i]->reply_to_message_id] = i;
    out.messages.reserve(page->items.size());
    out.turn_of.reserve(page->items.size());
    for (const auto& m : page->items) {
        // The same role test is used when the messages are moved below. The two must stay alike,
        // or turn_of[i] would no longer belong to messages[i].
        if (m.role != ChatMessageRole::user && m.role != ChatMessageRole::assistant) continue;
        auto found = by_id.find(m.message_id);
        out.turn_of.push_back(found == by_id.end() ? ChatMessagePageParts::no_turn : found->second);
    }
    // Moved only now: `by_id` looks at the messages' own ids.
    by_id.clear();
    for (auto& m : page->items)
        if (m.role == ChatMessageRole::user || m.role == ChatMessageRole::assistant) out.messages.push_back(std::move(m));
    out.next_page_token = std::move(page->next_cursor);

    const AgentContext& ctx = or_empty(context);
    // Thrown only here, so an error from reading the turns is returned ahead of it.
    if (strategy_threw) std::rethrow_exception(strategy_threw);
    // Empty when the caller came through get_message_page, which does not decide the strategy
    // beforehand.
    if (!strategy) strategy = co_await task_strategy(ctx);
    if (*strategy == AgentTaskServiceStrategy::cloud_agent) {
        // A copy, because the shared context is const and the build must be for the session of
        // this page, whichever one the request carries.
        AgentContext build_context = ctx;
        build_context.chat_session_id = session_id;
        // The page waits for this to finish, but a failure is only logged and the messages are
        // returned all the same.
        auto built = co_await server_history().try_build(std::move(build_context), server_history_body());
        if (!built) CORVO_LOG_WARN("Try build server history cache error: {}", built.error().display());
    }
    co_return out;
}

// Returns the messages in the order the message service gives them. Roles other than user and
// assistant are left out, so the result can be shorter than the list of ids.
ChatResult<std::vector<ChatMessageWithTurn>> ChatServiceImpl::get_messages_by_messages_ids(
    std::shared_ptr<const AgentContext>, std::vector<std::string> message_ids) {
    base::Span span("get_messages_by_messages_ids");
    auto found = co_await messages_->get_multi_by_message_ids(std::move(message_ids));
    if (!found) co_return std::unexpected(ChatServiceError::from(std::move(found.error())));
    std::vector<ChatMessageWithTurn> out;
    out.reserve(found->size());
    for (auto& m : *found) {
        if (m.role == ChatMessageRole::user) {
            out.push_back({std::move(m), std::nullopt});
        } else if (m.role == ChatMessageRole::assistant) {
            // One lookup per answer, made one after another and before the message is moved, since
            // it needs the message's id. The first lookup that fails fails the whole call.
            auto turn = co_await turns_->get_by_response_message_id(m.message_id);
            if (!turn) co_return std::unexpected(ChatServiceError::chat_turn(std::move(turn.error())));
            out.push_back({std::move(m), std::move(*turn)});
        }
    }
    co_return out;
}

// Takes the context by value so that the session id can be replaced without touching the caller's.
// A failed build is logged and not returned, so the delete or revert that called this goes on.
boost::asio::awaitable<void> ChatServiceImpl::rebuild_server_history(AgentContext context, std::string session_id) {
    context.chat_session_id = std::move(session_id);
    auto built = co_await server_history().build(std::move(context), server_history_body());
    if (!built) CORVO_LOG_WARN("Build server history cache error: {}", built.error().display());
}

boost::asio::awaitable<void> ChatServiceImpl::drop_session_without_user_messages(std::string session_id,
                                                                                 std::string what) {
    auto left = co_await messages_->get_non_archived_user_messages_count_by_session_id(session_id);
    // A failed count is treated as 1, so the session is kept when it is unknown whether user
    // messages remain. Only a count that was read and is 0 leads to the delete.
    if ((left ? *left : 1) != 0) co_return;
    auto deleted = co_await sessions_->delete_session(session_id);
    if (!deleted) CORVO_LOG_WARN("[ChatService] {}: failed to delete empty session: {}", what, deleted.error().display());
}

ChatResult<void> ChatServiceImpl::delete_user_message_with_all_related_assistant_messages(
    std::shared_ptr<const AgentContext> context, std::string message_id) {
    base::Span span("delete_user_message_with_all_related_assistant_messages");
    const AgentContext& ctx = or_empty(context);
    auto message = co_await messages_->get(message_id);
    if (!message) co_return std::unexpected(ChatServiceError::from(std::move(message.error())));
    // A message of another role is reported as not found, just like a missing one, and nothing has
    // been changed by then.
    if (!*message || (*message)->role != ChatMessageRole::user)
        co_return std::unexpected(ChatServiceError::not_found(message_id));
    const std::string session_id = (*message)->session_id;
    // A user message may have several answers, one for each turn replying to it, and all of them
    // go with it. Turns a1 and a2 give the ids a1, a2, then the user message; with no turns the
    // list holds the user message alone.
    auto answers = co_await turns_->get_many_by_reply_to_message_id(message_id);
    if (!answers) co_return std::unexpected(ChatServiceError::chat_turn(std::move(answers.error())));
    std::vector<std::string> ids;
    for (const auto& turn : *answers) ids.push_back(turn.response_message_id);
    ids.push_back(message_id);
    // The step that decides the result: an error here is returned before history or cache are
    // touched, while later failures are logged only.
    auto deleted = co_await messages_->delete_by_message_ids(ids);
    if (!deleted) co_return std::unexpected(ChatServiceError::from(std::move(deleted.error())));
    if (history_) {
        auto marked = co_await history_->mark_deleted_by_message_ids(ids, ctx);
        if (!marked)
            CORVO_LOG_WARN("Failed to mark messages as deleted in history_v2_service: {}", task::display_text(marked.error()));
    }
    // The cache of the session the message was in, whatever session the request names.
    co_await rebuild_server_history(ctx, session_id);
    // Runs after the delete so that the count no longer includes the removed message.
    co_await drop_session_without_user_messages(session_id, "delete_user_message");
    co_return Expected<void>{};
}

ChatResult<void> ChatServiceImpl::archive_message_after_or_including_specific_message(
    std::shared_ptr<const AgentContext> context, std::string message_id) {
    base::Span span("archive_message_after_or_including_specific_message");
    const AgentContext& ctx = or_empty(context);
    // Checked before anything is archived, because the rules and the snapshot revert further down
    // both need the project.
    if (!ctx.project_id) co_return std::unexpected(ChatServiceError::system("project_id is required"));
    const std::string project_id = *ctx.project_id;
    auto message = co_await messages_->get(message_id);
    if (!message) {
        CORVO_LOG_ERROR("[ChatService] get message error: {}", message.error().display());
        co_return std::unexpected(ChatServiceError::from(std::move(message.error())));
    }
    if (!*message) co_return std::unexpected(ChatServiceError::not_found(message_id));
    CORVO_LOG_INFO("[ChatService] get message success");
    const std::string session_id = (*message)->session_id;
    // Sent once with the flags as they stand, however the revert ends.
    telemetry::ChatMessageRevertReport report(telemetry::drelm_context_of(ctx), message_id, session_id);

    // The first change of the revert. If it fails, the call ends with history, rules and snapshot
    // as they were.
    auto archived = co_await messages_->archive_message_after_or_including_specific_message(message_id);
    if (!archived) {
        CORVO_LOG_ERROR("[ChatService] archive_message_after_or_including_specific_message error: {}",
                        archived.error().display());
        co_return std::unexpected(ChatServiceError::from(std::move(archived.error())));
    }
    report.set_message_reverted();
    // Starts from the index of the message loaded before archiving. The resulting ids drive both
    // the history marking and the rule removal, so an error here ends the call before either, with
    // the messages already archived.
    auto ids = co_await messages_->get_message_ids_gte_message_index(session_id, (*message)->message_index);
    if (!ids) co_return std::unexpected(ChatServiceError::from(std::move(ids.error())));
    if (history_) {
        auto marked = co_await history_->mark_deleted_by_message_ids(*ids, ctx);
        if (!marked)
            CORVO_LOG_WARN("Failed to mark messages as deleted in history_v2_service: {}", task::display_text(marked.error()));
    }
    // The registry is optional. Rules are kept per project, hence the service is fetched by
    // project id, and a failed removal does not stop the revert.
    if (options_.rule_registry) {
        auto rules = options_.rule_registry->rule_service(project_id);
        auto dropped = co_await rules->delete_rules_by_message_ids(*ids);
        if (!dropped) CORVO_LOG_WARN("Failed to delete rules attachments for reverted messages");
    }
    snapshot::SnapshotRevertInfo revert{project_id, session_id, message_id};
    // The message and snapshot parts are flagged separately in the report, because this one may
    // fail while the messages stay archived. Its failure is logged and the call still succeeds.
    auto reverted = co_await snapshots_->revert(ctx, std::move(revert));
    if (reverted) report.set_snapshot_reverted();
    else CORVO_LOG_WARN("[ChatService] revert snapshot error: {}", reverted.error().text());
    // Comes after the archiving so that the cache is built from what is left of the session, and
    // before the session itself may be deleted.
    co_await rebuild_server_history(ctx, session_id);
    co_await drop_session_without_user_messages(session_id, "archive_message");
    CORVO_LOG_INFO("[ChatService] revert snapshot success");
    co_return Expected<void>{};
}

}  // namespace corvo::chat

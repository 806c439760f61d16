// The session and message operations of the chat service: sessions made, listed, counted and
// deleted; message pages, deletion and revert.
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
#include "domain/rules/project_rule_registry.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "domain/worktree/worktree_service.hpp"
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

// Sessions whose details are looked up at once.
constexpr std::size_t session_lookups_in_flight = 10;
constexpr std::uint32_t default_page_size = 10;

template <class T>
using Expected = std::expected<T, ChatServiceError>;

}  // namespace

namespace operations {

const AgentContext& or_empty(const std::shared_ptr<const AgentContext>& context) {
    static const AgentContext empty;
    return context ? *context : empty;
}

}  // namespace operations

namespace {

using operations::or_empty;

std::optional<SessionStatus> session_status_of(ChatTurnStatus status) {
    switch (status) {
        case ChatTurnStatus::in_progress:
        case ChatTurnStatus::queuing: return SessionStatus::in_progress;
        case ChatTurnStatus::completed: return SessionStatus::completed;
        case ChatTurnStatus::failed:
        case ChatTurnStatus::canceled: return SessionStatus::interrupted;
        case ChatTurnStatus::paused: return SessionStatus::waiting_for_user_response;
    }
    return std::nullopt;
}

// The limit of a new session's server history cache.
boost::asio::awaitable<std::uint32_t> server_history_cache_limit(DynamicConfigReader read, AgentContext context) {
    auto fetch = read(context);
    dynamic_config::FetchResult config = co_await std::move(fetch);
    if (!config) {
        CORVO_LOG_WARN("[get_server_history_cache_limit] Failed to fetch config: {}, using default {}",
                       config.error().display(), default_server_history_cache_limit);
        co_return default_server_history_cache_limit;
    }
    const auto& features = config->kesto_app.ai_features;
    if (features && features->server_history_cache_limit && *features->server_history_cache_limit != 0)
        co_return *features->server_history_cache_limit;
    CORVO_LOG_WARN("[get_server_history_cache_limit] Invalid or missing limit from remote config, using default {}",
                   default_server_history_cache_limit);
    co_return default_server_history_cache_limit;
}

}  // namespace

// ---- sessions ----

ChatResult<ChatSession> ChatServiceImpl::create_session(std::shared_ptr<const AgentContext> context,
                                                        std::string project_id, ChatSessionType session_type) {
    base::Span span("create_session");
    const AgentContext& ctx = or_empty(context);
    auto empty = co_await sessions_->get_first_without_message(project_id, session_type);
    if (!empty) co_return std::unexpected(ChatServiceError::from(std::move(empty.error())));

    bool v3 = true;
    if (options_.model_manager) {
        auto entry = co_await model::get_user_model_entry(*options_.model_manager, ctx);
        if (entry) v3 = entry->enable_agent_process_v3.value_or(true);
    }
    const AgentProcessSupport support = v3 ? AgentProcessSupport::v3 : AgentProcessSupport::v2;

    if (*empty) {
        ChatSession reused = std::move(**empty);
        if (reused.agent_process_support != support) {
            auto updated = co_await sessions_->update_agent_process_support_by_session_id(reused.session_id, support);
            if (!updated) co_return std::unexpected(ChatServiceError::from(std::move(updated.error())));
            reused.agent_process_support = support;
        }
        co_return reused;
    }

    const DynamicConfigReader read = options_.dynamic_config ? options_.dynamic_config : default_dynamic_config_reader();
    const std::uint32_t limit = co_await server_history_cache_limit(read, ctx);
    std::vector<std::string> projects{std::move(project_id)};
    auto made = co_await sessions_->create(std::move(projects), session_type, support, limit);
    if (!made) co_return std::unexpected(ChatServiceError::from(std::move(made.error())));
    co_return std::move(*made);
}

ChatResult<SessionWithDetails> ChatServiceImpl::session_details(ChatSession session) {
    using namespace boost::asio::experimental::awaitable_operators;
    SessionWithDetails out;
    const std::string id = session.session_id;
    auto first_message = [&]() -> boost::asio::awaitable<Expected<std::optional<ChatMessage>>> {
        auto found = co_await messages_->get_first_user_message_by_session_id(id);
        if (!found) co_return std::unexpected(ChatServiceError::from(std::move(found.error())));
        co_return std::move(*found);
    };
    auto first_turn = [&]() -> boost::asio::awaitable<Expected<std::optional<ChatTurnEntity>>> {
        auto found = co_await turns_->get_first_turn_by_session_id(id);
        if (!found) co_return std::unexpected(ChatServiceError::chat_turn(std::move(found.error())));
        co_return std::move(*found);
    };
    auto status = [&]() -> boost::asio::awaitable<Expected<std::optional<SessionStatus>>> {
        co_return co_await get_latest_session_status(id);
    };
    auto worktree = [&]() -> boost::asio::awaitable<Expected<std::optional<worktree::WorktreeRecord>>> {
        if (!session.worktree_id) co_return std::optional<worktree::WorktreeRecord>{};
        auto found = co_await worktrees_->get_worktree_by_worktree_id(*session.worktree_id);
        if (!found) co_return std::unexpected(ChatServiceError::system(found.error().text()));
        co_return std::move(*found);
    };
    auto [message, turn, latest, tree] = co_await (first_message() && first_turn() && status() && worktree());
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (!turn) co_return std::unexpected(std::move(turn.error()));
    if (!latest) co_return std::unexpected(std::move(latest.error()));
    if (!tree) co_return std::unexpected(std::move(tree.error()));
    out.first_user_message = std::move(*message);
    if (*turn) out.first_turn_parsed_query = (*turn)->context.persist_user_message_context.parsed_query;
    out.session_status = *latest;
    out.worktree = std::move(*tree);
    out.session = std::move(session);
    co_return out;
}

ChatResult<SessionList> ChatServiceImpl::get_sessions(std::shared_ptr<const AgentContext>, std::string project_id,
                                                      ChatSessionType session_type, std::optional<std::uint64_t> limit,
                                                      std::optional<std::uint64_t> offset) {
    base::Span span("get_sessions");
    auto page = co_await sessions_->get_multi_by_project_id_with_pagination(std::move(project_id), session_type, limit,
                                                                            offset);
    if (!page) co_return std::unexpected(ChatServiceError::from(std::move(page.error())));
    const auto started = std::chrono::steady_clock::now();
    auto pool = util::AsyncMovePool<Expected<SessionWithDetails>>::create(co_await boost::asio::this_coro::executor,
                                                                          session_lookups_in_flight);
    for (auto& session : page->sessions) pool->submit(session_details(std::move(session)));
    auto results = co_await pool->join_all();
    SessionList out;
    out.total = page->total;
    out.sessions.reserve(results.size());
    for (auto& r : results) {
        if (!r) co_return std::unexpected(ChatServiceError::system(r.error().message));
        if (!*r) co_return std::unexpected(std::move(r->error()));
        out.sessions.push_back(std::move(**r));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    CORVO_LOG_INFO("[ChatService] get_sessions cost time: {}ms, session lens: {}", took.count(), out.sessions.size());
    co_return out;
}

ChatResult<std::uint64_t> ChatServiceImpl::count_sessions(std::string project_id, ChatSessionType session_type) {
    base::Span span("count_sessions");
    auto n = co_await sessions_->count_by_project_id(std::move(project_id), session_type);
    if (!n) co_return std::unexpected(ChatServiceError::from(std::move(n.error())));
    co_return *n;
}

ChatResult<std::optional<SessionStatus>> ChatServiceImpl::get_latest_session_status(std::string session_id) {
    base::Span span("get_latest_session_status");
    auto message = co_await messages_->get_latest_assistant_message_by_session_id(std::move(session_id));
    if (!message) co_return std::unexpected(ChatServiceError::from(std::move(message.error())));
    if (!*message) co_return std::optional<SessionStatus>{};
    auto turn = co_await turns_->get_by_response_message_id((*message)->message_id);
    if (!turn) co_return std::unexpected(ChatServiceError::chat_turn(std::move(turn.error())));
    if (!*turn) co_return std::optional<SessionStatus>{};
    co_return session_status_of((*turn)->status);
}

ChatResult<void> ChatServiceImpl::delete_session(std::shared_ptr<const AgentContext> context, std::string session_id,
                                                 std::string project_id) {
    base::Span span("delete_session");
    auto removed = co_await sessions_->remove_project_from_session(session_id, std::move(project_id));
    if (!removed) co_return std::unexpected(ChatServiceError::from(std::move(removed.error())));
    auto session = co_await sessions_->get_by_session_id(session_id);
    if (!session || !session->project_ids.empty()) co_return Expected<void>{};
    if (snapshots_->clean_up_switch(or_empty(context))) {
        CORVO_LOG_INFO("[ChatService] delete_session: clean_up_snapshot_v2, session_id = {}", session_id);
        std::vector<std::string> cleaned{session_id};
        co_await snapshots_->clean_up_snapshot_v2(std::move(cleaned));
    }
    auto deleted = co_await sessions_->delete_session(std::move(session_id));
    if (!deleted) co_return std::unexpected(ChatServiceError::from(std::move(deleted.error())));
    co_return Expected<void>{};
}

// ---- messages ----

ChatResult<ChatMessagePage> ChatServiceImpl::get_messages(std::shared_ptr<const AgentContext> context,
                                                          std::string session_id,
                                                          std::optional<std::uint32_t> page_size,
                                                          std::optional<std::string> page_token) {
    auto page = co_await get_message_page(std::move(context), std::move(session_id), page_size, std::move(page_token));
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return to_message_page(std::move(*page));
}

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

boost::asio::awaitable<MessagePageWithCount> ChatService::get_message_page_with_count(
    std::shared_ptr<const AgentContext> context, std::string session_id, std::optional<std::uint32_t> page_size,
    std::optional<std::string> page_token, std::shared_ptr<chat_message::ChatMessageService> messages,
    std::shared_ptr<chat_session::ChatSessionService> sessions) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto page_call = get_message_page(std::move(context), session_id, page_size, std::move(page_token));
    auto count_call = messages->get_non_archived_user_messages_count_by_session_id(session_id);
    auto session_call = sessions->get_by_session_id(std::move(session_id));
    auto [page, count, session] = co_await (std::move(page_call) && std::move(count_call) && std::move(session_call));
    co_return MessagePageWithCount{std::move(page), std::move(count), std::move(session)};
}

boost::asio::awaitable<MessagePageWithCount> ChatServiceImpl::get_message_page_with_count(
    std::shared_ptr<const AgentContext> context, std::string session_id, std::optional<std::uint32_t> page_size,
    std::optional<std::string> page_token, std::shared_ptr<chat_message::ChatMessageService> messages,
    std::shared_ptr<chat_session::ChatSessionService> sessions) {
    if (messages != messages_)
        co_return co_await ChatService::get_message_page_with_count(std::move(context), std::move(session_id), page_size,
                                                                    std::move(page_token), std::move(messages),
                                                                    std::move(sessions));
    base::Span span("get_messages");
    // The task strategy is decided beside the reads, which wait on the blocking pool; it is awaited
    // whatever the reads give or throw (it writes to this frame), and used only for a page that was read.
    auto ex = co_await boost::asio::this_coro::executor;
    auto decided = std::make_shared<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
    std::optional<AgentTaskServiceStrategy> strategy;
    std::exception_ptr strategy_threw;
    // Posted, not begun here: the reads are under way before it runs.
    boost::asio::co_spawn(boost::asio::require(ex, boost::asio::execution::blocking.never), task_strategy(or_empty(context)),
                          [decided, &strategy, &strategy_threw](std::exception_ptr e, AgentTaskServiceStrategy s) {
                              if (e) strategy_threw = e;
                              else strategy = s;
                              decided->try_send(boost::system::error_code{});
                          });
    std::optional<chat_message::PageCountAndSession> reads;
    std::exception_ptr reads_threw;
    try {
        reads.emplace(co_await messages_->get_page_with_count_and_session(
            session_id, page_size.value_or(default_page_size), std::move(page_token), std::move(sessions)));
    } catch (...) {
        reads_threw = std::current_exception();
    }
    if (!decided->try_receive([](boost::system::error_code) {}))
        co_await decided->async_receive(
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    if (reads_threw) std::rethrow_exception(reads_threw);
    auto& read = *reads;
    if (!read.page)
        co_return MessagePageWithCount{std::unexpected(ChatServiceError::from(std::move(read.page.error()))),
                                       std::move(read.user_message_count), std::move(read.session)};
    auto page = co_await message_page_of(std::move(context), std::move(session_id), std::move(*read.page), strategy,
                                         strategy_threw);
    co_return MessagePageWithCount{std::move(page), std::move(read.user_message_count), std::move(read.session)};
}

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
    if (read.answer_turns) {
        if (!*read.answer_turns) co_return std::unexpected(ChatServiceError::chat_turn(std::move(read.answer_turns->error())));
        turns = std::move(**read.answer_turns);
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
    for (std::size_t i = 0; i < std::min(answer_ids.size(), turns.size()); ++i) by_id[answer_ids[i]] = i;
    for (std::size_t i = 0; i < turns.size(); ++i)
        if (turns[i]) by_id[turns[i]->reply_to_message_id] = i;
    out.messages.reserve(page->items.size());
    out.turn_of.reserve(page->items.size());
    for (const auto& m : page->items) {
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
    if (strategy_threw) std::rethrow_exception(strategy_threw);
    if (!strategy) strategy = co_await task_strategy(ctx);
    if (*strategy == AgentTaskServiceStrategy::cloud_agent) {
        AgentContext build_context = ctx;
        build_context.chat_session_id = session_id;
        auto built = co_await server_history().try_build(std::move(build_context), server_history_body());
        if (!built) CORVO_LOG_WARN("Try build server history cache error: {}", built.error().display());
    }
    co_return out;
}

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
            auto turn = co_await turns_->get_by_response_message_id(m.message_id);
            if (!turn) co_return std::unexpected(ChatServiceError::chat_turn(std::move(turn.error())));
            out.push_back({std::move(m), std::move(*turn)});
        }
    }
    co_return out;
}

boost::asio::awaitable<void> ChatServiceImpl::rebuild_server_history(AgentContext context, std::string session_id) {
    context.chat_session_id = std::move(session_id);
    auto built = co_await server_history().build(std::move(context), server_history_body());
    if (!built) CORVO_LOG_WARN("Build server history cache error: {}", built.error().display());
}

boost::asio::awaitable<void> ChatServiceImpl::drop_session_without_user_messages(std::string session_id,
                                                                                 std::string what) {
    auto left = co_await messages_->get_non_archived_user_messages_count_by_session_id(session_id);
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
    if (!*message || (*message)->role != ChatMessageRole::user)
        co_return std::unexpected(ChatServiceError::not_found(message_id));
    const std::string session_id = (*message)->session_id;
    auto answers = co_await turns_->get_many_by_reply_to_message_id(message_id);
    if (!answers) co_return std::unexpected(ChatServiceError::chat_turn(std::move(answers.error())));
    std::vector<std::string> ids;
    for (const auto& turn : *answers) ids.push_back(turn.response_message_id);
    ids.push_back(message_id);
    auto deleted = co_await messages_->delete_by_message_ids(ids);
    if (!deleted) co_return std::unexpected(ChatServiceError::from(std::move(deleted.error())));
    if (history_) {
        auto marked = co_await history_->mark_deleted_by_message_ids(ids, ctx);
        if (!marked)
            CORVO_LOG_WARN("Failed to mark messages as deleted in history_v2_service: {}", task::display_text(marked.error()));
    }
    // The cache of the session the message was in, whatever session the request names.
    co_await rebuild_server_history(ctx, session_id);
    co_await drop_session_without_user_messages(session_id, "delete_user_message");
    co_return Expected<void>{};
}

ChatResult<void> ChatServiceImpl::archive_message_after_or_including_specific_message(
    std::shared_ptr<const AgentContext> context, std::string message_id) {
    base::Span span("archive_message_after_or_including_specific_message");
    const AgentContext& ctx = or_empty(context);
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

    auto archived = co_await messages_->archive_message_after_or_including_specific_message(message_id);
    if (!archived) {
        CORVO_LOG_ERROR("[ChatService] archive_message_after_or_including_specific_message error: {}",
                        archived.error().display());
        co_return std::unexpected(ChatServiceError::from(std::move(archived.error())));
    }
    report.set_message_reverted();
    auto ids = co_await messages_->get_message_ids_gte_message_index(session_id, (*message)->message_index);
    if (!ids) co_return std::unexpected(ChatServiceError::from(std::move(ids.error())));
    if (history_) {
        auto marked = co_await history_->mark_deleted_by_message_ids(*ids, ctx);
        if (!marked)
            CORVO_LOG_WARN("Failed to mark messages as deleted in history_v2_service: {}", task::display_text(marked.error()));
    }
    if (options_.rule_registry) {
        auto rules = options_.rule_registry->rule_service(project_id);
        auto dropped = co_await rules->delete_rules_by_message_ids(*ids);
        if (!dropped) CORVO_LOG_WARN("Failed to delete rules attachments for reverted messages: {}", dropped.error());
    }
    toolcall::SnapshotRevertRequest revert{project_id, session_id, message_id};
    auto reverted = co_await snapshots_->revert(ctx, std::move(revert));
    if (reverted) report.set_snapshot_reverted();
    else CORVO_LOG_WARN("[ChatService] revert snapshot error: {}", reverted.error());
    co_await rebuild_server_history(ctx, session_id);
    co_await drop_session_without_user_messages(session_id, "archive_message");
    CORVO_LOG_INFO("[ChatService] revert snapshot success");
    co_return Expected<void>{};
}

}  // namespace corvo::chat

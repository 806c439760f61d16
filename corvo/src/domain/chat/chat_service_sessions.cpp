// The session operations of the chat service: sessions made, listed, counted and deleted.
#include "domain/chat/chat_service.hpp"
#include "domain/chat/chat_service_operations.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "infrastructure/util/async_move_pool.hpp"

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
#include <string>
#include <unordered_map>

namespace corvo::chat {

namespace {

using chat_message::ChatMessage;
using chat_turn::ChatTurnEntity;
using chat_turn::ChatTurnStatus;
using operations::or_empty;

// Worktrees of listed sessions looked up at once.
constexpr std::size_t session_lookups_in_flight = 10;

using operations::Expected;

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

// A listed session with what its look-ups found (its worktree is looked up apart); the first
// failed look-up in the order message, first turn, latest answer, its turn.
Expected<SessionWithDetails> session_details(ChatSession session, chat_message::SessionListLookups found) {
    if (!found.first_user_message) return std::unexpected(ChatServiceError::from(std::move(found.first_user_message.error())));
    if (!found.first_turn) return std::unexpected(ChatServiceError::chat_turn(std::move(found.first_turn.error())));
    if (!found.latest_answer_id) return std::unexpected(ChatServiceError::from(std::move(found.latest_answer_id.error())));
    SessionWithDetails out;
    if (*found.latest_answer_id) {
        if (!found.latest_answer_turn)
            return std::unexpected(ChatServiceError::chat_turn(std::move(found.latest_answer_turn.error())));
        if (*found.latest_answer_turn) out.session_status = session_status_of((*found.latest_answer_turn)->status);
    }
    out.first_user_message = std::move(*found.first_user_message);
    if (*found.first_turn) out.first_turn_parsed_query = (*found.first_turn)->context.persist_user_message_context.parsed_query;
    out.session = std::move(session);
    return out;
}

boost::asio::awaitable<Expected<std::optional<worktree::WorktreeRecord>>> worktree_named(
    std::shared_ptr<worktree::WorktreeService> worktrees, std::string worktree_id) {
    auto found = co_await worktrees->get_worktree_by_worktree_id(std::move(worktree_id));
    if (!found) co_return std::unexpected(ChatServiceError::system(found.error().text()));
    co_return std::move(*found);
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

ChatResult<SessionList> ChatServiceImpl::get_sessions(std::shared_ptr<const AgentContext>, std::string project_id,
                                                      ChatSessionType session_type, std::optional<std::uint64_t> limit,
                                                      std::optional<std::uint64_t> offset) {
    base::Span span("get_sessions");
    auto page = co_await sessions_->get_multi_by_project_id_with_pagination(std::move(project_id), session_type, limit,
                                                                            offset);
    if (!page) co_return std::unexpected(ChatServiceError::from(std::move(page.error())));
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> ids;
    ids.reserve(page->sessions.size());
    for (const auto& session : page->sessions) ids.push_back(session.session_id);
    // A look-up that throws fails the listing as a failed job of the worktree look-ups does.
    std::vector<chat_message::SessionListLookups> lookups;
    std::optional<std::string> threw;
    try {
        lookups = co_await messages_->get_session_list_lookups(std::move(ids), turns_);
    } catch (const std::exception& e) {
        threw = std::string("task failed: ") + e.what();
    } catch (...) {
        threw = "task failed";
    }
    if (threw) co_return std::unexpected(ChatServiceError::system(std::move(*threw)));
    if (lookups.size() != page->sessions.size())
        co_return std::unexpected(ChatServiceError::system("session look-ups do not match the listed sessions"));
    auto pool = util::AsyncMovePool<Expected<std::optional<worktree::WorktreeRecord>>>::create(
        co_await boost::asio::this_coro::executor, session_lookups_in_flight);
    for (const auto& session : page->sessions)
        if (session.worktree_id) pool->submit(worktree_named(worktrees_, *session.worktree_id));
    auto trees = co_await pool->join_all();
    SessionList out;
    out.total = page->total;
    out.sessions.reserve(page->sessions.size());
    auto tree = trees.begin();
    for (std::size_t i = 0; i < page->sessions.size(); ++i) {
        const bool names_worktree = page->sessions[i].worktree_id.has_value();
        auto details = session_details(std::move(page->sessions[i]), std::move(lookups[i]));
        if (!details) co_return std::unexpected(std::move(details.error()));
        if (names_worktree) {
            auto& found = *tree++;
            if (!found) co_return std::unexpected(ChatServiceError::system(found.error().message));
            if (!*found) co_return std::unexpected(std::move(found->error()));
            details->worktree = std::move(**found);
        }
        out.sessions.push_back(std::move(*details));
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
    if (co_await snapshots_->clean_up_switch(or_empty(context))) {
        CORVO_LOG_INFO("[ChatService] delete_session: clean_up_snapshot_v2, session_id = {}", session_id);
        std::vector<std::string> cleaned{session_id};
        co_await snapshots_->clean_up_snapshot_v2(std::move(cleaned));
    }
    auto deleted = co_await sessions_->delete_session(std::move(session_id));
    if (!deleted) co_return std::unexpected(ChatServiceError::from(std::move(deleted.error())));
    co_return Expected<void>{};
}

}  // namespace corvo::chat

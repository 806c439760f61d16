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
#include <unordered_map>

namespace corvo::chat {

namespace {

using chat_message::ChatMessage;
using chat_turn::ChatTurnEntity;
using chat_turn::ChatTurnStatus;
using operations::or_empty;

// Sessions whose details are looked up at once.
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

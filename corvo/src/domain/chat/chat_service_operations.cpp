// The session and message operations of the chat service: sessions made, listed, counted and
// deleted; message pages, deletion and revert; chat history migration; forks and exports; a
// session's cost; the optimised user input.
#include "domain/chat/chat_service.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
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
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/json_fetch.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/util/async_move_pool.hpp"
#include "infrastructure/util/atomic_file.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/object_id.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <unordered_map>

namespace corvo::chat {

namespace {

using agent_v3::AgentType;
using chat_message::ChatMessage;
using chat_turn::ChatTurnEntity;
using chat_turn::ChatTurnStatus;

// Sessions whose details are looked up at once.
constexpr std::size_t session_lookups_in_flight = 10;
constexpr std::uint32_t default_page_size = 10;
constexpr std::uint32_t copy_page_size = 100;

template <class T>
using Expected = std::expected<T, ChatServiceError>;

const AgentContext& or_empty(const std::shared_ptr<const AgentContext>& context) {
    static const AgentContext empty;
    return context ? *context : empty;
}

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

model::RawChatMessage text_message(std::string role, std::string text) {
    model::RawChatMessage m;
    m.role = std::move(role);
    m.content.push_back(
        history_v2::LLMRawMultiContent{history_v2::LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    return m;
}

std::string new_uuid() {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

SessionUsageFetch back_end_session_usage() {
    return [](const AgentContext& context,
              GetSessionUsageRequest request) -> boost::asio::awaitable<std::expected<GetSessionUsageResponse, common::HandlerError>> {
        auto reply = co_await http::fetch<GetSessionUsageResponse>(adapter::new_gateway_client(context),
                                                                   http::llm_api_paths().session_usage_path, request);
        if (!reply) co_return std::unexpected(common::HandlerError{reply.error().code, http::display_text(reply.error())});
        co_return std::move(*reply);
    };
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
    base::Span span("get_messages");
    auto page = co_await messages_->get_multi_by_session_id(session_id, page_size.value_or(default_page_size),
                                                            std::move(page_token));
    if (!page) co_return std::unexpected(ChatServiceError::from(std::move(page.error())));
    CORVO_LOG_INFO("[ChatService] get messages {}", page->items.size());
    std::vector<std::string> answer_ids;
    for (const auto& m : page->items)
        if (m.role == ChatMessageRole::assistant) answer_ids.push_back(m.message_id);
    std::vector<std::optional<ChatTurnEntity>> turns;
    if (!answer_ids.empty()) {
        auto listed = co_await turns_->list_by_response_message_ids(answer_ids);
        if (!listed) co_return std::unexpected(ChatServiceError::chat_turn(std::move(listed.error())));
        turns = std::move(*listed);
    }
    CORVO_LOG_INFO("[ChatService] get turns {}", turns.size());
    // Each message's turn by its place in `turns`: found first, then copied to all but the last
    // message that takes it, which takes it over.
    std::unordered_map<std::string_view, std::size_t> by_id;
    for (std::size_t i = 0; i < std::min(answer_ids.size(), turns.size()); ++i) by_id[answer_ids[i]] = i;
    for (std::size_t i = 0; i < turns.size(); ++i)
        if (turns[i]) by_id[turns[i]->reply_to_message_id] = i;
    constexpr std::size_t no_turn = std::size_t(-1);
    std::vector<std::size_t> turn_of(page->items.size(), no_turn);
    std::vector<std::size_t> uses(turns.size(), 0);
    for (std::size_t k = 0; k < page->items.size(); ++k) {
        const auto& m = page->items[k];
        if (m.role != ChatMessageRole::user && m.role != ChatMessageRole::assistant) continue;
        if (auto found = by_id.find(m.message_id); found != by_id.end()) ++uses[turn_of[k] = found->second];
    }

    ChatMessagePage out;
    out.next_page_token = std::move(page->next_cursor);
    out.messages.reserve(page->items.size());
    for (std::size_t k = 0; k < page->items.size(); ++k) {
        auto& m = page->items[k];
        if (m.role != ChatMessageRole::user && m.role != ChatMessageRole::assistant) continue;
        std::optional<ChatTurnEntity> turn;
        if (const std::size_t t = turn_of[k]; t != no_turn && --uses[t] == 0)
            turn = std::move(turns[t]);
        else if (t != no_turn)
            turn = turns[t];
        out.messages.push_back({std::move(m), std::move(turn)});
    }

    const AgentContext& ctx = or_empty(context);
    if (co_await task_strategy(ctx) == AgentTaskServiceStrategy::cloud_agent) {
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

// ---- chat history migration ----

ChatResult<void> ChatServiceImpl::migrate_chat_history(std::shared_ptr<const AgentContext> context,
                                                       ChatHistoryToMigrate history) {
    const AgentContext& ctx = or_empty(context);
    std::vector<std::string> projects{history.project_id};
    auto session = co_await sessions_->create_with_detail(std::move(projects), ChatSessionType::side_chat,
                                                          AgentProcessSupport::v2, history.session_id,
                                                          history.created_at / 1000, history.updated_at / 1000,
                                                          default_server_history_cache_limit);
    if (!session) co_return std::unexpected(ChatServiceError::from(std::move(session.error())));
    const std::string session_id = session->session_id;
    telemetry::ChatMessageMigrationReport report(telemetry::drelm_context_of(ctx), session_id);

    std::optional<ChatMessageToBeMigrated> pending;
    for (auto& legacy : history.messages) {
        if (legacy.role == "user") {
            pending = std::move(legacy);
            continue;
        }
        if (legacy.role != "assistant" || !pending) continue;
        ChatMessageToBeMigrated user = std::move(*pending);
        pending.reset();
        const ChatMessageToBeMigrated& answer = legacy;

        chat_message::GeneralContent parts;
        for (const auto& media : user.multi_media.value_or(std::vector<ChatMultiMedia>{}))
            parts.parts.emplace_back(ImagePart{media.resource_id});
        if (!user.content.empty()) parts.parts.emplace_back(TextPart{user.content});
        else if (parts.parts.empty()) parts.parts.emplace_back(TextPart{std::string(chat_message::default_message_text)});
        chat_message::ChatMessageContent question = std::move(parts);
        std::optional<std::string> question_id = user.turn_id;
        auto asked = co_await messages_->create_with_auto_index(session_id, std::move(question), ChatMessageRole::user,
                                                               ChatMessageType::general, std::nullopt,
                                                               std::move(question_id), false, std::nullopt);
        if (!asked) {
            const ChatServiceError error = ChatServiceError::from(std::move(asked.error()));
            const std::string text = error.debug();
            report.set_skipped(text);
            CORVO_LOG_WARN("[ChatService] migrate_chat_history: message creation error {}", text);
            continue;
        }
        chat_message::ChatMessageContent reply = chat_message::ChatContent{answer.content, answer.reasoning_content};
        std::optional<std::string> reply_to = asked->message_id;
        std::optional<std::string> reply_id = new_uuid();
        auto answered = co_await messages_->create_with_auto_index(session_id, std::move(reply), ChatMessageRole::assistant,
                                                                  ChatMessageType::chat, std::move(reply_to),
                                                                  std::move(reply_id), false, std::nullopt);
        if (!answered) co_return std::unexpected(ChatServiceError::from(std::move(answered.error())));

        protocol::ErrorResponse detail = answer.exception
                                             ? protocol::new_status(answer.exception->code, answer.exception->message)
                                             : protocol::new_status(1000000, "Chat history unknown error");
        std::optional<ChatTurnStatus> status = ChatTurnStatus::completed;
        std::optional<protocol::ErrorResponse> error;
        if (answer.status == "error" || answer.status == "warning") {
            status = ChatTurnStatus::failed;
            error = std::move(detail);
        } else if (answer.status == "canceled") {
            status = ChatTurnStatus::canceled;
            error = protocol::new_status(2000000, "User cancelled");
        }

        chat_turn::PersistUserMessageContext persisted;
        persisted.model_info = default_model_info();
        persisted.model_info.model_name = user.model_name;
        persisted.model_info.display_model_name = user.display_model_name;
        persisted.ruvo_env_name = answer.ruvo_env_name;
        persisted.parsed_query = user.parsed_query;
        persisted.asr_times = user.asr_times;
        chat_turn::ChatTurnContext turn_context;
        turn_context.persist_user_message_context = std::move(persisted);
        if (answer.meta && answer.meta->references) turn_context.references = *answer.meta->references;
        chat_turn::ChatTurnAdditionalContext additional;
        auto turn = co_await turns_->create_chat_turn(session_id, asked->message_id, answered->message_id, status,
                                                      std::move(error), AgentType::chat, std::move(additional),
                                                      std::move(turn_context), std::nullopt, false);
        if (!turn) co_return std::unexpected(ChatServiceError::chat_turn(std::move(turn.error())));
    }
    co_return Expected<void>{};
}

// ---- fork and export ----

ChatResult<ForkSessionResponse> ChatServiceImpl::fork_session(std::string source_session_id,
                                                              std::string target_message_id, std::string project_id) {
    base::Span span("fork_session");
    auto source = co_await sessions_->get_by_session_id(source_session_id);
    if (!source) co_return std::unexpected(ChatServiceError::from(std::move(source.error())));
    std::vector<ChatMessage> all;
    std::optional<std::string> cursor;
    for (;;) {
        auto page = co_await messages_->get_multi_by_session_id(source_session_id, copy_page_size, cursor);
        if (!page) co_return std::unexpected(ChatServiceError::from(std::move(page.error())));
        if (page->items.empty()) break;
        all.insert(all.begin(), std::make_move_iterator(page->items.begin()), std::make_move_iterator(page->items.end()));
        if (page->next_cursor.empty()) break;
        cursor = std::move(page->next_cursor);
    }
    auto target = std::find_if(all.begin(), all.end(), [&](const ChatMessage& m) { return m.message_id == target_message_id; });
    if (target == all.end()) co_return std::unexpected(ChatServiceError::system("Target message not found"));
    all.erase(std::next(target), all.end());
    auto type = parse_chat_session_type(source->session_type);
    if (!type) co_return std::unexpected(ChatServiceError::system("Invalid session type: " + type.error().text()));
    std::string title = fork_title(source->session_title);
    std::vector<std::string> projects{std::move(project_id)};
    auto made = co_await sessions_->create_forked_session(std::move(projects), *type, source->agent_process_support,
                                                          title);
    if (!made) co_return std::unexpected(ChatServiceError::from(std::move(made.error())));
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(all.size(), std::numeric_limits<std::int32_t>::max()));
    auto copied = co_await messages_->batch_copy_to_session(std::move(all), made->session_id);
    if (!copied) {
        // An empty fork would be handed out again as the project's session without messages.
        auto dropped = co_await sessions_->delete_session(made->session_id);
        if (!dropped)
            CORVO_LOG_WARN("[ChatService] fork_session: failed to delete the new session: {}", dropped.error().display());
        co_return std::unexpected(ChatServiceError::from(std::move(copied.error())));
    }
    co_return ForkSessionResponse{made->session_id, std::move(title), count, made->created_at};
}

ChatResult<std::string> ChatServiceImpl::export_past_chat(std::shared_ptr<const AgentContext> context,
                                                          std::string session_id, std::string file_path,
                                                          std::optional<std::string> header) {
    base::Span span("export_past_chat");
    auto session = co_await sessions_->get_by_session_id(session_id);
    if (!session) co_return std::unexpected(ChatServiceError::from(std::move(session.error())));
    const std::string title = session->session_title.value_or("Untitled");
    std::vector<ChatMessageWithTurn> entries;
    std::optional<std::string> token;
    for (;;) {
        auto page = co_await get_messages(context, session_id, copy_page_size, token);
        if (!page) co_return std::unexpected(std::move(page.error()));
        if (page->messages.empty()) break;
        entries.insert(entries.begin(), std::make_move_iterator(page->messages.begin()),
                       std::make_move_iterator(page->messages.end()));
        if (page->next_page_token.empty()) break;
        token = std::move(page->next_page_token);
    }
    std::string text = render_past_chat_markdown(title, header, entries);
    auto write = [path = std::filesystem::path(file_path), text = std::move(text)]() -> Expected<void> {
        std::error_code ec;
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path(), ec);
            if (ec) return std::unexpected(ChatServiceError::system("Failed to create export directory: " + ec.message()));
        }
        auto done = util::write_file_atomically(path, text);
        if (!done) return std::unexpected(ChatServiceError::system("Failed to write export file: " + done.error()));
        return {};
    };
    auto written = co_await base::run_blocking(std::move(write));
    if (!written) co_return std::unexpected(ChatServiceError::system("Failed to write export file: background task failed"));
    if (!*written) co_return std::unexpected(std::move(written->error()));
    co_return file_path;
}

// ---- cost and input optimisation ----

ChatResult<ChatTurnCostDetail> ChatServiceImpl::get_chat_turn_cost_detail(std::shared_ptr<const AgentContext> context,
                                                                          std::string session_id) {
    base::Span span("get_chat_turn_cost_detail");
    const SessionUsageFetch fetch = options_.session_usage ? options_.session_usage : back_end_session_usage();
    GetSessionUsageRequest request{std::move(session_id)};
    auto reply = co_await fetch(or_empty(context), std::move(request));
    if (!reply) co_return std::unexpected(ChatServiceError::remote(std::move(reply.error())));
    const SessionUsage& usage = reply->user_usage_group_by_session;
    ChatTurnCostDetail out;
    out.token.input = format_thousands(usage.extra_info.input_token);
    out.token.output = format_thousands(usage.extra_info.output_token);
    out.cost.entitlement = amount_text(usage.amount_float);
    if (usage.cost_money_float) out.cost.money = amount_text(*usage.cost_money_float);
    out.vond_remain_discount_times = usage.remain_discount_times;
    co_return out;
}

ChatResult<OptimizedUserInput> ChatServiceImpl::optimize_user_input(std::shared_ptr<const AgentContext> context,
                                                                    OptimizeUserInputRequest request) {
    base::Span span("optimize_user_input");
    if (!models_ || !options_.model_manager) co_return std::unexpected(ChatServiceError::system("optimize_user_input is not available"));
    const AgentContext& ctx = or_empty(context);
    const AgentType agent_type = agent_v3::agent_type_from_str(request.agent_type).value_or(AgentType::builder);
    boost::json::object input_context;
    input_context["user_input"] = request.user_input;
    input_context["placeholder_map"] = request.placeholder_map;
    const std::string user_text = boost::json::serialize(input_context);
    CORVO_LOG_INFO("[optimize_user_input] user_input_context: {}", user_text);
    const std::string& prompt = util::named_prompt_template("prompt_template_optimize_user_input_system_prompt");
    const model::RawChatFunction function = model::raw_chat_function_of_agent_type(agent_type);

    std::optional<model::CustomModel> found;
    {
        auto guard = co_await options_.model_manager->read();
        found = model::get_model_config_by_kind(*guard, ctx, function, model::ModelUsage::input_optimization);
    }
    model::CustomModel model_info;
    if (found) {
        model_info = std::move(*found);
    } else {
        model_info = default_model_info();
        model_info.config_name = "input_optimization";
        model_info.model_name = "no_thinking_model";
    }
    CORVO_LOG_INFO("[optimize_user_input] model_info: {}, function: {}", json::debug_form(model_info),
                   model::raw_chat_function_log_name(function));

    model::LlmRawChatArgs args;
    args.messages = {text_message("system", prompt), text_message("user", user_text)};
    args.function = function;
    args.usage = model::LLMCallFrom::input_optimization;
    args.user_input = request.user_input;
    args.agent_type = agent_type;
    auto stream = co_await models_->llm_raw_chat(ctx, model_info, std::move(args));
    if (!stream)
        co_return std::unexpected(ChatServiceError::system("Failed to call LLM for input optimization: " +
                                                           model::model_call_error_text(stream.error())));
    auto trace_id = base::current_span_trace_id();
    std::string answer;
    for (;;) {
        auto item = co_await (*stream)->next();
        if (!item) break;
        if (!*item)
            co_return std::unexpected(ChatServiceError::system(
                "Failed to process LLM stream during input optimization: " + http::display_text(item->error())));
        const auto& event = **item;
        if (const auto* out = std::get_if<adapter::OutputEvent>(&event)) {
            answer += out->response;
        } else if (const auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            co_return std::unexpected(
                ChatServiceError::system("LLM returned error during input optimization: " + error->message));
        } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
            break;
        }
    }
    if (answer.empty()) answer = request.user_input;
    co_return OptimizedUserInput{trim_unicode_space(answer), trace_id ? std::move(*trace_id) : std::string()};
}

}  // namespace corvo::chat

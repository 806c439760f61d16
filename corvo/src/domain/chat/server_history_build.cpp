#include "domain/chat/server_history_build.hpp"

#include "corvo/base/log.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/history_v2/history_sync.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/history_v2/missing_histories.hpp"
#include "infrastructure/http/endpoint.hpp"

namespace corvo::chat {

namespace {

inline constexpr http::Endpoint<GetHistoryStateRequest, GetHistoryStateResponse> query_history_state{
    "query_history_state", "POST", "api/agent/v3/query_history_state"};

std::string list_form(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
    return out + "]";
}

boost::asio::awaitable<std::expected<std::vector<std::string>, ChatServiceError>> build_ids(
    ServerHistoryBuildServices services, AgentContext context, std::string session_id) {
    using Result = std::expected<std::vector<std::string>, ChatServiceError>;
    if (!services.history) co_return Result(std::unexpected(ChatServiceError::system("HistoryV2Service is not available")));
    auto session = co_await services.sessions->get_by_session_id(session_id);
    if (!session) co_return Result(std::unexpected(ChatServiceError::from(std::move(session.error()))));
    const std::uint32_t limit = session->server_history_cache_limit;

    auto page = co_await services.messages->get_multi_by_session_id(session_id, limit, std::nullopt);
    if (!page) co_return Result(std::unexpected(ChatServiceError::from(std::move(page.error()))));
    CORVO_LOG_INFO("[ChatService] get messages {}", page->items.size());
    std::vector<std::string> assistant_ids;
    std::vector<std::string> message_ids;
    for (const auto& message : page->items) {
        if (message.role == ChatMessageRole::system) continue;
        if (message.role == ChatMessageRole::assistant) assistant_ids.push_back(message.message_id);
        message_ids.push_back(message.message_id);
    }
    std::size_t turn_count = 0;
    if (!assistant_ids.empty()) {
        auto listed = co_await services.turns->list_by_response_message_ids(std::move(assistant_ids));
        if (!listed) co_return Result(std::unexpected(ChatServiceError::chat_turn(std::move(listed.error()))));
        for (const auto& turn : *listed) turn_count += turn ? 1 : 0;
    }
    CORVO_LOG_INFO("[ChatService] get turns {}", turn_count);

    auto rows = co_await services.history->get_history_messages_by_message_ids(
        context, nullptr, std::move(message_ids), limit, server_history_read_scope(session->agent_process_support));
    if (!rows) co_return Result(std::unexpected(ChatServiceError::task(std::move(rows.error()))));
    std::vector<std::int64_t> usages;
    usages.reserve(rows->size());
    for (const auto& row : *rows) usages.push_back(row.token_usage);
    std::vector<history_v2::HistoryV2Entity> taken(rows->begin() + static_cast<std::ptrdiff_t>(first_within_token_budget(usages)),
                                                   rows->end());
    std::vector<std::string> client_ids;
    client_ids.reserve(taken.size());
    for (const auto& row : taken) client_ids.push_back(row.history_v2_id);
    auto mapped = co_await services.history->client_mapping_to_server_history_ids(std::move(client_ids));
    if (!mapped) co_return Result(std::unexpected(ChatServiceError::task(std::move(mapped.error()))));
    std::vector<std::string> ids = std::move(*mapped);
    if (ids.size() > limit) ids.erase(ids.begin(), ids.end() - limit);
    CORVO_LOG_INFO("Prepared server history ids: {}", list_form(ids));
    if (ids.empty()) co_return ids;

    // The agent server's copy is checked and repaired on a best-effort basis.
    const ServerHistoryAgentCalls calls =
        services.agent_server.query_history_state ? services.agent_server : http_server_history_agent_calls();
    GetHistoryStateRequest query{ids};
    CORVO_LOG_INFO("REQUEST BODY: {}", json::debug_form(query));
    auto asked = calls.query_history_state(context, std::move(query));
    auto state = co_await std::move(asked);
    if (!state) {
        CORVO_LOG_WARN("Get history state error: {}", state.error());
        co_return ids;
    }
    std::optional<std::vector<history_v2::HistoryV2Entity>> local(std::move(taken));
    auto missing = co_await history_v2::get_server_histories_from_missing_ids(std::move(local), *services.history,
                                                                             std::move(state->missing));
    if (!missing) {
        CORVO_LOG_WARN("Get server histories from missing ids error: {}", missing.error().message);
        co_return ids;
    }
    auto syncing = calls.sync_missing(context, std::move(*missing));
    auto synced = co_await std::move(syncing);
    if (!synced) CORVO_LOG_WARN("Sync history state for missing ids error: {}", synced.error());
    co_return ids;
}

boost::asio::awaitable<std::expected<GetHistoryStateResponse, std::string>> query_over_http(AgentContext context,
                                                                                           GetHistoryStateRequest request) {
    auto reply = co_await query_history_state(history_v2::agent_server_client(context), std::move(request));
    if (!reply) co_return std::unexpected(http::display_text(reply.error()));
    co_return std::move(*reply);
}

boost::asio::awaitable<std::expected<void, std::string>> sync_over_http(AgentContext context,
                                                                        std::vector<adapter::ServerHistory> missing) {
    history_v2::SyncHistoryRequest request;
    request.missing = std::move(missing);
    auto reply = co_await history_v2::sync_history_state(history_v2::agent_server_client(context), std::move(request));
    if (!reply) co_return std::unexpected(http::display_text(reply.error()));
    CORVO_LOG_INFO("[perform_sync_request]sync resp: {}", json::masked_text(*reply));
    co_return std::expected<void, std::string>{};
}

}  // namespace

history_v2::HistoryReadScope server_history_read_scope(AgentProcessSupport support) {
    if (support == AgentProcessSupport::v3) return history_v2::RootRunsScope{};
    return history_v2::AgentTreeScope{};
}

ServerHistoryAgentCalls http_server_history_agent_calls() {
    return {[](const AgentContext& context, GetHistoryStateRequest request) { return query_over_http(context, std::move(request)); },
            [](const AgentContext& context, std::vector<adapter::ServerHistory> missing) {
                return sync_over_http(context, std::move(missing));
            }};
}

ServerHistoryIdsBody server_history_ids_body(ServerHistoryBuildServices services) {
    return [services = std::move(services)](const AgentContext& context, const std::string& session_id) {
        return build_ids(services, context, session_id);
    };
}

std::size_t first_within_token_budget(const std::vector<std::int64_t>& token_usages, std::uint64_t budget) {
    std::uint64_t total = 0;
    std::size_t first = token_usages.size();
    while (first > 0) {
        const auto usage = static_cast<std::uint64_t>(std::max<std::int64_t>(token_usages[first - 1], 0));
        if (total + usage > budget) break;
        total += usage;
        --first;
    }
    return first;
}

}  // namespace corvo::chat

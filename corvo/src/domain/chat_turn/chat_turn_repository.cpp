#include "domain/chat_turn/chat_turn_repository.hpp"

#include "infrastructure/dal/model/entity.hpp"

#include "corvo/base/log.hpp"

#include <chrono>

namespace corvo::chat_turn {

namespace {

struct StaleTurn {
    std::string turn_id;
    std::string turn_status;
};
BOOST_DESCRIBE_STRUCT(StaleTurn, (), (turn_id, turn_status))

}  // namespace

std::string_view status_text(ChatTurnStatus status) {
    switch (status) {
        case ChatTurnStatus::in_progress: return "in_progress";
        case ChatTurnStatus::completed: return "completed";
        case ChatTurnStatus::failed: return "failed";
        case ChatTurnStatus::canceled: return "canceled";
        case ChatTurnStatus::paused: return "paused";
        case ChatTurnStatus::queuing: return "queuing";
    }
    return "in_progress";
}

boost::asio::awaitable<dal::SqlResult<std::uint64_t>> ChatTurnRepositoryImpl::update_stale_turn_status(
    std::vector<ChatTurnStatus> statuses, ChatTurnStatus new_status, std::uint64_t limit, std::int64_t not_since) {
    dal::Statement select{"SELECT turn_id, turn_status FROM chat_turn WHERE deleted_at = 0 AND turn_status IN (", {}};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        select.sql += i ? ", ?" : "?";
        select.params.emplace_back(std::string(status_text(statuses[i])));
    }
    select.sql += ") AND updated_at < ? ORDER BY updated_at DESC LIMIT ?";
    select.params.emplace_back(not_since);
    select.params.emplace_back(static_cast<std::int64_t>(limit));
    auto rows = co_await db_.query_rows(std::move(select));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto turns = dal::model::from_rows<StaleTurn>(*rows);
    if (!turns) co_return std::unexpected(std::move(turns.error()));
    for (const auto& turn : *turns)
        CORVO_LOG_DEBUG("[ChatTurnRepository] Found chat turn: id={}, status={}", turn.turn_id, turn.turn_status);
    CORVO_LOG_INFO("[ChatTurnRepository] Found {} chat turns to update", turns->size());
    if (turns->empty()) co_return 0;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    dal::Statement update{"UPDATE chat_turn SET turn_status = ?, updated_at = ? WHERE turn_id IN (", {}};
    update.params.emplace_back(std::string(status_text(new_status)));
    update.params.emplace_back(static_cast<std::int64_t>(now));
    for (std::size_t i = 0; i < turns->size(); ++i) {
        update.sql += i ? ", ?" : "?";
        update.params.emplace_back((*turns)[i].turn_id);
    }
    update.sql += ")";
    auto done = co_await db_.execute_statement(std::move(update));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return done->rows_affected;
}

}  // namespace corvo::chat_turn

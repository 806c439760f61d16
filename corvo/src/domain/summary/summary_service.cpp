/*
 * Reads the newest stored summaries of a project's side chats with one joined query and hands them
 * up through a thin service. The repository binds the values, runs the statement and converts the
 * rows; a failure of either step goes through database_error, so callers see a ServiceError
 * instead of an SQL error.
 */
#include "domain/summary/summary_service.hpp"

#include "infrastructure/dal/model/entity.hpp"

#include <limits>

namespace corvo::summary {

namespace {

constexpr int sqlite_full = 13;

// Engine errors whose primary code is SQLite's "database full" become disk_full. SQLite keeps the
// primary code in the low byte of an extended one, hence the mask: 269 & 0xff is 13.
common::ServiceError database_error(const dal::SqlError& e) {
    using K = common::ServiceError::Kind;
    if (e.kind == dal::SqlError::Kind::engine && (e.code == sqlite_full || (e.extended_code & 0xff) == sqlite_full))
        return {K::disk_full, e.display(), "", "", 800};
    return {K::database, e.display(), "", "", 5000};
}

}  // namespace

boost::asio::awaitable<SummaryResult> SummaryRepositoryImpl::get_recent_summary(std::string project_id,
                                                                                std::uint64_t limit) {
    dal::Statement select{
        "SELECT history_v2.session_id AS session_id, history_v2.message_id AS message_id, "
        "history_v2.summary AS summary, history_v2.updated_at AS updated_at "
        "FROM history_v2 INNER JOIN chat_session ON history_v2.session_id = chat_session.session_id "
        "WHERE chat_session.project_id = ? AND chat_session.session_type = ? AND chat_session.deleted_at = 0 "
        "AND history_v2.deleted_at = 0 AND history_v2.summary IS NOT NULL "
        "ORDER BY history_v2.updated_at DESC LIMIT ?",
        {}};
    // The parameters are positional and must follow the order of the question marks: project,
    // session type, limit.
    select.params.emplace_back(std::move(project_id));
    select.params.emplace_back(std::string("side_chat"));
    // SQLite reads a negative LIMIT as no limit, so an oversized value is clamped before the
    // signed cast: 2^64-1 becomes 2^63-1, not -1.
    auto bound = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    select.params.emplace_back(static_cast<std::int64_t>(bound));
    auto rows = co_await db_.query_rows(std::move(select));
    if (!rows) co_return std::unexpected(database_error(rows.error()));
    auto summaries = dal::model::from_rows<SummaryEntity>(*rows);
    if (!summaries) co_return std::unexpected(database_error(summaries.error()));
    co_return std::move(*summaries);
}

boost::asio::awaitable<SummaryResult> SummaryServiceImpl::get_recent_summary(std::string project_id,
                                                                             std::uint64_t limit) {
    auto result = co_await repository_->get_recent_summary(std::move(project_id), limit);
    co_return result;
}

}  // namespace corvo::summary

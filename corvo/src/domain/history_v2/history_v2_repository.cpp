/*
 * Reads and inserts history rows with SQL built from the record's column list. The transaction
 * forms do the work; the awaitable forms wrap them in a job and run it on a read connection or
 * inside a write transaction.
 */
#include "domain/history_v2/history_v2_repository.hpp"

namespace corvo::history_v2 {

namespace model = dal::model;

RepoResult<std::vector<HistoryV2Record>> HistoryV2RepositoryImpl::get_history_messages_by_message_ids_in_transaction(
    dal::Connection& tx, const std::vector<std::string>& message_ids) {
    std::vector<HistoryV2Record> out;
    auto done = common::query_in_slices(
        tx, "SELECT " + model::select_list(model::columns<HistoryV2Record>()) + " FROM history_v2 WHERE message_id IN ",
        " ORDER BY id", {}, message_ids, [&](const dal::Row& row) -> RepoResult<void> {
            // A row that does not decode ends the callback with a database error instead of being
            // skipped.
            auto r = model::from_row<HistoryV2Record>(row);
            if (!r) return std::unexpected(common::database_error(r.error()));
            out.push_back(std::move(*r));
            return {};
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

RepoResult<void> HistoryV2RepositoryImpl::create_in_transaction(dal::Connection& tx, const HistoryV2Record& record) {
    // The id column is left out of both the column list and the values, whose order must match.
    return common::insert_rows(tx, HistoryV2Record::table, common::columns_without_id<HistoryV2Record>(),
                               {common::values_without_id(record)});
}

boost::asio::awaitable<RepoResult<std::vector<HistoryV2Record>>> HistoryV2RepositoryImpl::get_history_messages_by_message_ids(
    std::vector<std::string> message_ids) {
    // The job owns the ids but holds a plain pointer to the repository, which must outlive the
    // awaited call.
    std::function<RepoResult<std::vector<HistoryV2Record>>(dal::Connection&)> job =
        [this, ids = std::move(message_ids)](dal::Connection& conn) {
            return get_history_messages_by_message_ids_in_transaction(conn, ids);
        };
    auto out = co_await common::on_read_connection<std::vector<HistoryV2Record>>(db_, std::move(job));
    co_return out;
}

boost::asio::awaitable<RepoResult<void>> HistoryV2RepositoryImpl::create(HistoryV2Record record) {
    std::function<RepoResult<void>(dal::Connection&)> job = [this, r = std::move(record)](dal::Connection& conn) {
        return create_in_transaction(conn, r);
    };
    // Creation runs as one write transaction, unlike the read above.
    auto out = co_await common::in_write_transaction<void>(db_, std::move(job));
    co_return out;
}

}  // namespace corvo::history_v2

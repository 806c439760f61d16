#pragma once
// The local copy of the agent server's history items (table `server_history_info`) and the mapping
// between server history ids and the client's own (`history_v2_id`) in both directions.

#include "domain/records/adapter/server_history.hpp"
#include "domain/common/transaction.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

namespace corvo::history_v2 {

// The 23 stored columns of a server history item (all but `update_history_id`).
using ServerHistoryRow = dal::model::ServerHistory;

// Every column from the like-named field; `item_token_usage` only when above 0.
ServerHistoryRow to_server_history_row(const adapter::ServerHistory& history);
// Every field from the like-named column; a NULL `item_token_usage` reads as 0.
adapter::ServerHistory from_server_history_row(ServerHistoryRow row);

class ServerHistoryRepository {
public:
    template <class T>
    using Task = boost::asio::awaitable<common::RepoResult<T>>;

    virtual ~ServerHistoryRepository() = default;
    // Inserts the item, or overwrites every column of the row with its `history_id`.
    virtual Task<void> insert_or_update_server_history(adapter::ServerHistory history) = 0;
    // The server ids of each client id in the given order, each group oldest first.
    virtual Task<std::vector<std::string>> get_server_ids_by_client_ids(std::vector<std::string> client_ids) = 0;
    // The client ids of those server ids (an unknown server id stands for itself), without repeats.
    virtual Task<std::vector<std::string>> get_client_ids_by_server_ids(std::vector<std::string> server_ids) = 0;
    // The stored items and, in the given order, the ids that have none.
    virtual Task<std::pair<std::vector<adapter::ServerHistory>, std::vector<std::string>>> get_server_histories_by_ids(
        std::vector<std::string> server_ids) = 0;
};

class ServerHistoryRepositoryImpl final : public ServerHistoryRepository {
public:
    explicit ServerHistoryRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    Task<void> insert_or_update_server_history(adapter::ServerHistory history) override;
    Task<std::vector<std::string>> get_server_ids_by_client_ids(std::vector<std::string> client_ids) override;
    Task<std::vector<std::string>> get_client_ids_by_server_ids(std::vector<std::string> server_ids) override;
    Task<std::pair<std::vector<adapter::ServerHistory>, std::vector<std::string>>> get_server_histories_by_ids(
        std::vector<std::string> server_ids) override;

private:
    Task<std::vector<ServerHistoryRow>> rows_where_in(std::string column, std::vector<std::string> ids,
                                                      std::string tail);
    dal::AgentDbConnection db_;
};

}  // namespace corvo::history_v2

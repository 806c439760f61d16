/*
 * Lets the chat message service read history records by message id and add new ones through an
 * abstract class. Reading and creating come in two forms: an awaitable one that gets its own
 * connection, and a blocking one that works on the caller's transaction. The implementation keeps
 * only the database handle as state.
 */
#pragma once
// The history records of chat messages (table `history_v2`): the part the chat message service uses.

#include "domain/common/transaction.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace corvo::history_v2 {

using HistoryV2Record = dal::model::HistoryV2;
template <class T>
using RepoResult = common::RepoResult<T>;

class HistoryV2Repository {
public:
    virtual ~HistoryV2Repository() = default;
    // The records of those messages, in row order.
    virtual boost::asio::awaitable<RepoResult<std::vector<HistoryV2Record>>> get_history_messages_by_message_ids(
        std::vector<std::string> message_ids) = 0;
    // Runs in a transaction of its own, so it cannot be grouped with the caller's other writes.
    virtual boost::asio::awaitable<RepoResult<void>> create(HistoryV2Record record) = 0;
    // The same two on the caller's open transaction.
    virtual RepoResult<std::vector<HistoryV2Record>> get_history_messages_by_message_ids_in_transaction(
        dal::Connection& tx, const std::vector<std::string>& message_ids) = 0;
    // Blocks the calling thread; whether the row stays depends on the caller's transaction.
    virtual RepoResult<void> create_in_transaction(dal::Connection& tx, const HistoryV2Record& record) = 0;
};

class HistoryV2RepositoryImpl final : public HistoryV2Repository {
public:
    explicit HistoryV2RepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<RepoResult<std::vector<HistoryV2Record>>> get_history_messages_by_message_ids(
        std::vector<std::string> message_ids) override;
    boost::asio::awaitable<RepoResult<void>> create(HistoryV2Record record) override;
    RepoResult<std::vector<HistoryV2Record>> get_history_messages_by_message_ids_in_transaction(
        dal::Connection& tx, const std::vector<std::string>& message_ids) override;
    RepoResult<void> create_in_transaction(dal::Connection& tx, const HistoryV2Record& record) override;

private:
    dal::AgentDbConnection db_;
};

}  // namespace corvo::history_v2

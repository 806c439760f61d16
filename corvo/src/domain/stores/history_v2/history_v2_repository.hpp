#pragma once
// The history records (table `history_v2`): storage of each saved step of an agent run, its
// summaries and compaction marks, and the reads that assemble a user turn's history for a prompt.

#include "domain/common/transaction.hpp"
#include "domain/stores/history_v2/history_read_scope.hpp"
#include "domain/stores/history_v2/history_v2_entity.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::history_v2 {

// Records whose raw messages are not read yet: `messages_texts[i]` holds the stored message set of
// `records[i]` (see `from_row_deferred`), empty once read.
struct DeferredHistoryRecords {
    std::vector<HistoryV2Entity> records;
    std::vector<std::string> messages_texts;
    // Where the sets read later are kept for the next read, when the repository keeps them.
    std::shared_ptr<DecodedMessagesCache> decoded;
};

class HistoryV2Repository {
public:
    template <class T>
    using Task = boost::asio::awaitable<RepoResult<T>>;

    virtual ~HistoryV2Repository() = default;
    // How many writes of history records the process has made so far, so that records read before
    // can be known unchanged; none where writes are not counted (nothing read may then be kept).
    virtual std::optional<std::uint64_t> write_count() const { return std::nullopt; }
    // While a holder lasts, the rows a read keeps for the next one may come to a long session's
    // history; once the last is let go, so are rows past the shorter bound kept between runs. None
    // where no rows are kept.
    virtual std::shared_ptr<void> hold_kept_rows() { return nullptr; }
    // 1. A new row; a `history_v2_id` already stored fails on its unique index.
    virtual Task<void> create(HistoryV2Entity record) = 0;
    // 2. The server's copy over the stored row (4040 when there is none); `partial` writes only
    //    the summary and compaction columns and `updated_at`.
    virtual Task<void> update_by_server(HistoryV2Entity record, bool partial) = 0;
    // 3. The live records of those messages, oldest first; with a limit (0: none) the newest ones;
    //    then narrowed by the read scope.
    virtual Task<std::vector<HistoryV2Entity>> get_history_messages_by_message_ids(
        std::optional<HistoryReaderContext> context, std::vector<std::string> message_ids,
        std::optional<std::string> session_id, std::optional<std::uint64_t> limit, HistoryReadScope scope) = 0;
    // The same read with the raw messages left unread where the read scope does not need them. By
    // default every record is read whole.
    virtual Task<DeferredHistoryRecords> get_history_records_deferred(std::optional<HistoryReaderContext> context,
                                                                      std::vector<std::string> message_ids,
                                                                      std::optional<std::string> session_id,
                                                                      std::optional<std::uint64_t> limit,
                                                                      HistoryReadScope scope);
    // 4. The number of live records of those messages.
    virtual Task<std::uint64_t> get_history_messages_count_by_message_ids(std::vector<std::string> message_ids,
                                                                          std::optional<std::string> session_id) = 0;
    // 5. The live records of one message, oldest first.
    virtual Task<std::vector<HistoryV2Entity>> get_history_messages_by_message_id(
        std::string message_id, std::optional<std::string> session_id) = 0;
    // 6. Stamps `deleted_at` and `updated_at` of every row of those messages with one time.
    virtual Task<void> mark_deleted_by_message_ids(std::vector<std::string> message_ids) = 0;
    // 7. The same as create_or_update.
    virtual Task<void> save(HistoryV2Entity record) = 0;
    // 8. Insert, or overwrite the stored row with the same `history_v2_id` (its `id`, `created_at`,
    //    `micro_compact_strategy` and soft deletion kept).
    virtual Task<void> create_or_update(HistoryV2Entity record) = 0;
    // 9, 10. Soft-deleted rows count.
    virtual Task<bool> check_history_messages_by_session_id(std::string session_id) = 0;
    virtual Task<std::uint64_t> count_history_messages_by_session_id(std::string session_id) = 0;
    // 11 to 15. One column of the row with that `history_v2_id` (4040 when there is none).
    virtual Task<void> add_summary(std::string history_v2_id, std::string summary) = 0;
    virtual Task<void> add_accumulated_summary(std::string history_v2_id, AccumulatedSummary summary) = 0;
    virtual Task<void> set_compact_token_usage(std::string history_v2_id, std::uint32_t tokens) = 0;
    virtual Task<void> set_summarized(std::string history_v2_id, bool summarized) = 0;
    virtual Task<void> set_micro_compacted(std::string history_v2_id, bool compacted) = 0;
    // The compaction token usage of the newest live record of those messages, when the read scope
    // keeps it (a read of 3. with a limit of one, then 13.); false when no record is left. By
    // default the read and the update are two operations.
    virtual Task<bool> set_newest_compact_token_usage(std::optional<HistoryReaderContext> context,
                                                      std::vector<std::string> message_ids,
                                                      std::optional<std::string> session_id, HistoryReadScope scope,
                                                      std::uint32_t tokens);
    // 16. Copies the first `limit` rows of one message (by `id`) onto another, with fresh ids.
    virtual Task<void> debug_copy_messages(std::string source_message_id, std::string target_message_id,
                                           std::uint64_t limit) = 0;
    // 17. The rows with those ids, soft-deleted ones included, in the database's order.
    virtual Task<std::vector<HistoryV2Entity>> get_history_messages_by_history_v2_ids(
        std::vector<std::string> history_v2_ids) = 0;

    // Rows copied as stored, on the caller's open transaction (the fork of a chat session).
    virtual RepoResult<std::vector<HistoryV2Row>> get_rows_by_message_ids_in_transaction(
        dal::Connection& tx, const std::vector<std::string>& message_ids) = 0;
    virtual RepoResult<void> insert_row_in_transaction(dal::Connection& tx, const HistoryV2Row& row) = 0;
};

class HistoryV2RepositoryImpl : public HistoryV2Repository, public RootRunSource {
public:
    explicit HistoryV2RepositoryImpl(dal::AgentDbConnection db);

    std::optional<std::uint64_t> write_count() const override;
    std::shared_ptr<void> hold_kept_rows() override;
    Task<void> create(HistoryV2Entity record) override;
    Task<void> update_by_server(HistoryV2Entity record, bool partial) override;
    Task<std::vector<HistoryV2Entity>> get_history_messages_by_message_ids(std::optional<HistoryReaderContext> context,
                                                                          std::vector<std::string> message_ids,
                                                                          std::optional<std::string> session_id,
                                                                          std::optional<std::uint64_t> limit,
                                                                          HistoryReadScope scope) override;
    Task<DeferredHistoryRecords> get_history_records_deferred(std::optional<HistoryReaderContext> context,
                                                              std::vector<std::string> message_ids,
                                                              std::optional<std::string> session_id,
                                                              std::optional<std::uint64_t> limit,
                                                              HistoryReadScope scope) override;
    Task<std::uint64_t> get_history_messages_count_by_message_ids(std::vector<std::string> message_ids,
                                                                  std::optional<std::string> session_id) override;
    Task<std::vector<HistoryV2Entity>> get_history_messages_by_message_id(
        std::string message_id, std::optional<std::string> session_id) override;
    Task<void> mark_deleted_by_message_ids(std::vector<std::string> message_ids) override;
    Task<void> save(HistoryV2Entity record) override;
    Task<void> create_or_update(HistoryV2Entity record) override;
    Task<bool> check_history_messages_by_session_id(std::string session_id) override;
    Task<std::uint64_t> count_history_messages_by_session_id(std::string session_id) override;
    Task<void> add_summary(std::string history_v2_id, std::string summary) override;
    Task<void> add_accumulated_summary(std::string history_v2_id, AccumulatedSummary summary) override;
    Task<void> set_compact_token_usage(std::string history_v2_id, std::uint32_t tokens) override;
    Task<void> set_summarized(std::string history_v2_id, bool summarized) override;
    Task<void> set_micro_compacted(std::string history_v2_id, bool compacted) override;
    // One write transaction, unless the read scope reads the root runs.
    Task<bool> set_newest_compact_token_usage(std::optional<HistoryReaderContext> context,
                                              std::vector<std::string> message_ids,
                                              std::optional<std::string> session_id, HistoryReadScope scope,
                                              std::uint32_t tokens) override;
    Task<void> debug_copy_messages(std::string source_message_id, std::string target_message_id,
                                   std::uint64_t limit) override;
    Task<std::vector<HistoryV2Entity>> get_history_messages_by_history_v2_ids(
        std::vector<std::string> history_v2_ids) override;

    RepoResult<std::vector<HistoryV2Row>> get_rows_by_message_ids_in_transaction(
        dal::Connection& tx, const std::vector<std::string>& message_ids) override;
    RepoResult<void> insert_row_in_transaction(dal::Connection& tx, const HistoryV2Row& row) override;

    // One attempt of the root-run query of the read scopes.
    boost::asio::awaitable<RepoResult<std::vector<AgentRunRow>>> query_root_agent_runs_once(
        std::vector<std::string> agent_run_ids) override;

private:
    Task<std::vector<HistoryV2Entity>> select_records(dal::Statement statement, bool reverse);
    // The live records of those messages oldest first, before the read scope; a long list without a
    // limit is read in id ranges at once, each range on a read connection of its own and converted
    // there. With `defer`, the raw messages are left unread.
    Task<DeferredHistoryRecords> select_live_records(std::vector<std::string> message_ids,
                                                     std::optional<std::string> session_id,
                                                     std::optional<std::uint64_t> limit, bool defer);
    Task<void> update_changes(std::string history_v2_id, dal::model::Changes<HistoryV2Row> changes);

    dal::AgentDbConnection db_;
    std::shared_ptr<DecodedMessagesCache> decoded_ = std::make_shared<DecodedMessagesCache>();
    // The rows of the newest read of live records without a limit, which the same read takes while
    // no history write has been counted since, but for the rows this repository created for it.
    class KeptLiveRows;
    std::shared_ptr<KeptLiveRows> kept_rows_;
};

}  // namespace corvo::history_v2

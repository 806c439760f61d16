#pragma once
// Which rule files a conversation has already been given, one row per user message (table
// `rules_attachment`).

#include "domain/common/transaction.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::rules {

struct RulesAttachment {
    std::string message_id;
    std::string session_id;
    std::string agent_run_id;  // empty when the writer had none
    std::vector<std::string> attached_rules;
    std::optional<std::int32_t> id;  // absent until stored
    std::int64_t created_at = 0;     // Unix seconds
    std::int64_t updated_at = 0;     // Unix seconds; the latest row is decided on it
    bool is_sub_agent_run = false;
};

// Active rows only (`deleted_at` NULL); deletion only marks rows.
class RulesAttachmentRepository {
public:
    template <class T>
    using Task = boost::asio::awaitable<common::RepoResult<T>>;

    virtual ~RulesAttachmentRepository() = default;
    // The latest main-agent row of the session.
    virtual Task<std::optional<RulesAttachment>> get_latest_by_session(std::string session_id) = 0;
    // The latest sub-agent row of the agent run.
    virtual Task<std::optional<RulesAttachment>> get_latest_by_agent_run(std::string agent_run_id) = 0;
    // Adds the record's paths that the message's active row lacks (stored order first), or inserts
    // the record; answers the stored row. The look-up and the write are one transaction. A
    // concurrent insert of the same message is retried (three inserts at most).
    virtual Task<RulesAttachment> upsert(RulesAttachment record) = 0;
    // The same, replacing the stored paths with the record's.
    virtual Task<RulesAttachment> upsert_overwrite(RulesAttachment record) = 0;
    // Marks the active rows of those messages deleted; an empty list touches nothing.
    virtual Task<void> delete_by_message_ids(std::vector<std::string> message_ids) = 0;
};

class RulesAttachmentRepositoryImpl final : public RulesAttachmentRepository {
public:
    explicit RulesAttachmentRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    Task<std::optional<RulesAttachment>> get_latest_by_session(std::string session_id) override;
    Task<std::optional<RulesAttachment>> get_latest_by_agent_run(std::string agent_run_id) override;
    Task<RulesAttachment> upsert(RulesAttachment record) override;
    Task<RulesAttachment> upsert_overwrite(RulesAttachment record) override;
    Task<void> delete_by_message_ids(std::vector<std::string> message_ids) override;

private:
    Task<RulesAttachment> store(RulesAttachment record, bool merge);
    Task<std::optional<RulesAttachment>> first_row(dal::Statement statement);
    dal::AgentDbConnection db_;
};

}  // namespace corvo::rules

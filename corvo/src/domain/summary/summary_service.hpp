/*
 * Declares the summary record and two layers for reading it: a service that callers hold and a
 * repository that queries the agent database. Both share one signature and result type, and
 * SummaryServiceImpl forwards to the repository it was given, so either can be replaced behind its
 * interface.
 */
#pragma once
// Stored conversation summaries of a project's side chats.

#include "domain/common/service_error.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::summary {

struct SummaryEntity {
    std::string session_id;
    std::string message_id;
    // Optional as the column can be NULL, but get_recent_summary filters such rows out; an empty
    // string still passes.
    std::optional<std::string> summary;
    std::int64_t updated_at = 0;
};
CORVO_JSON_RECORD(SummaryEntity, (), (session_id, message_id, summary, updated_at))
constexpr json::RecordOptions corvo_json_options(const SummaryEntity*) { return {.null_for_absent = true}; }

using SummaryResult = std::expected<std::vector<SummaryEntity>, common::ServiceError>;

class SummaryRepository {
public:
    virtual ~SummaryRepository() = default;
    // Newest `updated_at` first, at most `limit` rows, none for zero. Rows are not grouped, so one
    // session can appear several times.
    virtual boost::asio::awaitable<SummaryResult> get_recent_summary(std::string project_id, std::uint64_t limit) = 0;
};

class SummaryService {
public:
    virtual ~SummaryService() = default;
    virtual boost::asio::awaitable<SummaryResult> get_recent_summary(std::string project_id, std::uint64_t limit) = 0;
};

// Reads the agent database.
class SummaryRepositoryImpl final : public SummaryRepository {
public:
    explicit SummaryRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<SummaryResult> get_recent_summary(std::string project_id, std::uint64_t limit) override;

private:
    dal::AgentDbConnection db_;
};

class SummaryServiceImpl final : public SummaryService {
public:
    explicit SummaryServiceImpl(std::shared_ptr<SummaryRepository> repository) : repository_(std::move(repository)) {}
    boost::asio::awaitable<SummaryResult> get_recent_summary(std::string project_id, std::uint64_t limit) override;

private:
    std::shared_ptr<SummaryRepository> repository_;
};

}  // namespace corvo::summary

// Pairs with the instantiation in the codec source; the two must name the same record.
CORVO_JSON_RECORD_EXTERN(corvo::summary::SummaryEntity);

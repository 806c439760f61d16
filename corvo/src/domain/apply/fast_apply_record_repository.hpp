/*
 * Declares the storage of fast apply records as an abstract interface with one implementation over
 * an agent database connection. Both operations are awaitable and report failures as an ApplyError
 * value in the result.
 */
#pragma once
// The store of fast apply records (table fast_apply_record).

#include "domain/apply/apply_error.hpp"
#include "domain/apply/apply_records.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvo::apply {

class FastApplyRecordRepository {
public:
    // Virtual, so an implementation can be destroyed through a pointer to the interface.
    virtual ~FastApplyRecordRepository() = default;
    virtual boost::asio::awaitable<std::expected<void, ApplyError>> create(FastApplyRecord record) = 0;
    // The error and the empty optional are separate outcomes, so a caller must check both before
    // it reads a record.
    virtual boost::asio::awaitable<std::expected<std::optional<FastApplyRecord>, ApplyError>> find_by_source(
        FastApplySourceType source_type, std::string source_id) = 0;
};

class FastApplyRecordRepositoryImpl final : public FastApplyRecordRepository {
public:
    explicit FastApplyRecordRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<std::expected<void, ApplyError>> create(FastApplyRecord record) override;
    boost::asio::awaitable<std::expected<std::optional<FastApplyRecord>, ApplyError>> find_by_source(
        FastApplySourceType source_type, std::string source_id) override;

private:
    dal::AgentDbConnection db_;
};

}  // namespace corvo::apply

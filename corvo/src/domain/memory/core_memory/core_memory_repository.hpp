#pragma once
// The only reader and writer of `core_memory`. Every operation takes a scope's record type (user
// or project memories) and matches owner and scope together, so a memory of another owner or scope
// is never found. Listings come in the order of the named eviction strategy.

#include "domain/memory/core_memory/core_memory_records.hpp"
#include "domain/memory/core_memory/eviction_strategy.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::memory {

template <class E>
concept CoreMemoryEntity = std::same_as<E, UserCoreMemoryEntity> || std::same_as<E, ProjectCoreMemoryEntity>;

class CoreMemoryRepository {
public:
    CoreMemoryRepository(dal::AgentDbConnection db, HybridConfigLoader hybrid = {})
        : db_(std::move(db)), hybrid_(std::move(hybrid)) {}

    // The record as stored (read back).
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<E>> insert(E record);
    // One transaction: one INSERT for all rows, read back in input order; nothing stays on failure.
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<std::vector<E>>> batch_insert(std::vector<E> records);
    // One transaction: deletes the owner's memories `evicted` (a delete that fails is reported in
    // `failed_deletes` and the rest goes on), then inserts `records`. A failed insert rolls back
    // the deletes too, so an add that cannot store its memories loses none.
    template <CoreMemoryEntity E>
    struct EvictAndInsert {
        std::vector<E> stored;
        std::vector<std::pair<std::string, RepositoryError>> failed_deletes;
    };
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<EvictAndInsert<E>>> evict_and_insert(std::string owner_id,
                                                                              std::vector<std::string> evicted,
                                                                              std::vector<E> records);
    // Most valuable first; the W-TinyLFU refusal is an error (custom, code 5000).
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<std::vector<E>>> list_by_strategy(chat::AgentContext context,
                                                                          std::string owner_id, std::string strategy);
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<std::optional<E>>> find(std::string memento_id, std::string owner_id);
    // A copy of the record; the row's updated_at becomes now. "Core memory not found" (4040)
    // when no row of this owner and scope has the memento id.
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<E>> update(E record);
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<bool>> remove(std::string memento_id, std::string owner_id);
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<std::vector<E>>> find_by_ids(std::vector<std::string> memento_ids,
                                                                     std::string owner_id);
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<std::uint64_t>> count(std::string owner_id);

    // Adds each delta in one UPDATE (an id listed twice takes its first delta), stamping last use.
    boost::asio::awaitable<DomainResult<std::uint64_t>> update_hit_counts(
        std::vector<std::pair<std::string, std::int32_t>> hits);
    // "project" gives project, any other text user; none without a row.
    boost::asio::awaitable<DomainResult<std::optional<CoreMemoryScope>>> get_core_memory_scope_by_id(
        std::string memento_id);

private:
    dal::AgentDbConnection db_;
    HybridConfigLoader hybrid_;
};

}  // namespace corvo::memory

/*
 * Reads and writes the core_memory table for both record types through one set of templates; the
 * type picks the owner column and the scope value that go into the SQL. Inserts run inside a write
 * transaction and end with a read-back on the same connection, so callers get the rows as the
 * database holds them. Listings load the owner's rows unsorted and leave the order to the eviction
 * strategy code. Failures come back as RepositoryError values; a lookup without a row is an empty
 * result, whereas an update without one is an error.
 */
#include "domain/memory/core_memory/core_memory_repository.hpp"

#include "domain/common/transaction.hpp"
#include "infrastructure/dal/model/entity.hpp"

#include <map>

namespace corvo::memory {

namespace asio = boost::asio;
using common::RepoResult;
using Row = dal::model::CoreMemory;

namespace {

// A column name cannot be bound as a parameter, so it is joined into the SQL text. It comes from
// these two constants, while ids and scope values go in as ? parameters.
template <class E>
constexpr std::string_view owner_column() {
    return E::scope == CoreMemoryScope::user ? "user_id" : "project_id";
}

template <class E>
std::string scope_value() {
    return std::string(scope_text(E::scope));
}

const std::string& select_head() {
    static const std::string head = "SELECT " + dal::model::select_list(dal::model::columns<Row>()) + " FROM core_memory";
    return head;
}

// Has to stay in step with common::values_without_id: insert_all and update match names to values
// purely by position, so a different order here would write values into the wrong columns.
const std::vector<std::string_view>& insert_columns() {
    static const auto cols = common::columns_without_id<Row>();
    return cols;
}

// Decodes in two steps, database row to table model and then to the record type. The first row
// that fails to decode ends the whole call with an error, so a caller does not get a partial list.
template <class E>
RepoResult<std::vector<E>> entities_of(const std::vector<dal::Row>& rows) {
    std::vector<E> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        auto row = dal::model::from_row<Row>(r);
        if (!row) return std::unexpected(common::database_error(row.error()));
        out.push_back(from_row<E>(*row));
    }
    return out;
}

// The rows of `ids` in the owner's scope, in the order of `ids` (ids without a row left out).
template <class E>
RepoResult<std::vector<E>> read_back(dal::Connection& conn, const std::string& owner, const std::vector<std::string>& ids) {
    // An IN query promises no row order, so the rows are gathered by memento id first and then
    // picked in the order of ids.
    std::map<std::string, E> by_id;
    const std::string head = select_head() + " WHERE " + std::string(owner_column<E>()) + " = ? AND scope = ? AND memento_id IN ";
    auto found = common::query_in_slices(
        conn, head, "", {owner, scope_value<E>()}, ids, [&](const dal::Row& r) -> RepoResult<void> {
            auto row = dal::model::from_row<Row>(r);
            if (!row) return std::unexpected(common::database_error(row.error()));
            auto e = from_row<E>(*row);
            by_id.emplace(e.memento_id, std::move(e));
            return {};
        });
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<E> out;
    for (const auto& id : ids) {
        auto it = by_id.find(id);
        if (it == by_id.end()) continue;
        out.push_back(std::move(it->second));
        // The record has been moved out, so its entry goes too; an id listed twice gives one
        // record, at its first place. For ids a, b, a the result is a, b.
        by_id.erase(it);
    }
    return out;
}

// Inserts the batch and reads it back by memento id, so fewer records can come back than went in
// if a row is not found. The read-back uses the first record's owner, so a batch must belong to
// one owner.
template <class E>
RepoResult<std::vector<E>> insert_all(dal::Connection& conn, const std::vector<E>& records) {
    // Without records there is no first owner to read and no row to insert. evict_and_insert
    // relies on this early return when it has only deletes to do.
    if (records.empty()) return std::vector<E>{};
    std::vector<std::vector<dal::SqlValue>> rows;
    std::vector<std::string> ids;
    for (const auto& r : records) {
        rows.push_back(common::values_without_id(to_row(r)));
        ids.push_back(r.memento_id);
    }
    if (auto ok = common::insert_rows(conn, "core_memory", insert_columns(), std::move(rows)); !ok)
        return std::unexpected(std::move(ok.error()));
    return read_back<E>(conn, records.front().owner_id(), ids);
}

// Carries the same kind and code that the service gives a refused victim selection, so callers see
// one error for a strategy that declines.
RepositoryError refusal_error(std::string text) {
    common::ServiceError e;
    e.kind = common::ServiceError::Kind::custom;
    e.message = std::move(text);
    e.code = 5000;
    return e;
}

}  // namespace

// Goes through batch_insert so that a single record gets the same transaction and read-back. An
// empty result is turned into an error because the caller is promised a record.
template <CoreMemoryEntity E>
asio::awaitable<DomainResult<E>> CoreMemoryRepository::insert(E record) {
    std::vector<E> one;
    one.push_back(std::move(record));
    auto stored = co_await batch_insert<E>(std::move(one));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (stored->empty()) co_return std::unexpected(common::system_error("inserted core memory not read back"));
    co_return std::move(stored->front());
}

template <CoreMemoryEntity E>
asio::awaitable<DomainResult<std::vector<E>>> CoreMemoryRepository::batch_insert(std::vector<E> records) {
    std::function<RepoResult<std::vector<E>>(dal::Connection&)> job = [records = std::move(records)](dal::Connection& conn) {
        return insert_all<E>(conn, records);
    };
    co_return co_await common::in_write_transaction<std::vector<E>>(db_, std::move(job));
}

template <CoreMemoryEntity E>
asio::awaitable<DomainResult<CoreMemoryRepository::EvictAndInsert<E>>> CoreMemoryRepository::evict_and_insert(
    std::string owner_id, std::vector<std::string> evicted, std::vector<E> records) {
    using Out = EvictAndInsert<E>;
    std::function<RepoResult<Out>(dal::Connection&)> job = [owner_id = std::move(owner_id), evicted = std::move(evicted),
                                                            records = std::move(records)](dal::Connection& conn) -> RepoResult<Out> {
        Out out;
        const std::string sql = "DELETE FROM core_memory WHERE memento_id = ? AND " + std::string(owner_column<E>()) +
                                " = ? AND scope = ?";
        // One statement per id, so that one failing delete can be told apart from the others. The
        // number of rows deleted is not looked at, only whether the statement failed.
        for (const auto& id : evicted) {
            auto done = common::execute(conn, dal::Statement{sql, {id, owner_id, scope_value<E>()}});
            if (!done) out.failed_deletes.emplace_back(id, std::move(done.error()));
        }
        // An insert error has to be returned rather than noted in out, as it is the failed job
        // that makes the transaction undo the deletes.
        auto stored = insert_all<E>(conn, records);
        if (!stored) return std::unexpected(std::move(stored.error()));
        out.stored = std::move(*stored);
        return out;
    };
    co_return co_await common::in_write_transaction<Out>(db_, std::move(job));
}

// Loads the owner's rows of this scope without ORDER BY or LIMIT and sorts them in memory, since
// the order depends on the strategy, which also gets the context and the hybrid settings loader.
// The cost grows with the owner's number of memories.
template <CoreMemoryEntity E>
asio::awaitable<DomainResult<std::vector<E>>> CoreMemoryRepository::list_by_strategy(chat::AgentContext context,
                                                                                     std::string owner_id,
                                                                                     std::string strategy) {
    dal::Statement st{select_head() + " WHERE " + std::string(owner_column<E>()) + " = ? AND scope = ?",
                      {std::move(owner_id), scope_value<E>()}};
    auto rows = co_await db_.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(common::database_error(rows.error()));
    auto records = entities_of<E>(*rows);
    if (!records) co_return std::unexpected(std::move(records.error()));
    auto sorted = co_await sort_by_priority(eviction_strategy_for_name(strategy), std::move(*records), context, hybrid_);
    if (!sorted) co_return std::unexpected(refusal_error(std::move(sorted.error())));
    co_return std::move(*sorted);
}

template <CoreMemoryEntity E>
asio::awaitable<DomainResult<std::optional<E>>> CoreMemoryRepository::find(std::string memento_id, std::string owner_id) {
    dal::Statement st{select_head() + " WHERE memento_id = ? AND " + std::string(owner_column<E>()) +
                          " = ? AND scope = ? LIMIT 1",
                      {std::move(memento_id), std::move(owner_id), scope_value<E>()}};
    auto rows = co_await db_.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(common::database_error(rows.error()));
    auto records = entities_of<E>(*rows);
    if (!records) co_return std::unexpected(std::move(records.error()));
    if (records->empty()) co_return std::optional<E>();
    co_return std::optional<E>(std::move(records->front()));
}

template <CoreMemoryEntity E>
asio::awaitable<DomainResult<E>> CoreMemoryRepository::update(E record) {
    auto row = to_row(record);
    row.updated_at = unix_seconds(utc_now());
    // The values for SET come first and the three for WHERE are appended below, because the ?
    // marks are bound in the order they stand in the text.
    auto values = common::values_without_id(row);
    std::string sql = "UPDATE core_memory SET ";
    const auto& cols = insert_columns();
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) sql += ", ";
        sql += dal::model::quoted(cols[i]);
        sql += " = ?";
    }
    sql += " WHERE memento_id = ? AND " + std::string(owner_column<E>()) + " = ? AND scope = ?";
    values.emplace_back(record.memento_id);
    values.emplace_back(record.owner_id());
    values.emplace_back(scope_value<E>());
    dal::Statement st{std::move(sql), std::move(values)};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    if (done->rows_affected == 0) co_return std::unexpected(common::not_found_error("Core memory not found", record.memento_id));
    co_return std::move(record);
}

// A missing row gives false, not an error, in contrast to update.
template <CoreMemoryEntity E>
asio::awaitable<DomainResult<bool>> CoreMemoryRepository::remove(std::string memento_id, std::string owner_id) {
    dal::Statement st{"DELETE FROM core_memory WHERE memento_id = ? AND " + std::string(owner_column<E>()) +
                          " = ? AND scope = ?",
                      {std::move(memento_id), std::move(owner_id), scope_value<E>()}};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    co_return done->rows_affected > 0;
}

template <CoreMemoryEntity E>
asio::awaitable<DomainResult<std::vector<E>>> CoreMemoryRepository::find_by_ids(std::vector<std::string> memento_ids,
                                                                                std::string owner_id) {
    if (memento_ids.empty()) co_return std::vector<E>{};
    std::function<RepoResult<std::vector<E>>(dal::Connection&)> job =
        [ids = std::move(memento_ids), owner = std::move(owner_id)](dal::Connection& conn) {
            return read_back<E>(conn, owner, ids);
        };
    co_return co_await common::on_read_connection<std::vector<E>>(db_, std::move(job));
}

template <CoreMemoryEntity E>
asio::awaitable<DomainResult<std::uint64_t>> CoreMemoryRepository::count(std::string owner_id) {
    dal::Statement st{"SELECT COUNT(*) AS num_items FROM (SELECT id FROM core_memory WHERE " +
                          std::string(owner_column<E>()) + " = ? AND scope = ?) AS sub_query",
                      {std::move(owner_id), scope_value<E>()}};
    auto row = co_await db_.query_first_row(std::move(st));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    if (!*row) co_return std::uint64_t{0};
    co_return static_cast<std::uint64_t>((*row)->get_int("num_items").value_or(0));
}

// The ids may mix user and project memories. The result is the number of rows changed, not the sum
// of the deltas.
asio::awaitable<DomainResult<std::uint64_t>> CoreMemoryRepository::update_hit_counts(
    std::vector<std::pair<std::string, std::int32_t>> hits) {
    if (hits.empty()) co_return std::uint64_t{0};
    const std::int64_t now = unix_seconds(utc_now());
    // For hits (a, 2) and (b, 1) the text has WHEN memento_id = ? THEN ? twice and the values run
    // a, 2, b, 1, now, now, a, b: three per hit plus the two stamps. CASE takes the first branch
    // that matches, and a CASE without a match and without ELSE would give NULL and with it a NULL
    // hit_count.
    std::string cases = "CASE ";
    std::vector<dal::SqlValue> params;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (i) cases += ' ';
        cases += "WHEN memento_id = ? THEN ?";
        params.emplace_back(hits[i].first);
        params.emplace_back(static_cast<std::int64_t>(hits[i].second));
    }
    cases += " ELSE 0 END";
    params.emplace_back(now);
    params.emplace_back(now);
    for (const auto& h : hits) params.emplace_back(h.first);
    std::string sql = "UPDATE core_memory SET hit_count = hit_count + (" + cases +
                      "), last_used_at = ?, updated_at = ? WHERE memento_id IN (" + common::marks(hits.size()) + ")";
    dal::Statement st{std::move(sql), std::move(params)};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    co_return done->rows_affected;
}

asio::awaitable<DomainResult<std::optional<CoreMemoryScope>>> CoreMemoryRepository::get_core_memory_scope_by_id(
    std::string memento_id) {
    dal::Statement st{"SELECT scope FROM core_memory WHERE memento_id = ? LIMIT 1", {std::move(memento_id)}};
    auto row = co_await db_.query_first_row(std::move(st));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    if (!*row) co_return std::optional<CoreMemoryScope>();
    auto scope = (*row)->get_text("scope").value_or("");
    co_return std::optional<CoreMemoryScope>(scope == "project" ? CoreMemoryScope::project : CoreMemoryScope::user);
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations listed here. A member template added to the class needs an entry too, or its
// callers fail at link time.
#define CORVO_CORE_MEMORY_REPOSITORY_FOR(E)                                                                          \
    template asio::awaitable<DomainResult<E>> CoreMemoryRepository::insert<E>(E);                                    \
    template asio::awaitable<DomainResult<std::vector<E>>> CoreMemoryRepository::batch_insert<E>(std::vector<E>);    \
    template asio::awaitable<DomainResult<CoreMemoryRepository::EvictAndInsert<E>>>                                 \
    CoreMemoryRepository::evict_and_insert<E>(std::string, std::vector<std::string>, std::vector<E>);               \
    template asio::awaitable<DomainResult<std::vector<E>>> CoreMemoryRepository::list_by_strategy<E>(                \
        chat::AgentContext, std::string, std::string);                                                        \
    template asio::awaitable<DomainResult<std::optional<E>>> CoreMemoryRepository::find<E>(std::string, std::string); \
    template asio::awaitable<DomainResult<E>> CoreMemoryRepository::update<E>(E);                                    \
    template asio::awaitable<DomainResult<bool>> CoreMemoryRepository::remove<E>(std::string, std::string);          \
    template asio::awaitable<DomainResult<std::vector<E>>> CoreMemoryRepository::find_by_ids<E>(                     \
        std::vector<std::string>, std::string);                                                                      \
    template asio::awaitable<DomainResult<std::uint64_t>> CoreMemoryRepository::count<E>(std::string);

CORVO_CORE_MEMORY_REPOSITORY_FOR(UserCoreMemoryEntity)
CORVO_CORE_MEMORY_REPOSITORY_FOR(ProjectCoreMemoryEntity)
#undef CORVO_CORE_MEMORY_REPOSITORY_FOR

}  // namespace corvo::memory

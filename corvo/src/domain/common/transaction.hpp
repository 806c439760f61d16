#pragma once
// Work that spans several statements on one connection of the agent database, on the blocking
// pool: a write transaction (BEGIN IMMEDIATE ... COMMIT, rolled back on any failure) or a plain
// read, and statements split under SQLite's limit of bound values. The transactions' own statements
// run through the connection's statement cache, so they are not parsed again for each transaction.

#include "domain/common/repository_error.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/model/entity.hpp"
#include "infrastructure/dal/sqlite_row_view.hpp"

#include "corvo/base/parallel.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::common {

template <class R>
using RepoResult = std::expected<R, RepositoryError>;

// Bound values per statement, under SQLite's smallest compiled-in limit (999).
inline constexpr std::size_t max_bound_values = 999;

// "?, ?, ?" with `n` marks.
std::string marks(std::size_t n);

// Runs `job` in one write transaction on a connection of the write pool.
template <class R>
boost::asio::awaitable<RepoResult<R>> in_write_transaction(dal::AgentDbConnection db,
                                                          std::function<RepoResult<R>(dal::Connection&)> job) {
    std::optional<RepoResult<R>> out;
    auto work = [&out, &job](dal::Connection& conn) {
        out.emplace([&]() -> RepoResult<R> {
            if (auto begun = conn.execute({"BEGIN IMMEDIATE", {}}); !begun)
                return std::unexpected(database_error(begun.error()));
            RepoResult<R> result = job(conn);
            if (result) {
                if (auto committed = conn.execute({"COMMIT", {}}); !committed) {
                    (void)conn.execute({"ROLLBACK", {}});
                    return std::unexpected(database_error(committed.error()));
                }
                return result;
            }
            (void)conn.execute({"ROLLBACK", {}});
            return result;
        }());
    };
    auto ran = co_await db.write_connection().pool().run_on_one(std::move(work), dal::LeaseFor::write);
    if (!ran) co_return std::unexpected(database_error(ran.error()));
    co_return std::move(*out);
}

namespace detail {
// One part's work in its read transaction, as `on_read_connection` runs it.
template <class R, class Job>
RepoResult<R> in_read_transaction(dal::Connection& conn, const Job& job) {
    if (auto begun = conn.execute({"BEGIN", {}}); !begun) return std::unexpected(database_error(begun.error()));
    RepoResult<R> result = job(conn);
    (void)conn.execute({"COMMIT", {}});
    return result;
}
}  // namespace detail

// Runs `job` on one connection of the read pool (the write pool without a split), inside one read
// transaction so that its statements see one state of the database.
template <class R>
boost::asio::awaitable<RepoResult<R>> on_read_connection(dal::AgentDbConnection db,
                                                        std::function<RepoResult<R>(dal::Connection&)> job) {
    std::optional<RepoResult<R>> out;
    auto work = [&out, &job](dal::Connection& conn) { out.emplace(detail::in_read_transaction<R>(conn, job)); };
    auto ran = co_await db.read_connection().pool().run_on_one(std::move(work));
    if (!ran) co_return std::unexpected(database_error(ran.error()));
    co_return std::move(*out);
}

// One part of a read split over several connections.
template <class R>
using PartJob = std::function<RepoResult<R>(dal::Connection&, std::size_t part)>;

namespace detail {
template <class R>
boost::asio::awaitable<RepoResult<R>> read_part(dal::AgentDbConnection db, std::shared_ptr<const PartJob<R>> job,
                                               std::size_t part) {
    std::function<RepoResult<R>(dal::Connection&)> one = [job, part](dal::Connection& conn) { return (*job)(conn, part); };
    co_return co_await on_read_connection<R>(db, std::move(one));
}
}  // namespace detail

// Runs `job` for the parts 0 .. parts-1 at once, each on a read connection of its own inside its
// own read transaction (so the parts need not see one state of the database). The results in part
// order, or the failure of the first part that failed in that order.
//
// When the pool has a connection idle for every part, the parts go to the blocking pool together
// and the caller resumes once, after the last; otherwise each part acquires its own connection.
template <class R>
boost::asio::awaitable<RepoResult<std::vector<R>>> on_read_connections(dal::AgentDbConnection db,
                                                                      std::size_t parts, PartJob<R> job) {
    std::vector<R> out;
    if (parts == 0) co_return out;
    auto shared = std::make_shared<const PartJob<R>>(std::move(job));
    if (parts > 1) {
        std::vector<std::optional<RepoResult<R>>> results(parts);
        std::function<void(dal::Connection&, std::size_t)> each = [shared, &results](dal::Connection& conn,
                                                                                     std::size_t part) {
            results[part].emplace(
                detail::in_read_transaction<R>(conn, [&](dal::Connection& c) { return (*shared)(c, part); }));
        };
        auto ran = co_await db.read_connection().pool().run_each_on_idle(parts, std::move(each));
        if (ran) {
            // A part whose connection failed its checks runs again on a connection acquired for it.
            for (std::size_t part : ran->unchecked) results[part].emplace(co_await detail::read_part<R>(db, shared, part));
            for (std::size_t part = 0; part < parts; ++part) {
                if (ran->thrown[part]) std::rethrow_exception(ran->thrown[part]);
                if (!*results[part]) co_return std::unexpected(std::move(results[part]->error()));
            }
            out.reserve(parts);
            for (auto& r : results) out.push_back(std::move(**r));
            co_return out;
        }
    }
    if (parts == 1) {
        auto only = co_await detail::read_part<R>(db, shared, 0);
        if (!only) co_return std::unexpected(std::move(only.error()));
        out.push_back(std::move(*only));
        co_return out;
    }
    auto strand = base::group_strand(co_await boost::asio::this_coro::executor);
    using Op = decltype(boost::asio::co_spawn(strand, detail::read_part<R>(db, shared, 0), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(parts);
    for (std::size_t part = 0; part < parts; ++part)
        ops.push_back(boost::asio::co_spawn(strand, detail::read_part<R>(db, shared, part), boost::asio::deferred));
    auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
    auto [order, thrown, results] = co_await base::await_on(
        strand, group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable));
    (void)order;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (thrown[i]) std::rethrow_exception(thrown[i]);
        if (!results[i]) co_return std::unexpected(std::move(results[i].error()));
    }
    out.reserve(parts);
    for (auto& r : results) out.push_back(std::move(*r));
    co_return out;
}

// One statement or a failure converted.
RepoResult<dal::ExecResult> execute(dal::Connection& conn, const dal::Statement& st);
RepoResult<std::vector<dal::Row>> query(dal::Connection& conn, const dal::Statement& st);

// Inserts `rows` (each holding one value per column) into `table`, as few multi-row INSERTs as
// the limit of bound values allows, in list order.
RepoResult<void> insert_rows(dal::Connection& conn, std::string_view table, const std::vector<std::string_view>& columns,
                             std::vector<std::vector<dal::SqlValue>> rows, std::string_view conflict_clause = {});

// Reads the records of a statement's rows as they come, each filled from the statement's row
// (no row of values in between) and handed to `on_record`; stops at the first failure.
template <class T>
RepoResult<void> read_records(dal::Connection& conn, const dal::Statement& st,
                              const std::function<void(T&&)>& on_record) {
    dal::RowViewReader<T> reader;
    std::optional<dal::SqlError> failed;
    auto done = dal::query_each_view(conn, st, [&](const dal::RowView& row) {
        T record{};
        if (auto read = reader(row, record); !read) {
            failed = std::move(read.error());
            return false;
        }
        on_record(std::move(record));
        return true;
    });
    if (!done) return std::unexpected(database_error(done.error()));
    if (failed) return std::unexpected(database_error(*failed));
    return {};
}

// The statements `head` + "(?, ...)" + `tail` for consecutive slices of `values`, each under the
// limit together with `fixed` (bound before the slice), handed to `run` in order; stops at the
// first failure.
RepoResult<void> for_each_slice(std::string_view head, std::string_view tail, const std::vector<dal::SqlValue>& fixed,
                                const std::vector<std::string>& values, std::size_t slice,
                                const std::function<RepoResult<void>(const dal::Statement&)>& run);

// The records of `read_records` for every slice of `for_each_slice`, in slice order.
template <class T>
RepoResult<void> read_records_in_slices(dal::Connection& conn, std::string_view head, std::string_view tail,
                                        const std::vector<dal::SqlValue>& fixed,
                                        const std::vector<std::string>& values,
                                        const std::function<void(T&&)>& on_record,
                                        std::size_t slice = max_bound_values) {
    return for_each_slice(head, tail, fixed, values, slice,
                          [&](const dal::Statement& st) { return read_records<T>(conn, st, on_record); });
}

// Runs `head` + "(?, ...)" + `tail` for consecutive slices of `values`, each under the limit
// together with `fixed` (bound before the slice), handing every row of every slice to `on_row`.
RepoResult<void> query_in_slices(dal::Connection& conn, std::string_view head, std::string_view tail,
                                 const std::vector<dal::SqlValue>& fixed, const std::vector<std::string>& values,
                                 const std::function<RepoResult<void>(const dal::Row&)>& on_row,
                                 std::size_t slice = max_bound_values);
// The same for statements that change rows.
RepoResult<std::uint64_t> execute_in_slices(dal::Connection& conn, std::string_view head, std::string_view tail,
                                            const std::vector<dal::SqlValue>& fixed,
                                            const std::vector<std::string>& values);

// The columns and values of a described row, its generated `id` left out (for copying rows).
template <class T>
std::vector<dal::SqlValue> values_without_id(const T& row) {
    std::vector<dal::SqlValue> out;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        if (std::string_view(d.name) != "id") out.push_back(dal::model::to_sql(row.*d.pointer));
    });
    return out;
}
template <class T>
std::vector<std::string_view> columns_without_id() {
    std::vector<std::string_view> out;
    for (auto c : dal::model::columns<T>())
        if (c != "id") out.push_back(c);
    return out;
}

}  // namespace corvo::common

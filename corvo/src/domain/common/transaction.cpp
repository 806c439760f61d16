/*
 * Converts failed database calls to repository errors and splits long value lists into statements
 * under the limit of bound values. The insert builds its own multi-row statements, while the
 * sliced query and the sliced execute both pass a callback to the one slicing loop. No transaction
 * is opened here, so slices that ran before a failure are undone only if the caller wraps the call
 * in a transaction that rolls back.
 */
#include "domain/common/transaction.hpp"

#include "infrastructure/dal/model/entity.hpp"

#include <algorithm>

namespace corvo::common {

std::string marks(std::size_t n) {
    std::string out;
    // An upper bound: three marks take 7 characters of the 9 reserved.
    out.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

RepoResult<dal::ExecResult> execute(dal::Connection& conn, const dal::Statement& st) {
    auto done = conn.execute(st);
    if (!done) return std::unexpected(database_error(done.error()));
    return *done;
}

RepoResult<std::vector<dal::Row>> query(dal::Connection& conn, const dal::Statement& st) {
    auto rows = conn.query(st);
    if (!rows) return std::unexpected(database_error(rows.error()));
    return std::move(*rows);
}

RepoResult<void> insert_rows(dal::Connection& conn, std::string_view table, const std::vector<std::string_view>& columns,
                             std::vector<std::vector<dal::SqlValue>> rows, std::string_view conflict_clause) {
    // Nothing to insert is a success without a statement; the test for columns also guards the
    // division below.
    if (rows.empty() || columns.empty()) return {};
    std::string head = "INSERT INTO " + dal::model::quoted(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) head += (i ? ", " : "") + dal::model::quoted(columns[i]);
    head += ") VALUES ";
    std::string one = "(" + marks(columns.size()) + ")";
    // With 10 columns, 999 / 10 gives 99 rows per statement, so 250 rows go as 99, 99 and 52. The
    // minimum of 1 keeps the loop advancing.
    std::size_t per_statement = std::max<std::size_t>(1, max_bound_values / columns.size());
    for (std::size_t start = 0; start < rows.size(); start += per_statement) {
        std::size_t end = std::min(rows.size(), start + per_statement);
        dal::Statement st{head, {}};
        st.params.reserve((end - start) * columns.size());
        for (std::size_t r = start; r < end; ++r) {
            st.sql += r == start ? one : ", " + one;
            // The marks are counted from the columns, so each row must hold exactly one value per
            // column, in column order.
            for (auto& v : rows[r]) st.params.push_back(std::move(v));
        }
        if (!conflict_clause.empty()) st.sql += " " + std::string(conflict_clause);
        if (auto done = execute(conn, st); !done) return std::unexpected(std::move(done.error()));
    }
    return {};
}

RepoResult<void> for_each_slice(std::string_view head, std::string_view tail, const std::vector<dal::SqlValue>& fixed,
                                const std::vector<std::string>& values, std::size_t slice,
                                const std::function<RepoResult<void>(const dal::Statement&)>& run) {
    // The fixed values use up part of the limit: with 2 of them, a requested slice of 999 is cut
    // to 997. Both minimums of 1 keep the step above zero.
    std::size_t room = max_bound_values > fixed.size() ? max_bound_values - fixed.size() : 1;
    slice = std::max<std::size_t>(1, std::min(slice, room));
    // With no values the loop does not run: `run` is never called and the result is success.
    for (std::size_t start = 0; start < values.size(); start += slice) {
        std::size_t end = std::min(values.size(), start + slice);
        dal::Statement st{std::string(head) + "(" + marks(end - start) + ")" + std::string(tail), {}};
        st.params.reserve(fixed.size() + (end - start));
        // Marks bind by position, so the marks for the fixed values must stand in `head`, before
        // the list.
        st.params.assign(fixed.begin(), fixed.end());
        for (std::size_t i = start; i < end; ++i) st.params.emplace_back(values[i]);
        if (auto done = run(st); !done) return done;
    }
    return {};
}

RepoResult<void> query_in_slices(dal::Connection& conn, std::string_view head, std::string_view tail,
                                 const std::vector<dal::SqlValue>& fixed, const std::vector<std::string>& values,
                                 const std::function<RepoResult<void>(const dal::Row&)>& on_row, std::size_t slice) {
    return for_each_slice(head, tail, fixed, values, slice, [&](const dal::Statement& st) -> RepoResult<void> {
        // A slice's rows are all loaded before the first is handed on. A failure from the callback
        // also ends the remaining slices.
        auto rows = query(conn, st);
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (const auto& row : *rows)
            if (auto ok = on_row(row); !ok) return ok;
        return {};
    });
}

RepoResult<std::uint64_t> execute_in_slices(dal::Connection& conn, std::string_view head, std::string_view tail,
                                            const std::vector<dal::SqlValue>& fixed,
                                            const std::vector<std::string>& values) {
    std::uint64_t changed = 0;
    auto done = for_each_slice(head, tail, fixed, values, max_bound_values, [&](const dal::Statement& st) -> RepoResult<void> {
        auto r = execute(conn, st);
        if (!r) return std::unexpected(std::move(r.error()));
        changed += r->rows_affected;
        return {};
    });
    // The count of the slices that succeeded is not returned with a failure.
    if (!done) return std::unexpected(std::move(done.error()));
    return changed;
}

}  // namespace corvo::common

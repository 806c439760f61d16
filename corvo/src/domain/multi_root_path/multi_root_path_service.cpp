/*
 * Stores workspace folders in a table and finds them again by id or by path. The repository half
 * builds one SQL statement per call, runs it through rows_of and turns a SqlError into a
 * ServiceError. The service half adds the registration logic: it resolves the given paths, drops
 * repeats, asks the repository which ones are known and creates the rest one at a time. Lookups
 * compare path text exactly, so batch_insert has to canonicalise before it looks up or inserts.
 */
#include "domain/multi_root_path/multi_root_path_service.hpp"

#include "infrastructure/dal/model/entities.hpp"
#include "infrastructure/util/object_id.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

namespace corvo::multi_root_path {

namespace {

namespace dal_model = dal::model;
using common::ServiceError;

// Takes the row by value so that its strings can be moved into the entity; callers pass an rvalue
// to avoid copying them.
MultiRootPathEntity from_model(dal_model::MultiRootPath m) {
    return {.id = m.id,
            .root_path_id = std::move(m.root_path_id),
            .root_absolute_path = std::move(m.root_absolute_path),
            .created_at = m.created_at,
            .updated_at = m.updated_at,
            .deleted_at = m.deleted_at};
}

// The column list is derived from the row type instead of being written as a star, so the selected
// columns follow that type when it changes.
std::string select_all() {
    return "SELECT " + dal_model::select_list(dal_model::columns<dal_model::MultiRootPath>()) + " FROM multi_root_path";
}

// "<column> IN (?, ?, ...)" with the values bound.
dal::Statement select_where_in(std::string_view column, std::vector<std::string> values) {
    // The column name becomes part of the SQL text, so it has to be a fixed name from the code,
    // while the values travel as parameters. Two values for root_path_id give "root_path_id IN (?,
    // ?)". An empty list would give "IN ()", which is why both callers return early on empty
    // input.
    dal::Statement st{select_all() + " WHERE " + std::string(column) + " IN (", {}};
    for (std::size_t i = 0; i < values.size(); ++i) {
        st.sql += i ? ", ?" : "?";
        st.params.emplace_back(std::move(values[i]));
    }
    st.sql += ")";
    return st;
}

// The rows of one query as entities, or the failure of the query or of reading a row.
boost::asio::awaitable<dal::SqlResult<std::vector<MultiRootPathEntity>>> rows_of(dal::AgentDbConnection db,
                                                                                  dal::Statement st) {
    auto rows = co_await db.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // Conversion is all or nothing: one row that cannot be read fails the whole query, and no
    // partial list is returned.
    auto found = dal_model::from_rows<dal_model::MultiRootPath>(*rows);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<MultiRootPathEntity> out;
    out.reserve(found->size());
    for (auto& m : *found) out.push_back(from_model(std::move(m)));
    co_return out;
}

// Used for log text: 7 becomes "Some(7)" and an empty value becomes "None".
std::string optional_form(const std::optional<std::int64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

boost::json::value to_json(const MultiRootPathEntity& e) {
    // Checked before the object is built, so a bad path yields no partial JSON. Paths that went
    // through canonical_path or create have already had invalid bytes replaced and pass.
    if (!json::is_valid_utf8(e.root_absolute_path)) throw std::runtime_error("path contains invalid UTF-8 characters");
    boost::json::object o;
    // An empty id or deleted_at is written as an explicit null, so the key is present in the
    // output either way.
    o["id"] = e.id ? boost::json::value(*e.id) : boost::json::value(nullptr);
    o["root_path_id"] = e.root_path_id;
    o["root_absolute_path"] = e.root_absolute_path;
    o["created_at"] = e.created_at;
    o["updated_at"] = e.updated_at;
    o["deleted_at"] = e.deleted_at ? boost::json::value(*e.deleted_at) : boost::json::value(nullptr);
    return o;
}

std::expected<std::string, std::string> canonical_path(const std::string& path) {
    // The system call would read the path only up to a NUL byte: a different path.
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    std::error_code ec;
    // The overload with an error code reports a missing or unreadable path through ec instead of
    // throwing a filesystem_error. On Linux a missing path ends as "No such file or directory (os
    // error 2)".
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return json::utf8_lossy(resolved.native());
}

// ---- the repository ----

MultiRootPathResult<MultiRootPathEntity> MultiRootPathRepositoryImpl::create(MultiRootPathEntity e) {
    CORVO_LOG_INFO("[MultiRootPathRepository] create start: path={}", e.root_absolute_path);
    dal_model::Changes<dal_model::MultiRootPath> row;
    // The id is deliberately not set, which leaves its assignment to the database. The path is
    // made valid UTF-8 here as well, so a caller that skips canonical_path still stores text that
    // to_json accepts.
    row.set(&dal_model::MultiRootPath::root_path_id, std::move(e.root_path_id))
        .set(&dal_model::MultiRootPath::root_absolute_path, json::utf8_lossy(e.root_absolute_path))
        .set(&dal_model::MultiRootPath::created_at, e.created_at)
        .set(&dal_model::MultiRootPath::updated_at, e.updated_at)
        .set(&dal_model::MultiRootPath::deleted_at, e.deleted_at);
    dal::Statement st = dal_model::insert_statement(row);
    // RETURNING with the same column list as the selects lets rows_of read the inserted row like a
    // query result, including the new id.
    st.sql += " RETURNING " + dal_model::select_list(dal_model::columns<dal_model::MultiRootPath>());
    auto stored = co_await rows_of(db_, std::move(st));
    // Turns a successful but empty answer into an error, so that the single check below covers
    // both cases and front() is valid after it.
    if (stored && stored->empty()) stored = std::unexpected(dal::SqlError::custom("the inserted row was not returned"));
    if (!stored) {
        CORVO_LOG_ERROR("[MultiRootPathRepository] create failed: {}", stored.error().display());
        co_return std::unexpected(common::database_error(stored.error()));
    }
    auto created = std::move(stored->front());
    CORVO_LOG_INFO("[MultiRootPathRepository] create success: id={}", optional_form(created.id));
    co_return created;
}

// Ids without a row are simply missing from the result, and a repeated id does not repeat its row.
// No order is requested, so callers must match rows by root_path_id and not by position.
MultiRootPathResult<std::vector<MultiRootPathEntity>> MultiRootPathRepositoryImpl::find_by_root_path_id_batch(
    std::vector<std::string> ids) {
    if (ids.empty()) {
        CORVO_LOG_DEBUG("[MultiRootPathRepository] find_by_root_path_id_batch early return: empty ids");
        co_return std::vector<MultiRootPathEntity>{};
    }
    CORVO_LOG_DEBUG("[MultiRootPathRepository] find_by_root_path_id_batch start: count={}", ids.size());
    auto st = select_where_in("root_path_id", std::move(ids));
    auto found = co_await rows_of(db_, std::move(st));
    if (!found) {
        CORVO_LOG_ERROR("[MultiRootPathRepository] find_by_root_path_id_batch failed: {}", found.error().display());
        co_return std::unexpected(common::database_error(found.error()));
    }
    CORVO_LOG_DEBUG("[MultiRootPathRepository] find_by_root_path_id_batch success: found_count={}", found->size());
    co_return std::move(*found);
}

// An unknown id is a success holding an empty optional; the error side is kept for a failed query.
MultiRootPathResult<std::optional<MultiRootPathEntity>> MultiRootPathRepositoryImpl::find_by_root_path_id(
    std::string root_path_id) {
    CORVO_LOG_DEBUG("[MultiRootPathRepository] find_by_root_path_id start: id={}", root_path_id);
    dal::Statement st{select_all() + " WHERE root_path_id = ? LIMIT 1", {}};
    st.params.emplace_back(std::move(root_path_id));
    auto found = co_await rows_of(db_, std::move(st));
    if (!found) {
        CORVO_LOG_ERROR("[MultiRootPathRepository] find_by_root_path_id failed: {}", found.error().display());
        co_return std::unexpected(common::database_error(found.error()));
    }
    CORVO_LOG_DEBUG("[MultiRootPathRepository] find_by_root_path_id success: found={}", !found->empty());
    if (found->empty()) co_return std::optional<MultiRootPathEntity>();
    co_return std::move(found->front());
}

// The given text is matched against what was stored, so a path spelled with a symbolic link or
// ".." does not find its canonical row. Soft-deleted rows match too, since deleted_at is not part
// of the condition.
MultiRootPathResult<std::vector<MultiRootPathEntity>> MultiRootPathRepositoryImpl::find_by_root_absolute_path_batch(
    std::vector<std::string> paths) {
    if (paths.empty()) co_return std::vector<MultiRootPathEntity>{};
    CORVO_LOG_DEBUG("[MultiRootPathRepository] find_by_root_absolute_path_batch start: count={}", paths.size());
    auto st = select_where_in("root_absolute_path", std::move(paths));
    auto found = co_await rows_of(db_, std::move(st));
    if (!found) {
        CORVO_LOG_ERROR("[MultiRootPathRepository] find_by_root_absolute_path_batch failed: {}",
                        found.error().display());
        co_return std::unexpected(common::database_error(found.error()));
    }
    CORVO_LOG_DEBUG("[MultiRootPathRepository] find_by_root_absolute_path_batch success: found_count={}",
                    found->size());
    co_return std::move(*found);
}

MultiRootPathResult<std::vector<MultiRootPathEntity>> MultiRootPathRepositoryImpl::find_all() {
    CORVO_LOG_DEBUG("[MultiRootPathRepository] find_all start");
    dal::Statement st{select_all(), {}};
    auto found = co_await rows_of(db_, std::move(st));
    if (!found) {
        CORVO_LOG_ERROR("[MultiRootPathRepository] find_all failed: {}", found.error().display());
        co_return std::unexpected(common::database_error(found.error()));
    }
    CORVO_LOG_DEBUG("[MultiRootPathRepository] find_all success: found_count={}", found->size());
    co_return std::move(*found);
}

// ---- the service ----

MultiRootPathResult<std::vector<MultiRootPathEntity>> MultiRootPathServiceImpl::find_all() {
    co_return co_await repository_->find_all();
}

MultiRootPathResult<std::optional<MultiRootPathEntity>> MultiRootPathServiceImpl::find_by_root_path_id(
    std::string root_path_id) {
    co_return co_await repository_->find_by_root_path_id(std::move(root_path_id));
}

// A path already known is left out of the result, so an empty list can mean that there was nothing
// new to register.
MultiRootPathResult<std::vector<MultiRootPathEntity>> MultiRootPathServiceImpl::batch_insert(
    std::vector<std::string> paths) {
    std::vector<MultiRootPathEntity> inserted;
    if (paths.empty()) co_return inserted;
    CORVO_LOG_INFO("[MultiRootPathService] batch_insert start: input_count={}", paths.size());
    // Resolved on the blocking pool, in input order; the first spelling of a folder fixes its place.
    auto canonicalise = [paths = std::move(paths)] {
        std::vector<std::string> unique;
        std::set<std::string> seen;
        for (const auto& p : paths) {
            auto resolved = canonical_path(p);
            if (!resolved) {
                CORVO_LOG_WARN("canonicalize_failed={}", resolved.error());
                continue;
            }
            // The set decides whether a path is new and the vector keeps the order. The insert
            // copies the string, which leaves the original free to be moved afterwards. Given
            // "/b", "/a" and "/b/.", with no links involved, the result is "/b", "/a".
            if (seen.insert(*resolved).second) unique.push_back(std::move(*resolved));
        }
        return unique;
    };
    auto done = co_await base::run_blocking(std::move(canonicalise));
    // If the blocking job itself fails, the list is empty; the lookup then returns at once without
    // a query and nothing is inserted.
    std::vector<std::string> unique = done ? std::move(*done) : std::vector<std::string>{};
    CORVO_LOG_INFO("[MultiRootPathService] batch_insert unique_paths: count={}", unique.size());

    std::set<std::string> existing;
    // The list is passed as a copy because the insert loop below still walks it.
    auto found = co_await repository_->find_by_root_absolute_path_batch(unique);
    if (found) {
        for (auto& e : *found) existing.insert(std::move(e.root_absolute_path));
        CORVO_LOG_INFO("[MultiRootPathService] batch_insert existing_found: count={}", existing.size());
    } else {
        // The call goes on after a failed lookup: the set of existing paths stays empty, so each
        // resolved path is tried as an insert.
        CORVO_LOG_ERROR("prefetch_existing_failed={}", found.error().text());
    }

    for (auto& path : unique) {
        if (existing.contains(path)) continue;
        MultiRootPathEntity record;
        record.root_path_id = util::new_object_id();
        record.root_absolute_path = path;
        // One clock reading serves both times, so a new record starts with updated_at equal to
        // created_at.
        record.created_at = util::unix_seconds_now();
        record.updated_at = record.created_at;
        auto created = co_await repository_->create(std::move(record));
        // Each insert is its own statement, so a failure skips this path alone and the rows
        // created before it stay.
        if (!created) {
            CORVO_LOG_ERROR("create_failed path={} err={}", path, created.error().text());
            continue;
        }
        inserted.push_back(std::move(*created));
    }
    CORVO_LOG_INFO("[MultiRootPathService] batch_insert complete: inserted_count={}", inserted.size());
    co_return inserted;
}

}  // namespace corvo::multi_root_path

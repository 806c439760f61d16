#include "domain/multi_root_path/multi_root_path_service.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/runtime.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace corvo::multi_root_path {

namespace {

namespace dal_model = dal::model;

MultiRootPathEntity from_model(dal_model::MultiRootPath m) {
    return {.id = m.id,
            .root_path_id = std::move(m.root_path_id),
            .root_absolute_path = std::move(m.root_absolute_path),
            .created_at = m.created_at,
            .updated_at = m.updated_at,
            .deleted_at = m.deleted_at};
}

common::ServiceError database_error(const dal::SqlError& e) {
    common::ServiceError out;
    out.kind = common::ServiceError::Kind::database;
    out.message = e.message;
    out.code = 2000000;
    return out;
}

}  // namespace

boost::json::value to_json(const MultiRootPathEntity& e) {
    if (!json::is_valid_utf8(e.root_absolute_path)) throw std::runtime_error("path contains invalid UTF-8 characters");
    boost::json::object o;
    o["id"] = e.id ? boost::json::value(*e.id) : boost::json::value(nullptr);
    o["root_path_id"] = e.root_path_id;
    o["root_absolute_path"] = e.root_absolute_path;
    o["created_at"] = e.created_at;
    o["updated_at"] = e.updated_at;
    o["deleted_at"] = e.deleted_at ? boost::json::value(*e.deleted_at) : boost::json::value(nullptr);
    return o;
}

std::string canonical_path(const std::string& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return path;
    return resolved.string();
}

boost::asio::awaitable<dal::SqlResult<std::vector<MultiRootPathEntity>>>
MultiRootPathRepositoryImpl::find_by_absolute_paths(std::vector<std::string> paths) {
    std::vector<MultiRootPathEntity> out;
    if (paths.empty()) co_return out;
    dal::Statement st{"SELECT " + dal_model::select_list(dal_model::columns<dal_model::MultiRootPath>()) +
                          " FROM multi_root_path WHERE root_absolute_path IN (",
                      {}};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        st.sql += i ? ", ?" : "?";
        st.params.emplace_back(std::move(paths[i]));
    }
    st.sql += ")";
    auto rows = co_await db_.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto found = dal_model::from_rows<dal_model::MultiRootPath>(*rows);
    if (!found) co_return std::unexpected(std::move(found.error()));
    for (auto& m : *found) out.push_back(from_model(std::move(m)));
    co_return out;
}

boost::asio::awaitable<dal::SqlResult<MultiRootPathEntity>> MultiRootPathRepositoryImpl::create(
    std::string root_absolute_path) {
    MultiRootPathEntity e;
    e.root_path_id = base::uuid_v4();
    e.root_absolute_path = std::move(root_absolute_path);
    e.created_at = util::unix_seconds_now();
    e.updated_at = e.created_at;
    dal_model::Changes<dal_model::MultiRootPath> row;
    row.set(&dal_model::MultiRootPath::root_path_id, e.root_path_id)
        .set(&dal_model::MultiRootPath::root_absolute_path, e.root_absolute_path)
        .set(&dal_model::MultiRootPath::created_at, e.created_at)
        .set(&dal_model::MultiRootPath::updated_at, e.updated_at);
    dal::Statement st = dal_model::insert_statement(row);
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(std::move(done.error()));
    e.id = done->last_insert_id;
    co_return e;
}

boost::asio::awaitable<dal::SqlResult<std::vector<MultiRootPathEntity>>> MultiRootPathRepositoryImpl::find_all() {
    dal::Statement st{"SELECT " + dal_model::select_list(dal_model::columns<dal_model::MultiRootPath>()) +
                          " FROM multi_root_path ORDER BY id",
                      {}};
    auto rows = co_await db_.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto found = dal_model::from_rows<dal_model::MultiRootPath>(*rows);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<MultiRootPathEntity> out;
    out.reserve(found->size());
    for (auto& m : *found) out.push_back(from_model(std::move(m)));
    co_return out;
}

boost::asio::awaitable<dal::SqlResult<std::optional<MultiRootPathEntity>>>
MultiRootPathRepositoryImpl::find_by_root_path_id(std::string root_path_id) {
    dal::Statement st{"SELECT " + dal_model::select_list(dal_model::columns<dal_model::MultiRootPath>()) +
                          " FROM multi_root_path WHERE root_path_id = ? LIMIT 1",
                      {}};
    st.params.emplace_back(std::move(root_path_id));
    auto rows = co_await db_.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto found = dal_model::from_rows<dal_model::MultiRootPath>(*rows);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->empty()) co_return std::optional<MultiRootPathEntity>();
    co_return from_model(std::move(found->front()));
}

boost::asio::awaitable<std::expected<std::vector<MultiRootPathEntity>, common::ServiceError>>
MultiRootPathServiceImpl::find_all() {
    auto rows = co_await repository_->find_all();
    if (!rows) co_return std::unexpected(database_error(rows.error()));
    co_return std::move(*rows);
}

boost::asio::awaitable<std::expected<std::optional<MultiRootPathEntity>, common::ServiceError>>
MultiRootPathServiceImpl::find_by_root_path_id(std::string root_path_id) {
    auto row = co_await repository_->find_by_root_path_id(std::move(root_path_id));
    if (!row) co_return std::unexpected(database_error(row.error()));
    co_return std::move(*row);
}

boost::asio::awaitable<std::expected<std::vector<MultiRootPathEntity>, common::ServiceError>>
MultiRootPathServiceImpl::batch_insert(std::vector<std::string> paths) {
    CORVO_LOG_INFO("[MultiRootPathService] batch_insert start: input_count={}", paths.size());
    auto canonicalise = [paths = std::move(paths)] {
        std::vector<std::string> unique;
        std::set<std::string> seen;
        for (const auto& p : paths) {
            auto c = canonical_path(p);
            if (seen.insert(c).second) unique.push_back(std::move(c));
        }
        return unique;
    };
    auto done = co_await base::run_blocking(std::move(canonicalise));
    std::vector<std::string> unique = std::move(*done);
    CORVO_LOG_INFO("[MultiRootPathService] batch_insert unique_paths: count={}", unique.size());

    auto existing = co_await repository_->find_by_absolute_paths(unique);
    if (!existing) co_return std::unexpected(database_error(existing.error()));
    CORVO_LOG_INFO("[MultiRootPathService] batch_insert existing_found: count={}", existing->size());

    std::vector<MultiRootPathEntity> out;
    std::size_t inserted = 0;
    for (auto& path : unique) {
        const MultiRootPathEntity* found = nullptr;
        for (const auto& e : *existing)
            if (e.root_absolute_path == path) found = &e;
        if (found) {
            out.push_back(*found);
            continue;
        }
        auto created = co_await repository_->create(path);
        if (!created) co_return std::unexpected(database_error(created.error()));
        ++inserted;
        out.push_back(std::move(*created));
    }
    CORVO_LOG_INFO("[MultiRootPathService] batch_insert complete: inserted_count={}", inserted);
    co_return out;
}

}  // namespace corvo::multi_root_path

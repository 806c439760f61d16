#pragma once
// Root folders of multi-root workspaces: each absolute path tied to a stable root path id.

#include "corvo/base/json_codec.hpp"
#include "domain/common/service_error.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::multi_root_path {

struct MultiRootPathEntity {
    std::optional<std::int64_t> id;
    std::string root_path_id;
    std::string root_absolute_path;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;
};
// Keys in declaration order; a path that is not valid UTF-8 throws
// "path contains invalid UTF-8 characters".
boost::json::value to_json(const MultiRootPathEntity& entity);

class MultiRootPathRepository {
public:
    virtual ~MultiRootPathRepository() = default;
    virtual boost::asio::awaitable<dal::SqlResult<std::vector<MultiRootPathEntity>>> find_by_absolute_paths(
        std::vector<std::string> paths) = 0;
    virtual boost::asio::awaitable<dal::SqlResult<MultiRootPathEntity>> create(std::string root_absolute_path) = 0;
    // Every row, by id.
    virtual boost::asio::awaitable<dal::SqlResult<std::vector<MultiRootPathEntity>>> find_all() = 0;
    virtual boost::asio::awaitable<dal::SqlResult<std::optional<MultiRootPathEntity>>> find_by_root_path_id(
        std::string root_path_id) = 0;
};

// Over table `multi_root_path` of the agent database.
class MultiRootPathRepositoryImpl final : public MultiRootPathRepository {
public:
    explicit MultiRootPathRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<dal::SqlResult<std::vector<MultiRootPathEntity>>> find_by_absolute_paths(
        std::vector<std::string> paths) override;
    boost::asio::awaitable<dal::SqlResult<MultiRootPathEntity>> create(std::string root_absolute_path) override;
    boost::asio::awaitable<dal::SqlResult<std::vector<MultiRootPathEntity>>> find_all() override;
    boost::asio::awaitable<dal::SqlResult<std::optional<MultiRootPathEntity>>> find_by_root_path_id(
        std::string root_path_id) override;

private:
    dal::AgentDbConnection db_;
};

class MultiRootPathService {
public:
    virtual ~MultiRootPathService() = default;
    virtual boost::asio::awaitable<std::expected<std::vector<MultiRootPathEntity>, common::ServiceError>> batch_insert(
        std::vector<std::string> paths) = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<MultiRootPathEntity>, common::ServiceError>> find_all() = 0;
    virtual boost::asio::awaitable<std::expected<std::optional<MultiRootPathEntity>, common::ServiceError>>
    find_by_root_path_id(std::string root_path_id) = 0;
};

class MultiRootPathServiceImpl final : public MultiRootPathService {
public:
    explicit MultiRootPathServiceImpl(std::shared_ptr<MultiRootPathRepository> repository)
        : repository_(std::move(repository)) {}
    boost::asio::awaitable<std::expected<std::vector<MultiRootPathEntity>, common::ServiceError>> batch_insert(
        std::vector<std::string> paths) override;
    boost::asio::awaitable<std::expected<std::vector<MultiRootPathEntity>, common::ServiceError>> find_all() override;
    boost::asio::awaitable<std::expected<std::optional<MultiRootPathEntity>, common::ServiceError>>
    find_by_root_path_id(std::string root_path_id) override;

private:
    std::shared_ptr<MultiRootPathRepository> repository_;
};

// The canonical form of a path; the path as given when it cannot be resolved.
std::string canonical_path(const std::string& path);

}  // namespace corvo::multi_root_path

namespace corvo::json {
template <>
struct Codec<multi_root_path::MultiRootPathEntity> {
    static boost::json::value encode(const multi_root_path::MultiRootPathEntity& e) { return multi_root_path::to_json(e); }
};
}  // namespace corvo::json

#pragma once
// Root folders of multi-root workspaces: each absolute path tied to a stable root path id.

#include "corvo/base/json_codec.hpp"
#include "domain/common/repository_error.hpp"
#include "domain/common/service_error.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::multi_root_path {

struct MultiRootPathEntity {
    std::optional<std::int64_t> id;  // assigned by the database; empty before the row is stored
    std::string root_path_id;        // 24 lower-case hexadecimal digits
    std::string root_absolute_path;
    std::int64_t created_at = 0;  // Unix seconds
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> deleted_at;
};
// Keys in declaration order; a path that is not valid UTF-8 throws
// "path contains invalid UTF-8 characters".
boost::json::value to_json(const MultiRootPathEntity& entity);

template <class T>
using MultiRootPathResult = boost::asio::awaitable<std::expected<T, common::ServiceError>>;

// Every operation runs at most one statement, outside any transaction; a failed one is logged and
// comes back as `database` (5000) or, for a full disk, `disk_full` (800).
class MultiRootPathRepository {
public:
    virtual ~MultiRootPathRepository() = default;
    // Inserts the record (its `id` is left to the database) and returns the stored row.
    virtual MultiRootPathResult<MultiRootPathEntity> create(MultiRootPathEntity entity) = 0;
    virtual MultiRootPathResult<std::vector<MultiRootPathEntity>> find_by_root_path_id_batch(
        std::vector<std::string> ids) = 0;
    virtual MultiRootPathResult<std::optional<MultiRootPathEntity>> find_by_root_path_id(std::string root_path_id) = 0;
    // Exact text comparison.
    virtual MultiRootPathResult<std::vector<MultiRootPathEntity>> find_by_root_absolute_path_batch(
        std::vector<std::string> paths) = 0;
    // Every row, soft-deleted ones too.
    virtual MultiRootPathResult<std::vector<MultiRootPathEntity>> find_all() = 0;
};

// Over table `multi_root_path` of the agent database.
class MultiRootPathRepositoryImpl final : public MultiRootPathRepository {
public:
    explicit MultiRootPathRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    MultiRootPathResult<MultiRootPathEntity> create(MultiRootPathEntity entity) override;
    MultiRootPathResult<std::vector<MultiRootPathEntity>> find_by_root_path_id_batch(
        std::vector<std::string> ids) override;
    MultiRootPathResult<std::optional<MultiRootPathEntity>> find_by_root_path_id(std::string root_path_id) override;
    MultiRootPathResult<std::vector<MultiRootPathEntity>> find_by_root_absolute_path_batch(
        std::vector<std::string> paths) override;
    MultiRootPathResult<std::vector<MultiRootPathEntity>> find_all() override;

private:
    dal::AgentDbConnection db_;
};

class MultiRootPathService {
public:
    virtual ~MultiRootPathService() = default;
    // Registers the canonical form of each path not stored yet and returns the records this call
    // inserted; paths that cannot be resolved, a failed lookup and failed inserts are logged and
    // leave their paths out, so it never fails.
    virtual MultiRootPathResult<std::vector<MultiRootPathEntity>> batch_insert(std::vector<std::string> paths) = 0;
    virtual MultiRootPathResult<std::optional<MultiRootPathEntity>> find_by_root_path_id(std::string root_path_id) = 0;
    virtual MultiRootPathResult<std::vector<MultiRootPathEntity>> find_all() = 0;
};

class MultiRootPathServiceImpl final : public MultiRootPathService {
public:
    explicit MultiRootPathServiceImpl(std::shared_ptr<MultiRootPathRepository> repository)
        : repository_(std::move(repository)) {}
    MultiRootPathResult<std::vector<MultiRootPathEntity>> batch_insert(std::vector<std::string> paths) override;
    MultiRootPathResult<std::optional<MultiRootPathEntity>> find_by_root_path_id(std::string root_path_id) override;
    MultiRootPathResult<std::vector<MultiRootPathEntity>> find_all() override;

private:
    std::shared_ptr<MultiRootPathRepository> repository_;
};

// The path with every symbolic link, "." and ".." resolved against the working directory (the path
// must exist), as text with bytes that are not UTF-8 replaced by U+FFFD; or why it cannot be
// resolved, as "<system text> (os error <number>)".
std::expected<std::string, std::string> canonical_path(const std::string& path);

}  // namespace corvo::multi_root_path

namespace corvo::json {
template <>
struct Codec<multi_root_path::MultiRootPathEntity> {
    static boost::json::value encode(const multi_root_path::MultiRootPathEntity& e) { return multi_root_path::to_json(e); }
};
}  // namespace corvo::json

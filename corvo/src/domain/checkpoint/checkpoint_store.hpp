#pragma once
// The last checkpoint of every task, one row of table `checkpoint` per task (a long one with rows of
// its pieces beside it): the repository that owns the SQL, the service its users call (errors as
// text), and the framework's store over it.

#include "domain/common/transaction.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"
#include "framework/agent/checkpoint/checkpoint_document.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::checkpoint {

using framework::agent::checkpoint::CheckPoint;
using CheckPointError = framework::core::CheckpointError;

struct CheckPointEntity {
    std::string checkpoint_id;
    CheckPoint content;
    std::string chat_session_id;
    std::string task_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

inline constexpr std::string_view checkpoint_version = "v1";
inline constexpr std::string_view deserialize_prefix = "Deserialize checkpoint from db error: ";

class CheckPointRepository {
public:
    virtual ~CheckPointRepository() = default;
    // Inserts the task's row, or replaces its checkpoint_id, updated_at and content; a document
    // that cannot be written fails before the database is touched.
    virtual boost::asio::awaitable<common::RepoResult<void>> save(CheckPointEntity entity) = 0;
    // Only rows of the current version count.
    virtual boost::asio::awaitable<common::RepoResult<std::optional<CheckPointEntity>>> get_by_task_id(
        std::string task_id) = 0;
    virtual boost::asio::awaitable<common::RepoResult<void>> delete_by_session_id(std::string session_id) = 0;
};

class CheckPointRepositoryImpl final : public CheckPointRepository {
public:
    CheckPointRepositoryImpl(dal::AgentDbConnection db, framework::agent::checkpoint::DocumentCodec codec)
        : db_(std::move(db)), codec_(std::move(codec)) {}
    boost::asio::awaitable<common::RepoResult<void>> save(CheckPointEntity entity) override;
    boost::asio::awaitable<common::RepoResult<std::optional<CheckPointEntity>>> get_by_task_id(
        std::string task_id) override;
    boost::asio::awaitable<common::RepoResult<void>> delete_by_session_id(std::string session_id) override;

private:
    dal::AgentDbConnection db_;
    framework::agent::checkpoint::DocumentCodec codec_;
};

class CheckPointService {
public:
    virtual ~CheckPointService() = default;
    virtual boost::asio::awaitable<std::expected<void, std::string>> save(CheckPointEntity entity) = 0;
    virtual boost::asio::awaitable<std::expected<std::optional<CheckPointEntity>, std::string>> get_by_task_id(
        std::string task_id) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> delete_by_session_id(std::string session_id) = 0;
};

class CheckPointServiceImpl final : public CheckPointService {
public:
    explicit CheckPointServiceImpl(std::shared_ptr<CheckPointRepository> repository)
        : repository_(std::move(repository)) {}
    boost::asio::awaitable<std::expected<void, std::string>> save(CheckPointEntity entity) override;
    boost::asio::awaitable<std::expected<std::optional<CheckPointEntity>, std::string>> get_by_task_id(
        std::string task_id) override;
    boost::asio::awaitable<std::expected<void, std::string>> delete_by_session_id(std::string session_id) override;

private:
    std::shared_ptr<CheckPointRepository> repository_;
};

// Seconds since the Unix epoch, as the saving caller stamps rows.
using Clock = std::function<std::int64_t()>;
std::int64_t unix_seconds();

// The graph runner's store on the database: each save gets a fresh checkpoint id and the clock's
// time; a task without a row loads as NotFound, a failure as IOError with the service's text.
class DatabaseCheckpointStore final : public framework::agent::checkpoint::CheckpointStore {
public:
    explicit DatabaseCheckpointStore(std::shared_ptr<CheckPointService> service, Clock clock = unix_seconds)
        : service_(std::move(service)), clock_(std::move(clock)) {}
    boost::asio::awaitable<std::expected<CheckPoint, CheckPointError>> load(std::string key) override;
    boost::asio::awaitable<std::expected<void, CheckPointError>> save(CheckPoint checkpoint) override;

private:
    std::shared_ptr<CheckPointService> service_;
    Clock clock_;
};

// A service over a new repository on the database, as the v3 agent and its task queue make one.
std::shared_ptr<CheckPointService> make_checkpoint_service(dal::AgentDbConnection db,
                                                           framework::agent::checkpoint::DocumentCodec codec);

}  // namespace corvo::checkpoint

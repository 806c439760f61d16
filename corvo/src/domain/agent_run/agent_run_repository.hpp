#pragma once
// The runs of agents inside tasks, as rows of table `agent_run`: a task's main run and the
// sub-agent runs under it. Only live rows (deleted_at 0) are ever read.

#include "domain/common/transaction.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_run {

struct AgentRun {
    std::int32_t id = 0;  // assigned by the database
    std::string agent_run_id;
    std::optional<std::string> parent_run_id;
    std::string agent_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t deleted_at = 0;

    // A new run: a generated id when none is given, both times now, live.
    static AgentRun make(std::string agent_id, std::optional<std::string> parent_run_id,
                         std::optional<std::string> agent_run_id);
};

// Which parents `find_by_agent_run_ids` accepts: any (absent), roots only (`root`), or one.
struct ParentFilter {
    std::optional<std::string> parent_run_id;  // absent: roots (null or empty parent)
};

class AgentRunRepository {
public:
    virtual ~AgentRunRepository() = default;
    // A given parent must be a live run ("AgentRun with id <parent> not found", 4040); an id
    // already taken, live or deleted, is the database's refusal.
    virtual boost::asio::awaitable<common::RepoResult<AgentRun>> create(std::string agent_id,
                                                                        std::optional<std::string> parent_run_id,
                                                                        std::optional<std::string> agent_run_id) = 0;
    virtual boost::asio::awaitable<common::RepoResult<std::optional<AgentRun>>> find_by_agent_run_id(
        std::string agent_run_id) = 0;
    virtual boost::asio::awaitable<common::RepoResult<std::optional<std::string>>> get_parent_run_id(
        std::string agent_run_id) = 0;
    // No statement for an empty list.
    virtual boost::asio::awaitable<common::RepoResult<std::vector<AgentRun>>> find_by_agent_run_ids(
        std::vector<std::string> agent_run_ids, std::optional<ParentFilter> parent) = 0;
};

class AgentRunRepositoryImpl final : public AgentRunRepository {
public:
    explicit AgentRunRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<common::RepoResult<AgentRun>> create(std::string agent_id,
                                                                std::optional<std::string> parent_run_id,
                                                                std::optional<std::string> agent_run_id) override;
    boost::asio::awaitable<common::RepoResult<std::optional<AgentRun>>> find_by_agent_run_id(
        std::string agent_run_id) override;
    boost::asio::awaitable<common::RepoResult<std::optional<std::string>>> get_parent_run_id(
        std::string agent_run_id) override;
    boost::asio::awaitable<common::RepoResult<std::vector<AgentRun>>> find_by_agent_run_ids(
        std::vector<std::string> agent_run_ids, std::optional<ParentFilter> parent) override;

private:
    dal::AgentDbConnection db_;
};

}  // namespace corvo::agent_run

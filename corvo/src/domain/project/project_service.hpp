#pragma once
// Workspace projects of a user: looked up by the IDE's project id, created when missing.

#include "domain/project/project_error.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::project {

enum class WorkspaceStatus { empty, single_root, unsaved_multi_root };
BOOST_DESCRIBE_ENUM(WorkspaceStatus, empty, single_root, unsaved_multi_root)

struct ProjectEntity {
    std::string project_id;
    std::string source;
    std::string user_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> absolute_path;
    std::string biz_project_id;
    std::optional<std::int64_t> created_at;  // Unix seconds
    std::optional<std::int64_t> updated_at;
    std::optional<std::int64_t> deleted_at;
    std::optional<std::string> workspace_status;
    std::optional<std::string> transient_fallback_project_id;
};

struct CreateProjectArgs {
    std::string biz_project_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> source;
    std::optional<std::string> prev_biz_project_id;
    std::optional<std::string> absolute_path;
    std::optional<WorkspaceStatus> workspace_status;
    std::optional<std::string> previous_project_id;
    std::optional<std::string> previous_real_project_id;
    std::string user_id;
};

struct CreateProjectResult {
    ProjectEntity project;
    bool is_new = false;
    std::string real_project_id;
};

class ProjectRepository {
public:
    virtual ~ProjectRepository() = default;
    // The user's project with that IDE project id, deleted or not: the pair is unique in the table.
    virtual boost::asio::awaitable<dal::SqlResult<std::optional<ProjectEntity>>> find_by_biz_project_id(
        std::string biz_project_id, std::string user_id) = 0;
    virtual boost::asio::awaitable<dal::SqlResult<void>> insert(ProjectEntity project) = 0;
};

// Over table `project` of the agent database.
class ProjectRepositoryImpl final : public ProjectRepository {
public:
    explicit ProjectRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<dal::SqlResult<std::optional<ProjectEntity>>> find_by_biz_project_id(
        std::string biz_project_id, std::string user_id) override;
    boost::asio::awaitable<dal::SqlResult<void>> insert(ProjectEntity project) override;

private:
    dal::AgentDbConnection db_;
};

class ProjectService {
public:
    virtual ~ProjectService() = default;
    virtual boost::asio::awaitable<std::expected<CreateProjectResult, ProjectError>> create_project(
        CreateProjectArgs args) = 0;
};

class ProjectServiceImpl final : public ProjectService {
public:
    explicit ProjectServiceImpl(std::shared_ptr<ProjectRepository> repository) : repository_(std::move(repository)) {}
    boost::asio::awaitable<std::expected<CreateProjectResult, ProjectError>> create_project(
        CreateProjectArgs args) override;

private:
    std::shared_ptr<ProjectRepository> repository_;
};

std::string_view workspace_status_text(WorkspaceStatus status);

}  // namespace corvo::project

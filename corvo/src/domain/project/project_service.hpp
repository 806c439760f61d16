#pragma once
// Workspace projects of a user: looked up by the IDE's project id, created when missing, and the
// chat sessions of a previous project moved or linked to the current one.

#include "domain/chat/chat_service.hpp"
#include "domain/common/repository_error.hpp"
#include "domain/project/project_error.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::project {

enum class WorkspaceStatus { empty, single_root, unsaved_multi_root, multi_root };
BOOST_DESCRIBE_ENUM(WorkspaceStatus, empty, single_root, unsaved_multi_root, multi_root)

// Exact comparison with the four texts; any other text is single_root.
WorkspaceStatus parse_workspace_status(std::string_view text);
std::string_view workspace_status_text(WorkspaceStatus status);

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
    std::optional<std::string> workspace_status;  // the status text
    std::optional<std::string> transient_fallback_project_id;

    WorkspaceStatus status() const { return parse_workspace_status(workspace_status.value_or("")); }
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
    bool is_new = false;  // whether to report the project to the analytics collector
    std::string real_project_id;
};

template <class T>
using RepoTask = boost::asio::awaitable<common::RepoResult<T>>;

class ProjectRepository {
public:
    virtual ~ProjectRepository() = default;
    // The user's project with that IDE project id, deleted or not: the pair is unique in the table.
    virtual RepoTask<std::optional<ProjectEntity>> find_by_biz_project_id(std::string biz_project_id,
                                                                          std::string user_id) = 0;
    virtual RepoTask<std::optional<ProjectEntity>> find_by_project_id(std::string project_id) = 0;
    // Inserts the record and returns the row as stored.
    virtual RepoTask<ProjectEntity> create(ProjectEntity project) = 0;
    // Writes the record's values to the row with its `project_id`.
    virtual RepoTask<void> update(ProjectEntity project) = 0;
    virtual RepoTask<void> delete_project(std::string project_id) = 0;
};

// Over table `project` of the agent database.
class ProjectRepositoryImpl final : public ProjectRepository {
public:
    explicit ProjectRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    RepoTask<std::optional<ProjectEntity>> find_by_biz_project_id(std::string biz_project_id,
                                                                  std::string user_id) override;
    RepoTask<std::optional<ProjectEntity>> find_by_project_id(std::string project_id) override;
    RepoTask<ProjectEntity> create(ProjectEntity project) override;
    RepoTask<void> update(ProjectEntity project) override;
    RepoTask<void> delete_project(std::string project_id) override;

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
    ProjectServiceImpl(std::shared_ptr<ProjectRepository> repository, std::shared_ptr<chat::ChatService> chat)
        : repository_(std::move(repository)), chat_(std::move(chat)) {}
    boost::asio::awaitable<std::expected<CreateProjectResult, ProjectError>> create_project(
        CreateProjectArgs args) override;

private:
    using Step = boost::asio::awaitable<std::expected<ProjectEntity, ProjectError>>;
    using Done = boost::asio::awaitable<std::expected<void, ProjectError>>;
    // Creates the row when there is none (with the fallback id), else brings its status up to date.
    Step create_or_update_project(std::optional<ProjectEntity> existing, std::optional<std::string> fallback_id,
                                  const CreateProjectArgs& args);
    // Moves the previous project's sessions to `project`, then deletes the previous project.
    Done migrate_previous_project(ProjectEntity previous, ProjectEntity project);
    // Deletes `previous_real_project_id` when it names an unsaved multi-root project.
    Done remove_unsaved_previous_real_project(const CreateProjectArgs& args);

    std::shared_ptr<ProjectRepository> repository_;
    std::shared_ptr<chat::ChatService> chat_;
};

}  // namespace corvo::project

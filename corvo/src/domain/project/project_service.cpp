#include "domain/project/project_service.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <chrono>

namespace corvo::project {

namespace {

namespace model = dal::model;

ProjectEntity from_model(model::Project p) {
    return {.project_id = std::move(p.project_id),
            .source = std::move(p.source),
            .user_id = std::move(p.user_id),
            .name = std::move(p.name),
            .description = std::move(p.description),
            .absolute_path = std::move(p.absolute_path),
            .biz_project_id = std::move(p.biz_project_id),
            .created_at = p.created_at,
            .updated_at = p.updated_at,
            .deleted_at = p.deleted_at,
            .workspace_status = std::move(p.workspace_status),
            .transient_fallback_project_id = std::move(p.transient_fallback_project_id)};
}

}  // namespace

std::string_view workspace_status_text(WorkspaceStatus status) {
    switch (status) {
        case WorkspaceStatus::empty: return "empty";
        case WorkspaceStatus::single_root: return "single_root";
        case WorkspaceStatus::unsaved_multi_root: return "unsaved_multi_root";
    }
    return "single_root";
}

boost::asio::awaitable<dal::SqlResult<std::optional<ProjectEntity>>> ProjectRepositoryImpl::find_by_biz_project_id(
    std::string biz_project_id, std::string user_id) {
    dal::Statement st{"SELECT " + model::select_list(model::columns<model::Project>()) +
                          " FROM project WHERE biz_project_id = ? AND user_id = ?",
                      {std::move(biz_project_id), std::move(user_id)}};
    auto row = co_await db_.query_first_row(std::move(st));
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::optional<ProjectEntity>{};
    auto project = model::from_row<model::Project>(**row);
    if (!project) co_return std::unexpected(std::move(project.error()));
    co_return std::optional<ProjectEntity>(from_model(std::move(*project)));
}

boost::asio::awaitable<dal::SqlResult<void>> ProjectRepositoryImpl::insert(ProjectEntity p) {
    model::Changes<model::Project> row;
    row.set(&model::Project::project_id, std::move(p.project_id))
        .set(&model::Project::source, std::move(p.source))
        .set(&model::Project::user_id, std::move(p.user_id))
        .set(&model::Project::name, std::move(p.name))
        .set(&model::Project::description, std::move(p.description))
        .set(&model::Project::absolute_path, std::move(p.absolute_path))
        .set(&model::Project::biz_project_id, std::move(p.biz_project_id))
        .set(&model::Project::created_at, p.created_at)
        .set(&model::Project::updated_at, p.updated_at)
        .set(&model::Project::workspace_status, p.workspace_status.value_or("single_root"));
    dal::Statement st = model::insert_statement(row);
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return dal::SqlResult<void>{};
}

boost::asio::awaitable<std::expected<CreateProjectResult, ProjectError>> ProjectServiceImpl::create_project(
    CreateProjectArgs args) {
    auto found = co_await repository_->find_by_biz_project_id(args.biz_project_id, args.user_id);
    if (!found) co_return std::unexpected(ProjectError{ProjectError::Kind::database, found.error().message});
    if (*found) {
        auto project = std::move(**found);
        std::string real = project.project_id;
        co_return CreateProjectResult{std::move(project), false, std::move(real)};
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
    ProjectEntity p;
    p.project_id = base::uuid_v4();
    p.source = args.source.value_or("native-ide");
    p.user_id = args.user_id;
    p.name = args.name;
    p.description = args.description;
    p.absolute_path = args.absolute_path;
    p.biz_project_id = args.biz_project_id;
    p.created_at = now;
    p.updated_at = now;
    p.workspace_status = std::string(workspace_status_text(args.workspace_status.value_or(WorkspaceStatus::single_root)));
    auto inserted = co_await repository_->insert(p);
    if (!inserted) co_return std::unexpected(ProjectError{ProjectError::Kind::database, inserted.error().message});
    CORVO_LOG_INFO("[ProjectService] created project {} for biz_project_id {}", p.project_id, p.biz_project_id);
    std::string real = p.project_id;
    co_return CreateProjectResult{std::move(p), true, std::move(real)};
}

}  // namespace corvo::project

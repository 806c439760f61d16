#include "domain/project/project_service.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "infrastructure/dal/db.hpp"

#include <chrono>

namespace corvo::project {

namespace {

ProjectEntity from_row(const dal::Row& row) {
    ProjectEntity p;
    p.project_id = row.get_text("project_id").value_or("");
    p.source = row.get_text("source").value_or("");
    p.user_id = row.get_text("user_id").value_or("");
    p.name = row.get_text("name");
    p.description = row.get_text("description");
    p.absolute_path = row.get_text("absolute_path");
    p.biz_project_id = row.get_text("biz_project_id").value_or("");
    p.created_at = row.get_int("created_at");
    p.updated_at = row.get_int("updated_at");
    p.deleted_at = row.get_int("deleted_at");
    p.workspace_status = row.get_text("workspace_status");
    p.transient_fallback_project_id = row.get_text("transient_fallback_project_id");
    return p;
}

dal::SqlValue opt(const std::optional<std::string>& v) { return v ? dal::SqlValue(*v) : dal::SqlValue{}; }
dal::SqlValue opt(const std::optional<std::int64_t>& v) { return v ? dal::SqlValue(*v) : dal::SqlValue{}; }

}  // namespace

std::string_view workspace_status_text(WorkspaceStatus status) {
    switch (status) {
        case WorkspaceStatus::empty: return "empty";
        case WorkspaceStatus::single_root: return "single_root";
        case WorkspaceStatus::unsaved_multi_root: return "unsaved_multi_root";
    }
    return "single_root";
}

boost::asio::awaitable<dal::SqlResult<std::optional<ProjectEntity>>> SqlProjectRepository::find_by_biz_project_id(
    std::string biz_project_id, std::string user_id) {
    dal::Statement st{
        "SELECT project_id, source, user_id, name, description, absolute_path, biz_project_id, created_at, updated_at, "
        "deleted_at, workspace_status, transient_fallback_project_id FROM project WHERE biz_project_id = ? AND "
        "user_id = ?",
        {std::move(biz_project_id), std::move(user_id)}};
    if (!dal::agent_db_connection_is_set()) co_return std::unexpected(dal::SqlError::custom("Database not initialized"));
    auto row = co_await dal::agent_db_connection().query_first_row(std::move(st));
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::optional<ProjectEntity>{};
    co_return std::optional<ProjectEntity>(from_row(**row));
}

boost::asio::awaitable<dal::SqlResult<void>> SqlProjectRepository::insert(ProjectEntity p) {
    dal::Statement st{
        "INSERT INTO project (project_id, source, user_id, name, description, absolute_path, biz_project_id, "
        "created_at, updated_at, workspace_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {p.project_id, p.source, p.user_id, opt(p.name), opt(p.description), opt(p.absolute_path), p.biz_project_id,
         opt(p.created_at), opt(p.updated_at), p.workspace_status.value_or("single_root")}};
    if (!dal::agent_db_connection_is_set()) co_return std::unexpected(dal::SqlError::custom("Database not initialized"));
    auto done = co_await dal::agent_db_connection().execute_statement(std::move(st));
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

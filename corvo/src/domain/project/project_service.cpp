/*
 * Stores projects in the project table and decides what happens to earlier ones when a workspace
 * changes its form. The repository methods build SQL statements and turn rows into entities; the
 * service works through the repository and the chat service. create_project finds the previous and
 * the current record, creates or updates the current one, and then migrates or links the previous
 * project's chat sessions according to the old and new status. Each step is awaited in turn, and
 * the first failure ends the call with the steps before it already carried out.
 */
#include "domain/project/project_service.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/trace.hpp"

#include "infrastructure/dal/model/entities.hpp"
#include "infrastructure/util/object_id.hpp"

#include "corvo/base/log.hpp"

#include <chrono>

namespace corvo::project {

namespace {

namespace dal_model = dal::model;
using common::database_error;

ProjectEntity from_model(dal_model::Project p) {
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

// An empty string counts as absent, so callers may pass either for an id they do not have.
bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// Failures of the repository and of the chat service alike are reported under the database kind;
// just the text tells them apart.
ProjectError step_error(std::string text) { return {ProjectError::Kind::database, std::move(text)}; }

// Keeps three outcomes apart: a failed query or unreadable row is an error, no row is a success
// with an empty optional, and a row is a success with the entity.
RepoTask<std::optional<ProjectEntity>> find_one(dal::AgentDbConnection db, dal::Statement st) {
    auto row = co_await db.query_first_row(std::move(st));
    if (!row) co_return std::unexpected(database_error(row.error()));
    if (!*row) co_return std::optional<ProjectEntity>{};
    auto project = dal_model::from_row<dal_model::Project>(**row);
    if (!project) co_return std::unexpected(database_error(project.error()));
    co_return std::optional<ProjectEntity>(from_model(std::move(*project)));
}

// The order must match the column lists of both create and update, which bind these eleven values
// by position. A time set in the entity wins over now, so update() writes a new updated_at only if
// its caller has set one. deleted_at is not among them; update() adds it itself.
std::vector<dal::SqlValue> row_values(const ProjectEntity& p, std::int64_t now) {
    return {p.project_id,
            p.source,
            p.user_id,
            dal_model::to_sql(p.name),
            dal_model::to_sql(p.description),
            dal_model::to_sql(p.absolute_path),
            p.biz_project_id,
            p.created_at.value_or(now),
            p.updated_at.value_or(now),
            p.workspace_status.value_or("single_root"),
            dal_model::to_sql(p.transient_fallback_project_id)};
}

}  // namespace

// The comparison is exact; a text it does not know falls back to single_root instead of failing.
WorkspaceStatus parse_workspace_status(std::string_view text) {
    if (text == "empty") return WorkspaceStatus::empty;
    if (text == "unsaved_multi_root") return WorkspaceStatus::unsaved_multi_root;
    if (text == "multi_root") return WorkspaceStatus::multi_root;
    return WorkspaceStatus::single_root;
}

std::string_view workspace_status_text(WorkspaceStatus status) {
    switch (status) {
        case WorkspaceStatus::empty: return "empty";
        case WorkspaceStatus::single_root: return "single_root";
        case WorkspaceStatus::unsaved_multi_root: return "unsaved_multi_root";
        case WorkspaceStatus::multi_root: return "multi_root";
    }
    // Reached just for a value outside the enumerators, and agrees with the fallback of
    // parse_workspace_status.
    return "single_root";
}

RepoTask<std::optional<ProjectEntity>> ProjectRepositoryImpl::find_by_biz_project_id(std::string biz_project_id,
                                                                                     std::string user_id) {
    dal::Statement st{"SELECT " + dal_model::select_list(dal_model::columns<dal_model::Project>()) +
                          " FROM project WHERE biz_project_id = ? AND user_id = ?",
                      {std::move(biz_project_id), std::move(user_id)}};
    auto found = co_await find_one(db_, std::move(st));
    co_return found;
}

RepoTask<std::optional<ProjectEntity>> ProjectRepositoryImpl::find_by_project_id(std::string project_id) {
    dal::Statement st{"SELECT " + dal_model::select_list(dal_model::columns<dal_model::Project>()) +
                          " FROM project WHERE project_id = ?",
                      {std::move(project_id)}};
    auto found = co_await find_one(db_, std::move(st));
    co_return found;
}

RepoTask<ProjectEntity> ProjectRepositoryImpl::create(ProjectEntity p) {
    dal::Statement st{"INSERT INTO project (project_id, source, user_id, name, description, absolute_path, "
                      "biz_project_id, created_at, updated_at, workspace_status, transient_fallback_project_id) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      row_values(p, util::unix_seconds_now())};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(database_error(done.error()));
    // The row is read back so that the caller gets what the database holds, defaults filled in by
    // row_values included. row_values took the entity by reference, so its id is still intact
    // here.
    auto stored = co_await find_by_project_id(p.project_id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) co_return std::unexpected(common::not_found_error("project", p.project_id));
    co_return std::move(**stored);
}

RepoTask<void> ProjectRepositoryImpl::update(ProjectEntity p) {
    auto values = row_values(p, util::unix_seconds_now());
    // The id appears both in SET and in WHERE with the same value, so a record never changes its
    // id here.
    dal::Statement st{"UPDATE project SET project_id = ?, source = ?, user_id = ?, name = ?, description = ?, "
                      "absolute_path = ?, biz_project_id = ?, created_at = ?, updated_at = ?, workspace_status = ?, "
                      "transient_fallback_project_id = ?",
                      std::move(values)};
    // Written only when set: an entity without a deletion time leaves the stored one untouched
    // instead of clearing it.
    if (p.deleted_at) {
        st.sql += ", deleted_at = ?";
        st.params.emplace_back(*p.deleted_at);
    }
    // Appended last so that the placeholders keep the order of the parameters: eleven values, the
    // optional deletion time, then the id, making twelve or thirteen.
    st.sql += " WHERE project_id = ?";
    st.params.emplace_back(p.project_id);
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return common::RepoResult<void>{};
}

RepoTask<void> ProjectRepositoryImpl::delete_project(std::string project_id) {
    dal::Statement st{"DELETE FROM project WHERE project_id = ?", {std::move(project_id)}};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return common::RepoResult<void>{};
}

// The arguments are held by reference across suspensions, so the caller must keep them alive until
// the task has finished; create_project does so by awaiting it with arguments in its own frame.
ProjectServiceImpl::Step ProjectServiceImpl::create_or_update_project(std::optional<ProjectEntity> existing,
                                                                      std::optional<std::string> fallback_id,
                                                                      const CreateProjectArgs& args) {
    WorkspaceStatus requested = args.workspace_status.value_or(WorkspaceStatus::single_root);
    if (!existing) {
        auto now = util::unix_seconds_now();
        ProjectEntity p;
        p.project_id = util::new_object_id();
        p.source = args.source.value_or("native-ide");
        p.user_id = args.user_id;
        p.name = args.name;
        p.description = args.description;
        p.absolute_path = args.absolute_path;
        p.biz_project_id = args.biz_project_id;
        // The fallback link is set on creation alone; an existing record keeps the link it has,
        // whatever fallback id is passed.
        if (is_set(fallback_id)) p.transient_fallback_project_id = fallback_id;
        p.created_at = now;
        p.updated_at = now;
        p.workspace_status = std::string(workspace_status_text(requested));
        auto created = co_await repository_->create(std::move(p));
        if (!created) co_return std::unexpected(step_error(created.error().text()));
        co_return std::move(*created);
    }
    ProjectEntity p = std::move(*existing);
    // Without a change of status nothing is written. A record that has no stored status is still
    // updated, even if status() already equals the requested one, so that the column gets filled.
    if (p.status() == requested && p.workspace_status) co_return p;
    // Just the status and the update time change; name, description and path from the arguments do
    // not reach an existing record.
    p.workspace_status = std::string(workspace_status_text(requested));
    p.updated_at = util::unix_seconds_now();
    auto updated = co_await repository_->update(p);
    if (!updated) co_return std::unexpected(step_error(updated.error().text()));
    co_return p;
}

// The sessions move first, and the previous project is deleted only once that has succeeded, so a
// failed move leaves it in place with its record.
ProjectServiceImpl::Done ProjectServiceImpl::migrate_previous_project(ProjectEntity previous, ProjectEntity project) {
    auto moved = co_await chat_->migrate_sessions_to_other_project(previous.project_id, project.project_id);
    if (!moved) co_return std::unexpected(step_error(moved.error().display()));
    auto deleted = co_await repository_->delete_project(previous.project_id);
    if (!deleted) co_return std::unexpected(step_error(deleted.error().text()));
    co_return std::expected<void, ProjectError>{};
}

ProjectServiceImpl::Done ProjectServiceImpl::remove_unsaved_previous_real_project(const CreateProjectArgs& args) {
    if (!is_set(args.previous_real_project_id)) co_return std::expected<void, ProjectError>{};
    auto found = co_await repository_->find_by_project_id(*args.previous_real_project_id);
    if (!found) co_return std::unexpected(step_error(found.error().text()));
    // A project that is gone, or has a status other than unsaved_multi_root, is left alone and
    // counts as success; this keeps a saved project from being deleted through this id.
    if (!*found || (*found)->status() != WorkspaceStatus::unsaved_multi_root) co_return std::expected<void, ProjectError>{};
    auto deleted = co_await repository_->delete_project((*found)->project_id);
    if (!deleted) co_return std::unexpected(step_error(deleted.error().text()));
    co_return std::expected<void, ProjectError>{};
}

boost::asio::awaitable<std::expected<CreateProjectResult, ProjectError>> ProjectServiceImpl::create_project(
    CreateProjectArgs args) {
    base::Span span("create_project");
    // The previous project: named by its own id, or found through its IDE project id.
    std::optional<std::string> previous_key;
    // The project's own id takes precedence; the IDE project id is looked up just when the first
    // is missing or empty.
    if (is_set(args.previous_project_id)) {
        previous_key = args.previous_project_id;
    } else if (is_set(args.prev_biz_project_id)) {
        auto found = co_await repository_->find_by_biz_project_id(*args.prev_biz_project_id, args.user_id);
        if (!found) co_return std::unexpected(step_error(found.error().text()));
        if (*found) previous_key = (*found)->project_id;
    }
    std::optional<ProjectEntity> previous;
    if (previous_key) {
        auto found = co_await repository_->find_by_project_id(*previous_key);
        if (!found) co_return std::unexpected(step_error(found.error().text()));
        // An id without a row is no error: previous stays empty and the call goes on as if no
        // previous project had been named.
        previous = std::move(*found);
    }
    WorkspaceStatus requested = args.workspace_status.value_or(WorkspaceStatus::single_root);
    auto current = co_await repository_->find_by_biz_project_id(args.biz_project_id, args.user_id);
    if (!current) co_return std::unexpected(step_error(current.error().text()));
    // Must be noted before create_or_update_project, which returns a record in either case and
    // does not tell whether it was new.
    bool created = !current->has_value();
    std::optional<ProjectEntity> existing = std::move(*current);

    // An unsaved multi-root workspace goes on working in its fallback project. With previous P1
    // and a new record U1 linked to it, the result holds P1, false and U1 as the real id. The
    // previous project is neither migrated nor deleted.
    if (requested == WorkspaceStatus::unsaved_multi_root) {
        auto project = co_await create_or_update_project(existing, previous_key, args);
        if (!project) co_return std::unexpected(std::move(project.error()));
        if (is_set(project->transient_fallback_project_id)) {
            // The link comes from the stored record, so for an existing one it may name a
            // different project than previous_key.
            auto fallback = co_await repository_->find_by_project_id(*project->transient_fallback_project_id);
            if (!fallback) co_return std::unexpected(step_error(fallback.error().text()));
            if (*fallback) co_return CreateProjectResult{std::move(**fallback), false, project->project_id};
            CORVO_LOG_ERROR("Transient fallback project not found for id: {}", *project->transient_fallback_project_id);
        } else {
            CORVO_LOG_ERROR("Transient fallback project id is missing for project: {}", project->project_id);
        }
        // Go on with the record just made or updated: creating it a second time would break the
        // unique index on (biz_project_id, user_id).
        std::string real = project->project_id;
        co_return CreateProjectResult{std::move(*project), created, std::move(real)};
    }

    auto project = co_await create_or_update_project(existing, std::nullopt, args);
    if (!project) co_return std::unexpected(std::move(project.error()));
    bool has_previous = previous.has_value();
    // previous was read before the update above, so this is the status from before this call even
    // when both are the same record.
    WorkspaceStatus previous_status = has_previous ? previous->status() : WorkspaceStatus::single_root;
    // True when an empty project is reopened under its own record with a new status. Migrating
    // would then delete the very project just updated, so that step is skipped.
    bool same_record = has_previous && previous->project_id == project->project_id;
    // Starts as whether a record was created and is also set by the three transitions below; an
    // existing single-root project reopened with no previous one gives false.
    bool report = created;
    if (requested == WorkspaceStatus::single_root && has_previous && previous_status == WorkspaceStatus::empty) {
        if (!same_record) {
            auto moved = co_await migrate_previous_project(*previous, *project);
            if (!moved) co_return std::unexpected(std::move(moved.error()));
        }
        report = true;
    } else if (requested == WorkspaceStatus::multi_root && has_previous && previous_status == WorkspaceStatus::empty) {
        if (!same_record) {
            auto moved = co_await migrate_previous_project(*previous, *project);
            if (!moved) co_return std::unexpected(std::move(moved.error()));
        }
        // Comes after the migration, so a failure there leaves the unsaved project in place too.
        auto removed = co_await remove_unsaved_previous_real_project(args);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
        report = true;
    } else if (requested == WorkspaceStatus::multi_root && has_previous &&
               previous_status == WorkspaceStatus::single_root) {
        // The sessions are linked and not migrated, and the single-root project keeps its record:
        // it remains a project of its own beside the multi-root one.
        auto linked = co_await chat_->link_sessions_to_other_project(previous->project_id, project->project_id);
        if (!linked) co_return std::unexpected(step_error(linked.error().display()));
        auto removed = co_await remove_unsaved_previous_real_project(args);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
        report = true;
    }
    // Copied first, because the braces are evaluated from left to right and the project has been
    // moved from by the time the third value is read.
    std::string real = project->project_id;
    co_return CreateProjectResult{std::move(*project), report, std::move(real)};
}

}  // namespace corvo::project

// The multi-root path and project repositories on a real, migrated agent database.
#include "dal/suite_database.hpp"

#include "domain/multi_root_path/multi_root_path_service.hpp"
#include "domain/project/project_service.hpp"
#include "infrastructure/dal/db.hpp"

#include <gtest/gtest.h>

namespace {

using dal_test::run;

// One migrated database for the suite, closed and removed after it.
class WorkspaceRepositories : public dal_test::AgentDbSuite<WorkspaceRepositories> {};

TEST_F(WorkspaceRepositories, MultiRootPathsAreFoundInOneBatchAndKeepTheirIds) {
    corvo::multi_root_path::MultiRootPathRepositoryImpl repo(*db_);
    auto a = run(repo.create("/ws/a"));
    auto b = run(repo.create("/ws/b"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->root_path_id, b->root_path_id);
    EXPECT_GT(a->created_at, 0);
    auto found = run(repo.find_by_absolute_paths({"/ws/b", "/ws/none", "/ws/a"}));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    for (const auto& row : *found) {
        const auto& created = row.root_absolute_path == "/ws/a" ? *a : *b;
        EXPECT_EQ(row.id, created.id);
        EXPECT_EQ(row.root_path_id, created.root_path_id);
        EXPECT_EQ(row.deleted_at, std::nullopt);
    }
    // the path is unique in the table
    EXPECT_FALSE(run(repo.create("/ws/a")));
}

TEST_F(WorkspaceRepositories, ProjectsAreFoundPerUserEvenWhenDeleted) {
    corvo::project::ProjectServiceImpl service(std::make_shared<corvo::project::ProjectRepositoryImpl>(*db_), nullptr);
    corvo::project::CreateProjectArgs args;
    args.biz_project_id = "ide-1";
    args.user_id = "u1";
    args.name = "demo";
    args.workspace_status = corvo::project::WorkspaceStatus::unsaved_multi_root;
    auto created = run(service.create_project(args));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->is_new);
    auto again = run(service.create_project(args));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->is_new);
    EXPECT_EQ(again->project.project_id, created->project.project_id);
    EXPECT_EQ(again->project.name, "demo");
    EXPECT_EQ(again->project.workspace_status, "unsaved_multi_root");
    EXPECT_EQ(again->project.source, "native-ide");

    corvo::dal::Statement del{"UPDATE project SET deleted_at = 5 WHERE project_id = ?", {created->project.project_id}};
    ASSERT_TRUE(run(db_->execute_statement(std::move(del))));
    auto deleted = run(service.create_project(args));
    ASSERT_TRUE(deleted);
    EXPECT_FALSE(deleted->is_new);
    EXPECT_EQ(deleted->project.deleted_at, 5);

    args.user_id = "u2";
    auto other = run(service.create_project(args));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->is_new);
}

}  // namespace

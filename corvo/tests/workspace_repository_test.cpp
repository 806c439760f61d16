// The multi-root path and project repositories on a real, migrated agent database.
#include "dal/suite_database.hpp"

#include "domain/multi_root_path/multi_root_path_service.hpp"
#include "domain/project/project_service.hpp"
#include "infrastructure/dal/db.hpp"
#include "support/count_lines.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using dal_test::run;

// One migrated database for the suite, closed and removed after it.
class WorkspaceRepositories : public dal_test::AgentDbSuite<WorkspaceRepositories> {};

corvo::multi_root_path::MultiRootPathEntity root(std::string path, std::string id,
                                                 std::optional<std::int64_t> deleted_at = std::nullopt) {
    return {.id = std::nullopt,
            .root_path_id = std::move(id),
            .root_absolute_path = std::move(path),
            .created_at = 1700000000,
            .updated_at = 1700000000,
            .deleted_at = deleted_at};
}

TEST_F(WorkspaceRepositories, MultiRootPathsAreStoredOnceAndFoundByIdPathOrAll) {
    using corvo::bridge_test::LogCapture;
    using corvo::test_support::count_lines;
    corvo::multi_root_path::MultiRootPathRepositoryImpl repo(*db_);
    LogCapture capture(spdlog::level::debug);
    auto a = run(repo.create(root("/ws/a", "65a000000000000000000001")));
    auto b = run(repo.create(root("/ws/b", "65a000000000000000000002", 1700000100)));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->id && b->id);
    EXPECT_NE(*a->id, *b->id);
    EXPECT_EQ(a->root_absolute_path, "/ws/a");
    EXPECT_EQ(a->created_at, 1700000000);
    EXPECT_EQ(b->deleted_at, 1700000100);
    EXPECT_EQ(count_lines(capture.lines(), "info [MultiRootPathRepository] create start: path=/ws/a"), 1u);
    EXPECT_EQ(count_lines(capture.lines(),
                          "info [MultiRootPathRepository] create success: id=Some(" + std::to_string(*b->id) + ")\n"),
              1u);

    // a path or an id stored already is refused by the table, and nothing is added
    const std::pair<std::string, std::string> twice[] = {{"/ws/a", "65a0000000000000000000ff"},
                                                          {"/ws/c", "65a000000000000000000001"}};
    for (const auto& [path, id] : twice) {
        auto again = run(repo.create(root(path, id)));
        ASSERT_FALSE(again) << path;
        EXPECT_EQ(again.error().code, 5000);
        EXPECT_TRUE(again.error().text().starts_with("Database error: ")) << again.error().text();
    }
    EXPECT_EQ(count_lines(capture.lines(), "error [MultiRootPathRepository] create failed: "), 2u);
    auto all = run(repo.find_all());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);  // the soft-deleted row too
    EXPECT_EQ(count_lines(capture.lines(), "debug [MultiRootPathRepository] find_all success: found_count=2"), 1u);

    auto by_path = run(repo.find_by_root_absolute_path_batch({"/ws/b", "/ws/none", "/ws/a", "/WS/A"}));
    ASSERT_TRUE(by_path);
    ASSERT_EQ(by_path->size(), 2u);
    for (const auto& row : *by_path) {
        const auto& created = row.root_absolute_path == "/ws/a" ? *a : *b;
        EXPECT_EQ(row.id, created.id);
        EXPECT_EQ(row.root_path_id, created.root_path_id);
    }
    auto by_ids = run(repo.find_by_root_path_id_batch({"65a000000000000000000002", "nope"}));
    ASSERT_TRUE(by_ids);
    ASSERT_EQ(by_ids->size(), 1u);
    EXPECT_EQ((*by_ids)[0].root_absolute_path, "/ws/b");
    auto one = run(repo.find_by_root_path_id("65a000000000000000000001"));
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((**one).root_absolute_path, "/ws/a");
    auto none = run(repo.find_by_root_path_id("65a0000000000000000000ee"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(count_lines(capture.lines(), "debug [MultiRootPathRepository] find_by_root_path_id success: found=false"), 1u);

    // empty lists run no statement
    auto no_ids = run(repo.find_by_root_path_id_batch({}));
    auto no_paths = run(repo.find_by_root_absolute_path_batch({}));
    ASSERT_TRUE(no_ids && no_paths);
    EXPECT_TRUE(no_ids->empty() && no_paths->empty());
    EXPECT_EQ(count_lines(capture.lines(),
                          "debug [MultiRootPathRepository] find_by_root_path_id_batch early return: empty ids"),
              1u);
    EXPECT_EQ(count_lines(capture.lines(), "find_by_root_absolute_path_batch start"), 1u);
}

TEST(RepositoryErrors, AFullDiskIs800AndEveryOtherDatabaseFailure5000) {
    using corvo::dal::SqlError;
    struct Case {
        SqlError error;
        std::int32_t code;
        std::string text;
    } cases[] = {
        {SqlError{SqlError::Kind::engine, 13, 13, "database or disk is full"}, 800, "Disk full: database or disk is full"},
        {SqlError{SqlError::Kind::engine, 19, 2067, "UNIQUE constraint failed: multi_root_path.root_absolute_path"},
         5000, "Database error: UNIQUE constraint failed: multi_root_path.root_absolute_path"},
        {SqlError::pool("no connection"), 5000, "Database error: "},
        {SqlError::decode("bad column"), 5000, "Database error: "},
    };
    for (const auto& c : cases) {
        auto converted = corvo::common::database_error(c.error);
        EXPECT_EQ(converted.code, c.code) << c.error.message;
        EXPECT_TRUE(converted.text().starts_with(c.text)) << converted.text();
    }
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

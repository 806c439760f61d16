/*
 * Tests project creation at the handler and at the service. The handler tests call project_router
 * directly with a fake service and a fake event collector, then check the reply text, the
 * arguments passed on and the event pushed for a new project. The service test runs the real
 * ProjectServiceImpl over an in-memory repository to show when a project is new and when an
 * earlier one is returned. Both fakes belong to the fixture, so calls and events add up across the
 * requests of one test.
 */
#include "fixture.hpp"

#include "domain/records/chat/agent_context.hpp"
#include "handler/inline_handlers.hpp"

#include "domain/project/project_service.hpp"
#include "infrastructure/telemetry/quenby.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::run;

// Copies most arguments into the returned entity but fixes the id, times and workspace status, so
// a reply can be compared as whole text. It keeps no projects: is_new says what it reports, even
// when the same request comes twice.
struct FakeProjectService final : project::ProjectService {
    std::vector<project::CreateProjectArgs> calls;
    std::optional<project::ProjectError> fail;
    bool is_new = true;
    boost::asio::awaitable<std::expected<project::CreateProjectResult, project::ProjectError>> create_project(
        project::CreateProjectArgs args) override {
        // Comes before the failure check, so failed calls are counted too.
        calls.push_back(args);
        if (fail) co_return std::unexpected(*fail);
        project::ProjectEntity p;
        p.project_id = "p-1";
        p.source = args.source.value_or("native-ide");
        p.user_id = args.user_id;
        p.name = args.name;
        p.absolute_path = args.absolute_path;
        p.biz_project_id = args.biz_project_id;
        p.created_at = 0;
        // 86400 seconds is one day after created_at, so the two dates in the reply differ and a
        // mix-up between them would show.
        p.updated_at = 86400;
        p.workspace_status = "single_root";
        co_return project::CreateProjectResult{p, is_new, "real-1"};
    }
};

// Keeps pushed events in order instead of sending them, so a test can count and inspect them.
struct FakeCollector final : telemetry::QuenbyCollector {
    std::vector<telemetry::QuenbyEvent> events;
    void push(telemetry::QuenbyEvent e) override { events.push_back(std::move(e)); }
};

// Replaces the project service and the collector in a child of the default module, which leaves
// the handler's other dependencies to that module.
class ProjectHandlerTest : public ::testing::Test {
protected:
    // TZ is set because the expected reply holds times with the offset +00:00. Both fakes are
    // registered through m before it is kept as module, which points to a const object and offers
    // no way to add more.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        auto m = framework::TypeRegistry::child_of(default_service_module());
        m->set_global<std::shared_ptr<project::ProjectService>>(service);
        m->set_global<std::shared_ptr<telemetry::QuenbyCollector>>(collector);
        module = m;
    }
    // The handler itself: the router's boot wait would hold requests of an unknown user.
    std::vector<std::string> call(Request r) {
        // Each call gets its own capture, so the returned texts belong to that one request.
        auto captured = std::make_shared<Captured>();
        auto base = std::make_shared<BaseHandler>(std::make_unique<CapturingSender>(captured),
                                                  std::make_shared<telemetry::DrelmExtras>(), module);
        // Must come before the next line, which moves r into the router; a context built
        // afterwards would read a moved-from request.
        auto ctx = std::make_shared<const chat::AgentContext>(build_agent_context(r));
        run(project_router(std::move(r), base, ctx));
        return captured->texts();
    }
    std::shared_ptr<FakeProjectService> service = std::make_shared<FakeProjectService>();
    std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>();
    std::shared_ptr<const ServiceModule> module;
};

// The message goes in unescaped, so quotes within it must already carry their backslashes, as in
// the length validation case.
std::string project_error(int code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}

TEST_F(ProjectHandlerTest, RefusalsAndValidation) {
    struct Case {
        Request request;
        std::string reply;
    };
    // The rows also fix the order of the checks. Without a user, even the unknown method "nope" is
    // answered with Unauthorized. With a user, the method name is compared next, case included,
    // and the data is looked at after that.
    std::vector<Case> cases = {
        {make_request("project", "nope", nullptr, ""), project_error(1010002, "Unauthorized")},
        {make_request("project", "create_project", R"({"biz_project_id":"b"})", ""), project_error(1010002, "Unauthorized")},
        {make_request("project", "Create_Project", nullptr, "u1"), project_error(1010003, "unknown method Create_Project")},
        {make_request("project", "create_project", "", "u1"), project_error(1010001, "Validate data failed, data is empty")},
        {make_request("project", "create_project", bj::object{}, "u1"),
         project_error(1010001, "Validate data failed, invalid json: missing field `biz_project_id`")},
        {make_request("project", "create_project", bj::object{{"biz_project_id", ""}}, "u1"),
         project_error(1010001, R"(Validating data failed: biz_project_id: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}])")},
        {make_request("project", "create_project", bj::object{{"biz_project_id", "b"}, {"absolute_path", 42}}, "u1"),
         project_error(1010001, "Validate data failed, invalid json: invalid type: integer `42`, expected a string")},
    };
    for (auto& c : cases) {
        // The trace text has to be made before the request is moved into call on the next line.
        SCOPED_TRACE(c.request.method + " " + json::to_text(c.request.data));
        EXPECT_EQ(call(std::move(c.request)), std::vector<std::string>{c.reply});
    }
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(ProjectHandlerTest, NewProjectIsAnsweredAndReportedOnce) {
    auto r = make_request("project", "create_project",
                          R"({"biz_project_id":"b","name":"n","absolute_path":"/w","workspace_status":"empty"})", "u1");
    // os_name is a number on purpose, to show that a parameter of the wrong type is dropped
    // without failing the request.
    r.common_params = bj::object{{"machine_id", "m-9"}, {"user_is_login", true}, {"os_name", 3}};
    // The reply shows the entity from the service, not the request: workspace_status is
    // "single_root" although "empty" was asked for. real_project_id comes from the result next to
    // the entity and is written into the same data object.
    EXPECT_EQ(call(r), std::vector<std::string>{
                           R"({"message":"success","code":0,"data":{"project_id":"p-1","source":"native-ide",)"
                           R"("user_id":"u1","name":"n","description":null,"absolute_path":"/w","biz_project_id":"b",)"
                           R"("created_at":"1970-01-01T00:00:00+00:00","updated_at":"1970-01-02T00:00:00+00:00",)"
                           R"("deleted_at":null,"workspace_status":"single_root","transient_fallback_project_id":null,)"
                           R"("real_project_id":"real-1"}})"});
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls[0].user_id, "u1");
    EXPECT_EQ(service->calls[0].workspace_status, project::WorkspaceStatus::empty);
    ASSERT_EQ(collector->events.size(), 1u);
    const auto& e = collector->events[0];
    EXPECT_EQ(e.params, std::vector<std::string>{R"({"project_id":"p-1","biz_project_id":"b","absolute_path":"/w"})"});
    EXPECT_EQ(e.common.machine_id, "m-9");
    // The machine id is used here even though the user is logged in; the user id "u1" goes into
    // the header instead.
    EXPECT_EQ(e.common.user_unique_id, "m-9");
    EXPECT_TRUE(e.common.user_is_login);
    EXPECT_EQ(e.common.os_name, std::nullopt);  // a number is not a text
    EXPECT_EQ(e.header.system, "macos");
    EXPECT_EQ(e.header.user_id, "u1");

    service->is_new = false;
    // call takes its request by value, so r can be sent again unchanged.
    EXPECT_EQ(call(r).size(), 1u);
    EXPECT_EQ(collector->events.size(), 1u);  // an existing project is not reported

    // The status is any text: one the service does not know is a single root.
    auto other = make_request("project", "create_project", bj::object{{"biz_project_id", "b"}, {"workspace_status", "multi"}}, "u1");
    ASSERT_EQ(call(std::move(other)).size(), 1u);
    // All three requests reached the service, the one for an existing project included, so the new
    // one is at index 2.
    ASSERT_EQ(service->calls.size(), 3u);
    EXPECT_EQ(service->calls[2].workspace_status, project::WorkspaceStatus::single_root);
}

TEST_F(ProjectHandlerTest, ServiceErrors) {
    auto r = make_request("project", "create_project", R"({"biz_project_id":"b"})", "u1");
    // The detail is empty, and the reply uses a fixed text. For the database kind below, the
    // detail itself becomes the message.
    service->fail = project::ProjectError{project::ProjectError::Kind::not_found, ""};
    EXPECT_EQ(call(r), std::vector<std::string>{project_error(5000001, "Project not found")});
    service->fail = project::ProjectError{project::ProjectError::Kind::database, "disk is full"};
    EXPECT_EQ(call(r), std::vector<std::string>{project_error(5000000, "disk is full")});
    // Neither failure may leave an event behind, although is_new is still true in the fake.
    EXPECT_TRUE(collector->events.empty());
}

// An in-memory project table for the real service. It has no uniqueness rule, so creating a
// project once per user and biz_project_id is up to the service.
struct MemoryProjects final : project::ProjectRepository {
    std::vector<project::ProjectEntity> rows;
    // Both ids have to match. Two users may hold the same biz_project_id, and comparing that alone
    // would give one user the other's project.
    project::RepoTask<std::optional<project::ProjectEntity>> find_by_biz_project_id(std::string biz,
                                                                                    std::string user) override {
        for (const auto& p : rows)
            if (p.biz_project_id == biz && p.user_id == user) co_return std::optional<project::ProjectEntity>(p);
        co_return std::optional<project::ProjectEntity>{};
    }
    project::RepoTask<std::optional<project::ProjectEntity>> find_by_project_id(std::string id) override {
        for (const auto& p : rows)
            if (p.project_id == id) co_return std::optional<project::ProjectEntity>(p);
        co_return std::optional<project::ProjectEntity>{};
    }
    project::RepoTask<project::ProjectEntity> create(project::ProjectEntity p) override {
        rows.push_back(p);
        co_return p;
    }
    // An id that matches no row changes nothing and still reports success; delete_project behaves
    // the same way.
    project::RepoTask<void> update(project::ProjectEntity p) override {
        for (auto& r : rows)
            if (r.project_id == p.project_id) r = p;
        co_return common::RepoResult<void>{};
    }
    project::RepoTask<void> delete_project(std::string id) override {
        std::erase_if(rows, [&](const project::ProjectEntity& p) { return p.project_id == id; });
        co_return common::RepoResult<void>{};
    }
};

// Creates ("b", "u1") twice and then ("b", "u2"). The first and third calls are new with different
// ids, while the second returns the project of the first.
TEST(ProjectService, CreatesOncePerUserAndIdeProject) {
    auto repo = std::make_shared<MemoryProjects>();
    project::ProjectServiceImpl service(repo, nullptr);
    project::CreateProjectArgs args;
    args.biz_project_id = "b";
    args.user_id = "u1";
    auto first = run(service.create_project(args));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_new);
    // For a project just created, the real id is its own id.
    EXPECT_EQ(first->real_project_id, first->project.project_id);
    EXPECT_EQ(first->project.source, "native-ide");
    EXPECT_EQ(first->project.workspace_status, "single_root");
    auto again = run(service.create_project(args));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->is_new);
    EXPECT_EQ(again->project.project_id, first->project.project_id);
    // Changing the user alone is enough for a new project, although biz_project_id "b" is already
    // in the table.
    args.user_id = "u2";
    auto other = run(service.create_project(args));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->is_new);
    EXPECT_NE(other->project.project_id, first->project.project_id);
}

}  // namespace
}  // namespace corvo::handler

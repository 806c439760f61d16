// Project creation over a real agent database: the workspace statuses and the previous project.
#include "fixture.hpp"

#include "../dal/helpers.hpp"

#include "domain/chat/chat_service.hpp"
#include "domain/project/project_service.hpp"

namespace chat_message_test {
namespace {

using project::CreateProjectArgs;
using project::WorkspaceStatus;

// Fails both ways of handing sessions over, each with its own text, so a test can tell from the
// error which one ran. The shared counter shows whether more than one attempt was made.
class FailingChatService final : public chat::ChatService {
public:
    int calls = 0;
    chat::ChatResult<void> migrate_sessions_to_other_project(std::string, std::string) override {
        ++calls;
        co_return std::unexpected(chat::ChatServiceError::system("no move"));
    }
    chat::ChatResult<void> link_sessions_to_other_project(std::string, std::string) override {
        ++calls;
        co_return std::unexpected(chat::ChatServiceError::system("no link"));
    }
};

// `service` here hides the base member of the same name, so in these tests it means the project
// service, not the chat message service.
class Projects : public ChatStoreSuite<Projects> {
protected:
    // The base runs first because it sets up the database and `sessions`, both needed below.
    void SetUp() override {
        ChatStoreSuite::SetUp();
        repo = std::make_shared<project::ProjectRepositoryImpl>(*db_);
        // Only the session service is real and the other collaborators are null. Tests here must
        // therefore keep to chat calls that need nothing but sessions, such as moving and linking
        // them.
        chat = std::make_shared<chat::ChatServiceImpl>(nullptr, sessions, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
        service = std::make_shared<project::ProjectServiceImpl>(repo, chat);
        // A new user for each test, shared by all requests built through `args` within that test.
        user = fresh_id("u");
    }
    // Leaving the status out passes `nullopt` on to the service, which is not the same request as
    // naming a status.
    CreateProjectArgs args(std::string biz, std::optional<WorkspaceStatus> status = std::nullopt) {
        CreateProjectArgs a;
        a.biz_project_id = std::move(biz);
        a.user_id = user;
        a.workspace_status = status;
        return a;
    }
    // On failure this records the error and returns a default result, so the test goes on with
    // empty ids instead of stopping.
    project::CreateProjectResult create(CreateProjectArgs a) {
        auto r = run(service->create_project(std::move(a)));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : project::CreateProjectResult{};
    }
    // A project with one chat session linked to it.
    std::pair<project::CreateProjectResult, std::string> project_with_session(WorkspaceStatus status) {
        // The session is linked through the real service, so later moves act on the same rows as
        // in normal use. The second half of the pair is the session id, or an empty string if
        // creating it failed.
        auto p = create(args(fresh_id("biz"), status));
        auto s = run(sessions->create({p.project.project_id}, chat::ChatSessionType::side_chat,
                                      chat::AgentProcessSupport::v2, 400));
        EXPECT_TRUE(s);
        return {p, s ? s->session_id : ""};
    }
    std::int64_t projects_with_id(const std::string& id) {
        return count("SELECT COUNT(*) FROM project WHERE project_id = ?", {id});
    }

    std::shared_ptr<project::ProjectRepositoryImpl> repo;
    // The member shares its name with the `chat` namespace. `chat::` still resolves, because
    // lookup before `::` ignores variables.
    std::shared_ptr<chat::ChatServiceImpl> chat;
    std::shared_ptr<project::ProjectServiceImpl> service;
    std::string user;
};

// The business id and user identify the record here: the second request finds the first project
// and writes only its status.
TEST_F(Projects, PathDCreatesOnceThenOnlyUpdatesTheStatus) {
    auto biz = fresh_id("biz");
    auto a = args(biz);
    a.source = "";
    auto first = create(a);
    EXPECT_TRUE(first.is_new);
    EXPECT_EQ(first.project.project_id.size(), 24u);
    // The two ids agree whenever the service answers with the request's own record. They part only
    // when a fallback project is returned instead.
    EXPECT_EQ(first.real_project_id, first.project.project_id);
    EXPECT_EQ(first.project.source, "");
    // The request left the status out, and it was stored as `single_root`.
    EXPECT_EQ(first.project.workspace_status, "single_root");
    EXPECT_EQ(first.project.created_at, first.project.updated_at);
    EXPECT_FALSE(first.project.transient_fallback_project_id);

    auto b = args(biz, WorkspaceStatus::empty);
    // Must be ignored: the project already exists, so the name stays unset while the status
    // changes to `empty`.
    b.name = "other name";
    auto second = create(b);
    EXPECT_FALSE(second.is_new);
    EXPECT_EQ(second.project.project_id, first.project.project_id);
    EXPECT_EQ(second.project.workspace_status, "empty");
    EXPECT_FALSE(second.project.name);
    EXPECT_EQ(text("SELECT workspace_status FROM project WHERE project_id = ?", {first.project.project_id}), "empty");
}

TEST_F(Projects, PathsSAndMMoveSessionsAndDeleteThePreviousProject) {
    auto [previous, session] = project_with_session(WorkspaceStatus::empty);
    auto a = args(fresh_id("biz"));
    // The previous project is named by its business id here and by its project id in the cases
    // below; either way it is found.
    a.prev_biz_project_id = previous.project.biz_project_id;
    auto s = create(a);
    EXPECT_TRUE(s.is_new);
    EXPECT_EQ(projects_with_id(previous.project.project_id), 0);
    EXPECT_EQ(text("SELECT project_id FROM chat_session WHERE session_id = ?", {session}), s.project.project_id);

    // A multi-root request can replace two projects at once: the empty one that owned the session
    // and the unsaved multi-root one. Both are deleted, and the session ends up in the new
    // project.
    auto [previous_m, session_m] = project_with_session(WorkspaceStatus::empty);
    auto unsaved = create(args(fresh_id("biz"), WorkspaceStatus::unsaved_multi_root));
    auto kept = create(args(fresh_id("biz"), WorkspaceStatus::multi_root));
    auto m = args(fresh_id("biz"), WorkspaceStatus::multi_root);
    m.previous_project_id = previous_m.project.project_id;
    m.previous_real_project_id = unsaved.project.project_id;
    auto made = create(m);
    EXPECT_EQ(projects_with_id(previous_m.project.project_id), 0);
    EXPECT_EQ(projects_with_id(unsaved.project.project_id), 0);
    EXPECT_EQ(text("SELECT project_id FROM chat_session WHERE session_id = ?", {session_m}), made.project.project_id);

    // Differs from the call above in two ways: the target record already exists, and the previous
    // real project is `multi_root` rather than unsaved. That project must survive.
    auto again = args(made.project.biz_project_id, WorkspaceStatus::multi_root);
    again.previous_real_project_id = kept.project.project_id;
    create(again);
    EXPECT_EQ(projects_with_id(kept.project.project_id), 1);
}

TEST_F(Projects, PathSOnTheSameRecordKeepsIt) {
    auto biz = fresh_id("biz");
    auto empty = create(args(biz, WorkspaceStatus::empty));
    auto a = args(biz, WorkspaceStatus::single_root);
    // The previous project is the very record this business id resolves to. Deleting it as in the
    // test above would remove the project being returned.
    a.previous_project_id = empty.project.project_id;
    auto same = create(a);
    EXPECT_EQ(same.project.project_id, empty.project.project_id);
    EXPECT_EQ(projects_with_id(empty.project.project_id), 1);
}

// Here the previous project is `single_root`, not empty, so it is still a project in its own
// right. Its session keeps its owner and gains a second link to the new project, and nothing is
// deleted.
TEST_F(Projects, PathLLinksAndKeepsThePreviousProject) {
    auto [previous, session] = project_with_session(WorkspaceStatus::single_root);
    auto a = args(fresh_id("biz"), WorkspaceStatus::multi_root);
    a.previous_project_id = previous.project.project_id;
    auto l = create(a);
    EXPECT_TRUE(l.is_new);
    EXPECT_EQ(projects_with_id(previous.project.project_id), 1);
    EXPECT_EQ(text("SELECT project_id FROM chat_session WHERE session_id = ?", {session}), previous.project.project_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE session_id = ? AND project_id = ?",
                    {session, l.project.project_id}),
              1);
}

TEST_F(Projects, PathUAnswersWithTheFallbackOrGoesOnWithItsOwnRecord) {
    auto fallback = create(args(fresh_id("biz")));
    auto u = args(fresh_id("biz"), WorkspaceStatus::unsaved_multi_root);
    u.previous_project_id = fallback.project.project_id;
    auto r = create(u);
    // A record was created for the request, yet `is_new` is false because the answer describes the
    // fallback project. The new record is reachable through `real_project_id`, and its row
    // remembers the fallback.
    EXPECT_FALSE(r.is_new);
    EXPECT_EQ(r.project.project_id, fallback.project.project_id);
    EXPECT_NE(r.real_project_id, fallback.project.project_id);
    EXPECT_EQ(text("SELECT transient_fallback_project_id FROM project WHERE project_id = ?", {r.real_project_id}),
              fallback.project.project_id);

    auto& log = dal_test::log_capture();
    // The capture may already hold lines from earlier work, so it is emptied before the exact
    // counts below.
    log.clear();
    // With no previous project there is nothing to fall back to. The service logs that and answers
    // with the request's own record instead of failing.
    auto lone = args(fresh_id("biz"), WorkspaceStatus::unsaved_multi_root);
    auto first = create(lone);
    EXPECT_TRUE(first.is_new);
    EXPECT_EQ(first.real_project_id, first.project.project_id);
    EXPECT_EQ(first.project.workspace_status, "unsaved_multi_root");
    EXPECT_EQ(dal_test::count_lines(log.lines(), "Transient fallback project id is missing for project: " +
                                                     first.project.project_id),
              1u);
    // Repeating the request finds the same record, so there is still one row for this business id.
    auto second = create(lone);
    EXPECT_EQ(second.project.project_id, first.project.project_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM project WHERE biz_project_id = ?", {lone.biz_project_id}), 1);

    auto gone = args(fresh_id("biz"), WorkspaceStatus::unsaved_multi_root);
    // An id that matches no project is still stored as the fallback, and the request continues
    // with its own record after one log line.
    gone.previous_project_id = "no-such-project";
    auto kept = create(gone);
    EXPECT_EQ(kept.project.transient_fallback_project_id, "no-such-project");
    EXPECT_EQ(dal_test::count_lines(log.lines(), "Transient fallback project not found for id: no-such-project"), 1u);
}

// The move has to succeed before the previous project may be deleted; otherwise its sessions would
// be left pointing at a missing project.
TEST_F(Projects, AFailedMoveKeepsThePreviousProjectAndNamesTheError) {
    auto previous = create(args(fresh_id("biz"), WorkspaceStatus::empty));
    auto failing = std::make_shared<FailingChatService>();
    // Built on the suite's own repository, so only the chat side differs from `service`.
    project::ProjectServiceImpl broken(repo, failing);
    auto a = args(fresh_id("biz"));
    a.previous_project_id = previous.project.project_id;
    auto r = run(broken.create_project(a));
    ASSERT_FALSE(r);
    // "no move" rather than "no link" shows that the migrating call was the one chosen, and the
    // prefix marks the error as coming from chat. With one call counted, there was no retry and no
    // switch to linking.
    EXPECT_EQ(r.error().message, "[chat] system error: no move");
    EXPECT_EQ(failing->calls, 1);
    EXPECT_EQ(projects_with_id(previous.project.project_id), 1);
}

}  // namespace
}  // namespace chat_message_test

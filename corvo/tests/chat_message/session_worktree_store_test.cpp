// The session store's listings through the project links, the worktree store and service, and the
// todo list switches, over a real agent database where they store rows.
#include "fixture.hpp"

#include "../dal/helpers.hpp"
#include "../support/model_service_fakes.hpp"

#include "domain/todo_list/todo_list_service.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"

#include <re2/re2.h>

namespace chat_message_test {
namespace {

using chat::AgentProcessSupport;
using chat::ChatSessionType;
using worktree::WorktreeRecord;
using worktree::WorktreeStatus;

class SessionLinks : public ChatStoreSuite<SessionLinks> {
protected:
    // Makes a session whose own row names the project 'elsewhere' and which belongs to `project`
    // through `session_project` alone. A query that went by the row's `project_id` would miss it.
    // `updated_at` fixes its place in the listings.
    std::string linked_session(const std::string& project, std::int64_t updated_at, int live_messages,
                               int archived_messages = 0) {
        auto id = fresh_id("s");
        exec("INSERT INTO chat_session (session_id, project_id, session_type, updated_at) VALUES (?, 'elsewhere', "
             "'side_chat', ?)",
             {id, updated_at});
        exec("INSERT INTO session_project (project_id, session_id, created_at) VALUES (?, ?, 0)", {project, id});
        // Runs on through both loops, so live messages take the first indexes from 1 and the
        // archived ones follow without repeating any.
        std::uint32_t index = 0;
        for (int i = 0; i < live_messages; ++i) store({user_message(id, ++index)});
        for (int i = 0; i < archived_messages; ++i) {
            auto m = user_message(id, ++index);
            store({m});
            // Stored like a live message first and flagged afterwards by a direct update.
            exec("UPDATE chat_message SET is_archived = 1 WHERE message_id = ?", {m.message_id});
        }
        return id;
    }
};

// A project's sessions are its linked ones, whatever `project_id` their row holds; paging and
// counting take only those with a live message.
TEST_F(SessionLinks, ListingsGoThroughTheLinksAndPagesCountOnlyLiveSessions) {
    // Four sessions with rising `updated_at`: two with live messages (10 and 30), one with
    // archived messages only (40) and one with none (50). The two newest are the ones paging must
    // leave out, so a page that merely took the newest rows would fail.
    const std::string p = fresh_id("p");
    const auto live_old = linked_session(p, 10, 2);
    const auto live_new = linked_session(p, 30, 1, 1);
    const auto archived_only = linked_session(p, 40, 0, 2);
    const auto empty = linked_session(p, 50, 0);
    // A second link for the same session. Listings of `p` must still name only `p`, while reading
    // the session by id gives both projects.
    exec("INSERT INTO session_project (project_id, session_id, created_at) VALUES ('other', ?, 0)", {live_new});

    auto all = run(session_repo->get_multi_by_project_id(p, "side_chat", std::nullopt));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 4u);
    // The session without messages has the highest `updated_at`, 50, so the full listing puts it
    // first; this listing does not look at messages.
    EXPECT_EQ(all->front().session_id, empty);
    EXPECT_EQ(all->front().project_ids, std::vector<std::string>{p});

    auto page = run(session_repo->get_multi_by_project_id_with_pagination(p, "side_chat", std::nullopt, std::nullopt));
    ASSERT_TRUE(page);
    // The total counts sessions, not messages: there are three live messages here but two sessions
    // that have any.
    EXPECT_EQ(page->total, 2u);
    ASSERT_EQ(page->sessions.size(), 2u);
    EXPECT_EQ(page->sessions[0].session_id, live_new);
    EXPECT_EQ(page->sessions[1].session_id, live_old);
    EXPECT_EQ(page->sessions[0].project_ids, std::vector<std::string>{p});
    EXPECT_EQ(*run(session_repo->count_by_project_id(p, "side_chat")), 2u);
    // These values do not fit SQLite's signed 64-bit integers. Wrapped to -1 they would mean no
    // limit and no offset and bring back both sessions; the page must be empty and the total still
    // 2.
    auto huge = run(session_repo->get_multi_by_project_id_with_pagination(p, "side_chat", UINT64_MAX, UINT64_MAX));
    ASSERT_TRUE(huge);
    EXPECT_TRUE(huge->sessions.empty());
    EXPECT_EQ(huge->total, 2u);

    // A project without links is an ordinary empty result in all three calls, not an error.
    const std::string none = fresh_id("p");
    EXPECT_TRUE(run(session_repo->get_multi_by_project_id(none, "side_chat", std::nullopt))->empty());
    EXPECT_EQ(run(session_repo->get_multi_by_project_id_with_pagination(none, "side_chat", 5, 0))->total, 0u);
    EXPECT_EQ(*run(session_repo->count_by_project_id(none, "side_chat")), 0u);

    auto read = run(session_repo->get_by_session_id(live_new));
    ASSERT_TRUE(read && *read);
    // Both links were made with `created_at` 0, so that time does not settle the order expected
    // here.
    EXPECT_EQ((*read)->project_ids, (std::vector<std::string>{p, "other"}));
    EXPECT_EQ(*run(session_repo->get_project_ids_by_session_id(live_new)), (std::vector<std::string>{p, "other"}));
    (void)archived_only;
}

TEST_F(SessionLinks, ChangesReportTheirRowsAndDeleteTakesTheLinks) {
    const std::string p = fresh_id("p");
    const auto s = linked_session(p, 10, 1);
    // Changes succeed with the number of rows they touched. An unknown session or a project that
    // is not linked gives 0, so a caller who needs to know must look at the count and not just at
    // success.
    EXPECT_EQ(*run(session_repo->update_session_title_by_session_id(s, "t")), 1u);
    EXPECT_EQ(*run(session_repo->update_worktree_id_by_session_id("missing", "w")), 0u);
    EXPECT_EQ(*run(session_repo->remove_project_from_session(s, "not-linked")), 0u);
    ASSERT_TRUE(run(session_repo->add_project_to_session(s, p)));  // linked already: no failure
    ASSERT_TRUE(run(session_repo->delete_session(s)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE session_id = ?", {s}), 0);
    // Deleting a session removes its links but leaves its stored message behind; messages have to
    // be removed separately where that is wanted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE session_id = ?", {s}), 1);
}

// ---- worktrees ----

class Worktrees : public ChatStoreSuite<Worktrees> {
protected:
    // The base set-up has to run first, because the repository is built on `db_`.
    void SetUp() override {
        ChatStoreSuite::SetUp();
        repository = std::make_shared<worktree::WorktreeRepositoryImpl>(*db_);
    }
    // The path is derived from the fresh id, so no two records look alike, and both times are
    // equal, so a later change of `updated_at` shows.
    WorktreeRecord record(const std::string& session, std::int64_t created_at) {
        WorktreeRecord r;
        r.worktree_id = fresh_id("w");
        r.session_id = session;
        r.worktree_path = "/w/" + r.worktree_id;
        r.worktree_branch = "b";
        r.created_at = r.updated_at = created_at;
        return r;
    }
    // Builds the service over the real repository with `call` in place of the IDE. Tests that pass
    // `{}` have no IDE behind them and stay away from `create_worktree`; without `models` there is
    // none to ask for a branch name.
    std::shared_ptr<worktree::WorktreeServiceImpl> service_with(worktree::CreateWorktreeCall call,
                                                                std::shared_ptr<model::ModelService> models = nullptr) {
        return std::make_shared<worktree::WorktreeServiceImpl>(repository, std::move(models), nullptr,
                                                               model::CustomModel{}, std::move(call));
    }
    std::shared_ptr<worktree::WorktreeRepositoryImpl> repository;
};

TEST_F(Worktrees, StoreReadsTheLatestRowAndStampsMerges) {
    const std::string s = fresh_id("s");
    auto older = record(s, 100);
    auto newer = record(s, 200);
    // The newer record goes in first, so the latest row has to be found by its time: picking the
    // last one inserted would return `older`.
    ASSERT_TRUE(run(repository->insert_worktree(newer)));
    ASSERT_TRUE(run(repository->insert_worktree(older)));
    EXPECT_EQ(*run(repository->find_latest_worktree_by_session_id(s)), newer);
    EXPECT_EQ(*run(repository->find_worktree_by_worktree_id(older.worktree_id)), older);
    EXPECT_FALSE(*run(repository->find_worktree_by_worktree_id("none")));

    // Status texts are matched exactly. "merged" and "deleted" are read as such, but "Merged" with
    // a capital and the unknown "x" are both read as active instead of failing.
    for (const auto& [stored, read] : {std::pair{"Merged", WorktreeStatus::active}, std::pair{"x", WorktreeStatus::active},
                                       std::pair{"merged", WorktreeStatus::merged}, std::pair{"deleted", WorktreeStatus::deleted}}) {
        ASSERT_TRUE(run(repository->update_worktree_status_by_session_id(s, stored)));
        EXPECT_EQ((*run(repository->find_latest_worktree_by_session_id(s)))->worktree_status, read) << stored;
    }
    // Setting a status through the repository leaves `updated_at` alone: both rows still have 100
    // and 200 after four changes.
    EXPECT_EQ(count("SELECT COUNT(*) FROM worktree WHERE session_id = ? AND updated_at IN (100, 200)", {s}), 2);

    auto service = service_with({});
    ASSERT_TRUE(run(service->update_worktree_after_merge(s, "main", "t1", "feature", "s1", 0)));
    // Looks at the older row on purpose: a merge is stamped on the session's rows and not just on
    // the latest one.
    auto merged = *run(repository->find_worktree_by_worktree_id(older.worktree_id));
    EXPECT_EQ(merged->worktree_status, WorktreeStatus::merged);
    EXPECT_EQ(merged->merged_target_branch, "main");
    EXPECT_EQ(merged->merged_source_hash, "s1");
    // A given merge time of 0 is kept as it is and not taken for a missing one. With no time
    // given, as in the next call, the service fills in a current one.
    EXPECT_EQ(merged->merged_at, 0);
    EXPECT_GT(merged->updated_at, 200);
    ASSERT_TRUE(run(service->update_worktree_after_merge(s, "main", "t1", "feature", "s1", std::nullopt)));
    EXPECT_GT((*run(repository->find_worktree_by_worktree_id(older.worktree_id)))->merged_at, 1700000000);
    // A session without worktrees is no failure when its status is updated.
    ASSERT_TRUE(run(service->update_status_by_session_id("no-rows", WorktreeStatus::deleted)));
}

TEST_F(Worktrees, CreatingAWorktreeAsksTheIdeAndPassesItsFailuresOn) {
    using Reply = std::expected<ide_command::ToolCommandResponse<worktree::WorktreeMetaData>,
                                ide_command::IdeCommandInvokeError>;
    std::optional<Reply> reply;
    std::vector<std::string> sent;
    auto service = service_with([&](chat::AgentContext, worktree::CreateWorktreeParams params)
                                    -> boost::asio::awaitable<Reply> {
        sent.push_back(json::to_json_text(params));
        co_return *reply;
    });
    reply = Reply(ide_command::ToolCommandResponse<worktree::WorktreeMetaData>{0, std::nullopt, {"/w/x", "feat-x"}});
    auto made = run(service->create_worktree({}, "feat x"));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->current_branch_name, "feat-x");
    // The wished name is sent unchanged, space included, as both workspace and branch name. The
    // IDE may settle on another, here "feat-x", and that one is returned.
    EXPECT_EQ(sent, std::vector<std::string>{R"({"workspaceName":"feat x","branchName":"feat x"})"});

    // A call that fails on the way gets the general code 1000000, with the command and the cause
    // in `data`.
    reply = Reply(std::unexpected(ide_command::IdeCommandInvokeError::rpc("timed out")));
    auto failed = run(service->create_worktree({}, "b"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 1000000);
    EXPECT_EQ(failed.error().message, "IDE command failed");
    EXPECT_EQ(json::to_text(*failed.error().data), R"({"command":"kesto.create.worktree","error":"rpc failed: timed out"})");

    // Here the IDE did answer, with a non-zero code. That code is passed on, the message is looked
    // up from it, and `data` stays empty, which tells a refusal apart from a failed call.
    reply = Reply(ide_command::ToolCommandResponse<worktree::WorktreeMetaData>{4001, std::nullopt, {}});
    auto refused = run(service->create_worktree({}, "b"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 4001);
    EXPECT_EQ(refused.error().message, ide_command::ide_command_error_from_code(4001, std::nullopt)->display());
    EXPECT_FALSE(refused.error().data);
}

// The IDE made the worktree: a record or session link that the store refuses is logged as a
// warning and the call goes on; with both stored, nothing is logged.
TEST_F(Worktrees, ARefusedRecordOrLinkIsLoggedAndTheWorktreeStillReturned) {
    auto service = service_with({});
    const std::string session = make_session();
    chat::AgentContext context;
    context.chat_session_id = session;
    auto& logs = dal_test::log_capture();
    struct Case {
        bool refuse_record;
        bool refuse_link;
    };
    // The round without refusals comes last, so it also shows that nothing from the earlier rounds
    // is left over.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
        // The trigger makes SQLite itself reject the insert, so the failure takes the store's real
        // error path; "no room" is then the cause to look for in the log.
        if (c.refuse_record)
            exec("CREATE TRIGGER refuse_worktree BEFORE INSERT ON worktree BEGIN SELECT RAISE(ABORT, 'no room'); END");
        if (c.refuse_link)
            exec("CREATE TRIGGER refuse_link BEFORE UPDATE ON chat_session BEGIN SELECT RAISE(ABORT, 'locked'); END");
        logs.clear();
        worktree::WorktreeMetaData created{"/w/made", "feat-made"};
        auto made = run(worktree::record_session_worktree(*service, *sessions, context, std::move(created)));
        // Dropped before anything is checked and before the next round, where creating a trigger
        // that still exists would fail. `IF EXISTS` is needed because a round may have made only
        // one of them, or neither.
        exec("DROP TRIGGER IF EXISTS refuse_worktree");
        exec("DROP TRIGGER IF EXISTS refuse_link");
        EXPECT_EQ(made.worktree_path, "/w/made");
        EXPECT_EQ(made.session_id, session);
        const auto lines = logs.lines();
        EXPECT_EQ(dal_test::count_lines(lines, "[WorktreeService] create_worktree: failed to store the worktree record of session " + session),
                  c.refuse_record ? 1u : 0u);
        EXPECT_EQ(dal_test::count_lines(lines, "no room"), c.refuse_record ? 1u : 0u);
        EXPECT_EQ(dal_test::count_lines(lines, "[WorktreeService] create_worktree: failed to link session " + session +
                                                   " to worktree " + made.worktree_id),
                  c.refuse_link ? 1u : 0u);
        EXPECT_EQ(count("SELECT COUNT(*) FROM worktree WHERE worktree_id = ?", {made.worktree_id}), c.refuse_record ? 0 : 1);
        // The link does not depend on the record: in the first round the session points to an id
        // that has no worktree row. When the link is refused, the session keeps what it had, which
        // cannot equal the newly made id, so the comparison must come out false.
        EXPECT_EQ(text("SELECT worktree_id FROM chat_session WHERE session_id = ?", {session}) == made.worktree_id,
                  !c.refuse_link);
    }
}

// Answers a raw chat with the scripted items and notes which model was asked for. Other model
// calls are left to the base class.
class BranchModel final : public corvo::testing::UnusedModelService {
public:
    std::optional<std::deque<adapter::LLMStreamItem>> items;  // none: the call fails
    std::vector<model::CustomModel> models;
    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel m,
                                                              model::LlmRawChatArgs) override {
        // Noted before the failure branch, so a failing call is recorded as well.
        models.push_back(m);
        if (!items) co_return std::unexpected(unused());
        co_return adapter::LLMEventStream(std::make_unique<corvo::testing::ScriptedStream>(*items));
    }
};

TEST_F(Worktrees, BranchNamesAreTheTrimmedAnswerAndASuffix) {
    auto model = std::make_shared<BranchModel>();
    // The service is given no configured model, so this fallback is the one it must ask for; the
    // last check of the test confirms it by name.
    model::CustomModel fallback;
    fallback.config_name = "worktree_branch_generation";
    auto service = std::make_shared<worktree::WorktreeServiceImpl>(repository, model, nullptr, fallback);
    auto out = [](std::string text) { return adapter::LLMStreamItem(adapter::LLMStreamEvent(adapter::OutputEvent{std::move(text)})); };
    struct Case {
        std::optional<std::deque<adapter::LLMStreamItem>> items;
        std::string stem;
    };
    // Chunks are joined before trimming: "  fix login" and " form \n" give "fix login form", inner
    // blank kept. An answer of blanks and a failed call both fall back to "branch". An error event
    // ends the reading but keeps what came before it, so "one" stays and "two" is dropped.
    const Case cases[] = {
        {std::deque{out("  fix login"), out(" form \n")}, "fix login form"},
        {std::deque{out(" \n ")}, "branch"},
        {std::nullopt, "branch"},
        {std::deque{out("one"), adapter::LLMStreamItem(adapter::LLMStreamEvent(adapter::ErrorEvent{"down"})), out("two")}, "one"},
    };
    for (const auto& c : cases) {
        model->items = c.items;
        const std::string name = run(service->generate_branch_name({}, "q"));
        // The suffix differs from run to run, so its shape is matched: a dash and six letters or
        // digits. `QuoteMeta` keeps the stem literal.
        EXPECT_TRUE(RE2::FullMatch(name, RE2::QuoteMeta(c.stem) + "-[A-Za-z0-9]{6}")) << name;
    }
    EXPECT_EQ(model->models.front().config_name, "worktree_branch_generation");
}

// Neither a failed record nor a failed session link is dropped silently.
TEST_F(Worktrees, ASessionWorktreeIsStoredAndLinkedAndEachFailureLogged) {
    auto service = service_with({});
    // Made through the session service so that the link has a row to update and can be read back
    // through the same service.
    auto made = run(sessions->create({"p"}, ChatSessionType::side_chat, AgentProcessSupport::v3, 400));
    ASSERT_TRUE(made);
    chat::AgentContext context;
    context.chat_session_id = made->session_id;
    auto stored = run(worktree::record_session_worktree(*service, *sessions, context, {"/w/1", "feat-1"}));
    EXPECT_EQ(stored.worktree_path, "/w/1");
    EXPECT_EQ(stored.worktree_id.size(), 24u);
    EXPECT_EQ(*run(repository->find_worktree_by_worktree_id(stored.worktree_id)), stored);
    EXPECT_EQ(run(sessions->get_by_session_id(made->session_id))->worktree_id, stored.worktree_id);

    auto& logs = dal_test::log_capture();
    logs.clear();
    exec("CREATE TRIGGER refuse_worktree BEFORE INSERT ON worktree BEGIN SELECT RAISE(ABORT, 'no room'); END");
    // Limited to `worktree_id`, so other updates of the session's row still go through and the
    // failure belongs to the link alone.
    exec("CREATE TRIGGER refuse_link BEFORE UPDATE OF worktree_id ON chat_session BEGIN SELECT RAISE(ABORT, 'locked'); END");
    auto failed = run(worktree::record_session_worktree(*service, *sessions, context, {"/w/2", "feat-2"}));
    exec("DROP TRIGGER refuse_worktree");
    exec("DROP TRIGGER refuse_link");
    EXPECT_EQ(failed.worktree_branch, "feat-2");
    const auto lines = logs.lines();
    EXPECT_EQ(dal_test::count_lines(lines, "failed to store the worktree record of session " + made->session_id), 1u);
    // The link is tried even though the record has just failed, hence one line for each.
    EXPECT_EQ(dal_test::count_lines(lines, "failed to link session " + made->session_id), 1u);
}

// ---- todo list switches ----

class OneConfiguration final : public user_configuration::ConfigurationService {
public:
    std::optional<user_configuration::UserConfigurationEntity> entity;  // none: the read fails
    boost::asio::awaitable<user_configuration::EntityResult> update(chat::AgentContext,
                                                                    user_configuration::UserConfigurationEntity) override {
        co_return std::unexpected(user_configuration::ConfigurationError{});
    }
    boost::asio::awaitable<user_configuration::EntityResult> get_conf_by_user_id(chat::AgentContext, std::string) override {
        if (!entity) co_return std::unexpected(user_configuration::ConfigurationError{{}, "unreadable", {}});
        co_return *entity;
    }
    // Fails on purpose. A failed read switches the list off, so a service that asked here instead
    // of `get_conf_by_user_id` would miss the cases that expect true.
    boost::asio::awaitable<user_configuration::EntityResult> get_conf_by_user_id_with_incidental_system_configuration(
        chat::AgentContext, std::string) override {
        co_return std::unexpected(user_configuration::ConfigurationError{});
    }
};

TEST(TodoListSwitches, RemoteSwitchThenTheUsersSwitchOfTheMode) {
    auto configurations = std::make_shared<OneConfiguration>();
    bool remote = true;
    // The remote switch is captured by reference, so one service serves all cases while the loop
    // changes its answer.
    todo_list::UnavailableTodoListService todos(configurations, [&]() -> boost::asio::awaitable<bool> { co_return remote; });
    struct Case {
        bool remote;
        bool readable;
        bool enabled;
        bool vond_enabled;
        bool vond_mode;
        bool expected;
    };
    // The remote switch off means off, whatever the user chose, and so does an unreadable
    // configuration. Otherwise the mode picks the user's switch: with `enabled` true and
    // `vond_enabled` false the result is true in the ordinary mode and false in the vond mode.
    const Case cases[] = {{false, true, true, true, false, false}, {true, false, true, true, false, false},
                          {true, true, true, false, false, true},  {true, true, true, false, true, false},
                          {true, true, false, true, true, true},   {true, true, false, true, false, false}};
    for (const auto& c : cases) {
        remote = c.remote;
        // Clears the previous case's configuration; without this an unreadable case would still
        // find one.
        configurations->entity.reset();
        if (c.readable) {
            configurations->entity.emplace();
            configurations->entity->configuration.todo_list = {c.enabled, c.vond_enabled};
        }
        chat::AgentContext context;
        context.is_vond_mode = c.vond_mode;
        EXPECT_EQ(run(todos.is_enabled("u", context, std::nullopt, false)), c.expected)
            << c.remote << c.readable << c.enabled << c.vond_enabled << c.vond_mode;
    }
    // Loading succeeds but holds nothing, and clearing succeeds too, so callers need no special
    // case for this service.
    EXPECT_FALSE(*run(todos.load_todo_list_if_not_cleared({}, {"m"}, 0, {}, std::nullopt)));
    EXPECT_TRUE(run(todos.clear_todo_list({}, {"m"})));
}

}  // namespace
}  // namespace chat_message_test

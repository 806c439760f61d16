// The chat session repository and service over a real encrypted agent database.
#include "fixture.hpp"

namespace chat_message_test {
namespace {

using chat::AgentProcessSupport;
using chat::ChatSessionType;
using chat_session::ChatSessionError;

// Passing itself as the template argument gives this suite its own instantiation of the store
// fixture. Rows stay in the suite's database from one test to the next, which is why the tests
// below query by ids they made themselves.
class Sessions : public ChatStoreSuite<Sessions> {};

// The first id in the list becomes the session's own `project_id`, while the whole list is stored
// as links and must read back in the order given.
TEST_F(Sessions, CreateLinksProjectsInOrderAndReadsBack) {
    auto p1 = fresh_id("p");
    auto p2 = fresh_id("p");
    auto made = run(sessions->create({p1, p2}, ChatSessionType::inline_chat, AgentProcessSupport::v3, 123));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->project_id, p1);
    EXPECT_EQ(made->session_id.size(), 24u);
    auto back = run(sessions->get_by_session_id(made->session_id));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->project_ids, (std::vector<std::string>{p1, p2}));
    EXPECT_EQ(back->session_type, "inline_chat");
    EXPECT_EQ(back->server_history_cache_limit, 123u);
    EXPECT_EQ(back->agent_process_support, AgentProcessSupport::v3);

    // An empty project list is accepted rather than refused, and it writes no link rows at all.
    auto none = run(sessions->create({}, ChatSessionType::side_chat, AgentProcessSupport::v2, 400));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->project_id, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE session_id = ?", {none->session_id}), 0);

    // A failed lookup carries the bare id as its text, with the reason held only in `kind`.
    auto missing = run(sessions->get_by_session_id("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ChatSessionError::Kind::NotFound);
    EXPECT_EQ(missing.error().text, "nope");
}

// Creating twice under one session id succeeds both times, but only the first call writes. The
// returned session echoes the caller's arguments, not the stored row: the second result says
// `created_at` 30 while the table still holds `updated_at` 20 from the first call.
TEST_F(Sessions, CreateWithDetailIsRepeatableAndClassifiesOtherFailures) {
    auto p = fresh_id("p");
    auto id = fresh_id("s");
    auto first = run(sessions->create_with_detail({p}, ChatSessionType::side_chat, AgentProcessSupport::v2, id, 10, 20, 400));
    ASSERT_TRUE(first);
    // Nearly every argument differs from the first call, so an overwrite would show. The extra
    // project matters too: had it been linked, the count below would be 2 instead of 1.
    auto second = run(sessions->create_with_detail({p, fresh_id("p")}, ChatSessionType::side_chat, AgentProcessSupport::v3,
                                                   id, 30, 40, 50));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->created_at, 30);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE session_id = ?", {id}), 1);
    EXPECT_EQ(count("SELECT updated_at FROM chat_session WHERE session_id = ?", {id}), 20);

    // The trigger refuses one particular id, which produces an insert failure that is not a
    // duplicate key. It shows that the repeatable path does not swallow other database errors.
    exec("CREATE TRIGGER refuse_session BEFORE INSERT ON chat_session WHEN NEW.session_id = 'refused' "
         "BEGIN SELECT RAISE(ABORT, 'refused here'); END");
    auto refused = run(sessions->create_with_detail({}, ChatSessionType::side_chat, AgentProcessSupport::v2, "refused", 1, 1, 400));
    // Dropped before the assertions, because a failing `ASSERT_` returns from the test at once and
    // would leave the trigger in the shared database.
    exec("DROP TRIGGER refuse_session");
    ASSERT_FALSE(refused);
    // `rfind` with position 0 can match only at the start, so this is a prefix check that leaves
    // the database's own wording open.
    EXPECT_EQ(refused.error().text.rfind("down cast to sql err error: ", 0), 0u) << refused.error().text;
}

TEST_F(Sessions, ListsCountsAndPagesByProjectNewestFirst) {
    auto p = fresh_id("p");
    // Inserts rows directly because `create` takes no `updated_at`, and the ordering checks need
    // known values. The link row has to be written by hand as well, since `create` is bypassed.
    auto add = [&](const char* type, std::int64_t updated_at) {
        auto id = fresh_id("s");
        exec("INSERT INTO chat_session (session_id, project_id, session_type, updated_at) VALUES (?, ?, ?, ?)",
             {id, p, std::string(type), updated_at});
        exec("INSERT INTO session_project (project_id, session_id, created_at) VALUES (?, ?, 0)", {p, id});
        store({user_message(id, 1)});
    };
    // The side chats get `updated_at` 100 to 129. The inline chat added after them shares the
    // project and must stay out of every list and count for `side_chat`.
    for (int i = 0; i < 30; ++i) add("side_chat", 100 + i);
    add("inline_chat", 0);
    auto all = run(sessions->get_multi_by_project_id(p, ChatSessionType::side_chat, std::nullopt));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 30u);
    EXPECT_EQ(all->front().updated_at, 129);
    EXPECT_EQ(all->front().project_ids, std::vector<std::string>{p});
    // Limit 5 and offset 20, newest first: skipping 129 down to 110 puts 109 at the front. `total`
    // ignores the paging and stays 30.
    auto page = run(sessions->get_multi_by_project_id_with_pagination(p, ChatSessionType::side_chat, 5, 20));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->sessions.size(), 5u);
    EXPECT_EQ(page->sessions.front().updated_at, 109);
    EXPECT_EQ(page->total, 30u);
    // An offset works without a limit: skipping 28 of 30 leaves 2.
    auto skipped = run(sessions->get_multi_by_project_id_with_pagination(p, ChatSessionType::side_chat, std::nullopt, 28));
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->sessions.size(), 2u);
    EXPECT_EQ(*run(sessions->count_by_project_id(p, ChatSessionType::side_chat)), 30u);
}

TEST_F(Sessions, FirstWithoutMessageSkipsSessionsWithAnyMessageRow) {
    auto p = fresh_id("p");
    // The `*` unwraps the result, so the check is on the optional inside it. Finding no session is
    // a success with an empty value, not an error.
    EXPECT_FALSE(*run(sessions->get_first_without_message(p, ChatSessionType::side_chat)));
    auto archived_only = run(sessions->create({p}, ChatSessionType::side_chat, AgentProcessSupport::v2, 400));
    auto live = run(sessions->create({p}, ChatSessionType::side_chat, AgentProcessSupport::v2, 400));
    ASSERT_TRUE(archived_only && live);
    store({user_message(archived_only->session_id, 1), user_message(live->session_id, 1)});
    // Archiving the only message does not make a session count as empty: the message row still
    // exists, so the next lookup finds nothing.
    exec("UPDATE chat_message SET is_archived = 1 WHERE session_id = ?", {archived_only->session_id});
    EXPECT_FALSE(*run(sessions->get_first_without_message(p, ChatSessionType::side_chat)));
    auto empty = run(sessions->create({p}, ChatSessionType::side_chat, AgentProcessSupport::v2, 400));
    // Also without messages and in the same project, but of the wrong type, so only `empty` may be
    // returned.
    auto other_type = run(sessions->create({p}, ChatSessionType::inline_chat, AgentProcessSupport::v2, 400));
    ASSERT_TRUE(empty && other_type);
    auto found = run(sessions->get_first_without_message(p, ChatSessionType::side_chat));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->session_id, empty->session_id);
}

TEST_F(Sessions, LinkKeepsOldLinksMigrateAlsoMovesTheSessions) {
    auto from = fresh_id("p");
    auto to = fresh_id("p");
    auto s = run(sessions->create({from}, ChatSessionType::side_chat, AgentProcessSupport::v2, 400));
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(sessions->link_sessions_to_other_project(from, to)));
    // Repeating the link must succeed without adding a row: the session has links to `from` and
    // `to`, so the count is 2 and not 3. Linking also leaves the session's own `project_id` at
    // `from`.
    ASSERT_TRUE(run(sessions->link_sessions_to_other_project(from, to)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE session_id = ?", {s->session_id}), 2);
    EXPECT_EQ(text("SELECT project_id FROM chat_session WHERE session_id = ?", {s->session_id}), from);
    auto third = fresh_id("p");
    // Migration replaces the link to `from` with one to `third`, turning {from, to} into {to,
    // third}, and rewrites the session's own `project_id`.
    ASSERT_TRUE(run(sessions->migrate_sessions_to_other_project(from, third)));
    EXPECT_EQ(text("SELECT project_id FROM chat_session WHERE session_id = ?", {s->session_id}), third);
    // The link to the project it left is gone; the one to `to` stays.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE session_id = ?", {s->session_id}), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE session_id = ? AND project_id = ?", {s->session_id, from}), 0);
}

TEST_F(Sessions, UpdatesAndForks) {
    auto s = run(sessions->create({"p"}, ChatSessionType::side_chat, AgentProcessSupport::v2, 123));
    ASSERT_TRUE(s);
    ASSERT_TRUE(run(sessions->update_agent_process_support_by_session_id(s->session_id, AgentProcessSupport::v3)));
    ASSERT_TRUE(run(sessions->update_session_title_by_session_id(s->session_id, "title")));
    ASSERT_TRUE(run(sessions->update_worktree_id_by_session_id(s->session_id, "wt")));
    EXPECT_EQ(text("SELECT agent_process_support FROM chat_session WHERE session_id = ?", {s->session_id}), "v3");
    auto back = run(sessions->get_by_session_id(s->session_id));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->session_title, "title");
    EXPECT_EQ(back->worktree_id, "wt");

    // Written with raw SQL because the service accepts only enum values. Reading is case-sensitive
    // and falls back to v2 instead of failing, so both "V3" and "v4" come back as v2.
    for (const char* stored : {"V3", "", "v4"}) {
        exec("UPDATE chat_session SET agent_process_support = ? WHERE session_id = ?", {std::string(stored), s->session_id});
        EXPECT_EQ(run(sessions->get_by_session_id(s->session_id))->agent_process_support, AgentProcessSupport::v2) << stored;
    }

    // The fork call takes no cache limit, and the stored session ends up with 400.
    auto fork = run(sessions->create_forked_session({"p"}, ChatSessionType::side_chat, AgentProcessSupport::v3, "fork of x"));
    ASSERT_TRUE(fork);
    auto stored = run(sessions->get_by_session_id(fork->session_id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->server_history_cache_limit, 400u);
    EXPECT_EQ(stored->session_title, "fork of x");
    ASSERT_TRUE(run(sessions->delete_session(fork->session_id)));
    EXPECT_FALSE(run(sessions->get_by_session_id(fork->session_id)));
}

}  // namespace
}  // namespace chat_message_test

// Todo lists on the encrypted database: the stored text and its hash, the newest-version lookups
// (same-second ties, clears, time bounds, agent runs and types), the one-transaction save, the
// clear rule, the reminder text and the todo switch.

#include "dal/suite_database.hpp"

#include "domain/todo_list/todo_list_repository.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "infrastructure/llm_client/sigv4.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace corvo;
using namespace corvo::todo_list;
using agent_v3::AgentType;
using dal_test::run;

// Priority unset and time 0 are also what the decoder fills in for absent fields, so items built
// here look like ones read from a minimal text.
TodoItem item(std::string id, TodoStatus status, std::string content = "") {
    return TodoItem{std::move(id), status, std::move(content), TodoPriority::unset, 0};
}

// Keeps the list's order, so comparisons with it check the order as well as the members.
std::vector<std::string> ids_of(const TodoList& list) {
    std::vector<std::string> out;
    for (const auto& t : list.todos) out.push_back(t.id);
    return out;
}

// The counter is shared by all prefixes, so fresh("m") and then fresh("h") may give m-1 and h-2.
// No two calls in the process return the same id, which keeps one test's rows out of another's
// message lookups.
std::string fresh(std::string_view prefix) {
    static std::atomic<int> n{0};
    return std::string(prefix) + "-" + std::to_string(++n);
}

TEST(TodoListText, EncodingHashAndLenientDecode) {
    // The exact text matters because the hash is taken over it: a changed key order or an added
    // space would give the same list another hash.
    auto empty = encode_merged_todo_list({});
    EXPECT_EQ(empty.merged_todo_list, R"({"todos":[]})");
    EXPECT_EQ(empty.merged_todo_list.size(), 12u);
    EXPECT_EQ(empty.hash, llm_client::sha256_hex(R"({"todos":[]})"));
    // SHA-256 has 32 bytes, and two hex digits for each make 64 characters.
    EXPECT_EQ(empty.hash.size(), 64u);

    auto one = encode_merged_todo_list({TodoItem{"a", TodoStatus::in_progress, "x", TodoPriority::high, 5}});
    EXPECT_EQ(one.merged_todo_list,
              R"({"todos":[{"id":"a","status":"in_progress","content":"x","priority":"high","created_at":5}]})");

    // Keys may come in any order and the unknown key `extra` is ignored. Absent content, priority
    // and created_at become an empty text, unset and 0, and encoding again writes them out in the
    // fixed key order.
    auto defaults = decode_merged_todo_list(R"({"todos":[{"status":"pending","id":"b","extra":1}]})");
    ASSERT_EQ(defaults.todos.size(), 1u);
    EXPECT_EQ(defaults.todos[0].content, "");
    EXPECT_EQ(defaults.todos[0].priority, TodoPriority::unset);
    EXPECT_EQ(defaults.todos[0].created_at, 0);
    EXPECT_EQ(encode_merged_todo_list(defaults.todos).merged_todo_list,
              R"({"todos":[{"id":"b","status":"pending","content":"","priority":"__unset__","created_at":0}]})");

    for (const char* bad : {"[]", "", "{\"todos\":[]} x", R"({"todos":[{"id":"a"}]})",
                            R"({"todos":[{"id":"a","status":"done"}]})",
                            R"({"todos":[{"id":"a","status":"pending","priority":"urgent"}]})",
                            R"({"todos":[{"id":"a","id":"b","status":"pending"}]})", "{}"})
        EXPECT_TRUE(decode_merged_todo_list(bad).todos.empty()) << bad;
}

TEST(TodoListText, ReminderListsOpenItemsInProgressFirst) {
    struct Case {
        std::vector<TodoItem> items;
        std::string body;
    };
    // The header is written even when nothing is open, as the first two cases show: no items and a
    // single completed item both give the header alone.
    const std::string header = "Pending todos:\n   Based on the comprehensive todo list created:\n";
    const std::vector<Case> cases = {
        {{}, ""},
        {{item("1", TodoStatus::completed, "C")}, ""},
        {{item("1", TodoStatus::in_progress, "B")}, "   - B (was in progress)\n"},
        {{item("1", TodoStatus::pending, "A"), item("2", TodoStatus::in_progress, "B"), item("3", TodoStatus::completed, "C")},
         "   - B (was in progress)\n   - A\n"},
        {{item("1", TodoStatus::pending, "A1"), item("2", TodoStatus::pending, "A2\nmore")}, "   - A1\n   - A2\nmore\n"},
    };
    // The loop copies each case on purpose: rendering reorders the vector it is given, and `cases`
    // is const.
    for (auto c : cases) EXPECT_EQ(render_pending_todos_reminder(c.items), header + c.body);

    std::vector<TodoItem> items{item("p", TodoStatus::pending), item("c", TodoStatus::completed),
                                item("i", TodoStatus::in_progress)};
    // Called for its side effect on the caller's vector, which comes back sorted with completed
    // items first, then those in progress, then the pending ones: p, c, i turns into c, i, p.
    render_pending_todos_reminder(items);
    EXPECT_EQ(ids_of(TodoList{items}), (std::vector<std::string>{"c", "i", "p"}));
}

// Stores link rows directly, with the times and flags a test needs.
class TodoStoreTest : public dal_test::AgentDbSuite<TodoStoreTest> {
protected:
    void SetUp() override {
        // The base set-up has to run first, because the repository is built on db_.
        AgentDbSuite::SetUp();
        repo = std::make_shared<TodoListRepositoryImpl>(*db_);
        // The inner lambda is a temporary that is gone before its coroutine runs. That works
        // because it captures nothing; a capture added here would be read after its closure was
        // destroyed.
        service = std::make_shared<TodoListServiceImpl>(repo, nullptr, [] {
            return []() -> boost::asio::awaitable<bool> { co_return true; }();
        });
    }

    // A version of `ids` for the message, at `created_at` seconds; returns the todo_list id.
    std::int64_t version(const std::string& message, std::int64_t created_at, std::vector<std::string> ids,
                         std::string agent_type = "builder_v3", std::string run_id = "", bool cleared = false) {
        std::vector<TodoItem> items;
        for (auto& id : ids) items.push_back(item(id, TodoStatus::pending));
        auto row = encode_merged_todo_list(items);
        // Written with plain SQL so that the test picks created_at, which the service's save call
        // has no parameter for.
        auto list = run(db_->execute_statement(dal::Statement{
            "INSERT INTO todo_list (merged_todo_list, hash, created_at, updated_at) VALUES (?, ?, ?, ?)",
            {row.merged_todo_list, row.hash, created_at, created_at}}));
        EXPECT_TRUE(list);
        auto link = run(db_->execute_statement(dal::Statement{
            "INSERT INTO history_todo_list (session_id, message_id, history_v2_id, todo_list_id, created_at, "
            "updated_at, is_clear, agent_type, agent_run_id) VALUES ('s', ?, 'h', ?, ?, ?, ?, ?, ?)",
            {message, list->last_insert_id, created_at, created_at, std::int64_t{cleared ? 1 : 0}, agent_type,
             run_id}}));
        EXPECT_TRUE(link);
        return list->last_insert_id;
    }
    // Adds the history row that lookups by agent type or by run go through. A link row alone is
    // not enough for those, even if it carries the same type and run.
    void history_record(const std::string& message, const std::string& agent_type, const std::string& run_id = "") {
        auto done = run(db_->execute_statement(dal::Statement{
            "INSERT INTO history_v2 (history_v2_id, session_id, message_id, agent_type, agent_run_id, messages, "
            "token_usage) VALUES (?, 's', ?, ?, ?, '[]', 0)",
            {fresh("h"), message, agent_type, run_id}}));
        ASSERT_TRUE(done) << done.error().display();
    }

    std::shared_ptr<TodoListRepositoryImpl> repo;
    std::shared_ptr<TodoListServiceImpl> service;
    chat::AgentContext context;
};

TEST_F(TodoStoreTest, NewestVersionWinsWithinOneSecondAndClearedOnesAreSkipped) {
    const auto m = fresh("m"), older = fresh("m");
    version(older, 100, {"old"});
    version(m, 200, {"first"});
    version(m, 200, {"second"});  // same second, written later
    // The older message has second 100 and both versions of m have second 200, so time picks m and
    // the order of writing picks between its two versions.
    auto got = run(repo->get_last_todo_list_snapshot_by_msg_id(m, {older, m}, 0));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(ids_of(got->todo_list), std::vector<std::string>{"second"});

    // Clearing succeeds both times. Afterwards neither version of m is offered, and the lookup
    // falls back to the list of the older message from second 100.
    ASSERT_TRUE(run(repo->clear_todo_list_by_msg_id(m)));
    ASSERT_TRUE(run(repo->clear_todo_list_by_msg_id(m)));
    got = run(repo->get_last_todo_list_snapshot_by_msg_id(m, {older, m}, 0));
    ASSERT_TRUE(got);
    EXPECT_EQ(ids_of(got->todo_list), std::vector<std::string>{"old"});

    // A cleared newest row decides the clear flags even though an older one was not cleared.
    auto flags = run(repo->is_last_todo_list_cleared(m, {}));
    ASSERT_TRUE(flags);
    // The first flag says that a link row was found, the second that the newest one is cleared.
    // The cases below add {true, false} for an uncleared newest row and {false, false} for
    // messages without a list.
    EXPECT_EQ(*flags, (ClearedFlags{true, true}));
    const auto n = fresh("m");
    version(n, 300, {"n1"}, "builder_v3", "", true);
    version(n, 300, {"n2"});  // same second, not cleared, written later
    flags = run(repo->is_last_todo_list_cleared(n, {}));
    ASSERT_TRUE(flags);
    EXPECT_EQ(*flags, (ClearedFlags{true, false}));
    // With an empty message id the listed messages decide: n at second 300 is newer than `older`
    // at second 100, so the flags are those of n's newest row.
    flags = run(repo->is_last_todo_list_cleared("", {older, n}));
    ASSERT_TRUE(flags);
    EXPECT_EQ(*flags, (ClearedFlags{true, false}));
    flags = run(repo->is_last_todo_list_cleared("", {fresh("none")}));
    ASSERT_TRUE(flags);
    EXPECT_EQ(*flags, (ClearedFlags{false, false}));
}

TEST_F(TodoStoreTest, TimeBoundAndNotFoundTexts) {
    const auto m = fresh("m");
    version(m, 100, {"at-100"});
    version(m, 200, {"at-200"});
    struct Case {
        std::int64_t bound;
        std::string id;
    };
    // A bound of 0 or below means no bound. Otherwise it is inclusive: 200 still finds the version
    // of second 200, 199 drops back to the one of second 100, 100 still finds that one, and 50
    // further down finds nothing.
    for (auto c : {Case{0, "at-200"}, Case{-5, "at-200"}, Case{200, "at-200"}, Case{199, "at-100"}, Case{100, "at-100"}}) {
        auto got = run(repo->get_last_todo_list_snapshot_by_msg_id(m, {}, c.bound));
        ASSERT_TRUE(got) << c.bound;
        EXPECT_EQ(ids_of(got->todo_list), std::vector<std::string>{c.id}) << c.bound;
    }
    auto none = run(repo->get_last_todo_list_snapshot_by_msg_id(m, {}, 50));
    ASSERT_FALSE(none);
    // This is the repository's own code. The service reports a failed lookup with 1000000 instead,
    // as the save test shows.
    EXPECT_EQ(none.error().code, 5000);
    EXPECT_EQ(none.error().message, "not found history_todo_list by msg_id: " + m + " and curr_msg_ids: []");
    // Message ids are printed in double quotes with inner quotes escaped and a comma and a space
    // between them. The agent types below are printed bare and by their variant names, BuilderV3
    // and not the stored builder_v3.
    auto quoted = run(repo->get_last_todo_list_snapshot_by_msg_id("x", {"a\"b", "c"}, 0));
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().message, R"(not found history_todo_list by msg_id: x and curr_msg_ids: ["a\"b", "c"])");
    auto by_types = run(repo->get_last_todo_list_snapshot_by_agent_types({AgentType::builder_v3, AgentType::custom_v3}, {}, 0));
    ASSERT_FALSE(by_types);
    EXPECT_EQ(by_types.error().message, "not found history_todo_list by agent_types: [BuilderV3, CustomV3]");
    auto by_id = run(repo->get_todo_list_snapshot_by_id(999999));
    ASSERT_FALSE(by_id);
    EXPECT_EQ(by_id.error().message, "not found todo list by id: 999999");

    // A link row whose version is gone gives the version's error, not an older version.
    const auto dangling = fresh("m");
    version(dangling, 100, {"kept"});
    auto gone = version(dangling, 200, {"gone"});
    ASSERT_TRUE(run(db_->execute_statement(dal::Statement{"DELETE FROM todo_list WHERE id = ?", {gone}})));
    auto broken = run(repo->get_last_todo_list_snapshot_by_msg_id(dangling, {}, 0));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "not found todo list by id: " + std::to_string(gone));
}

TEST_F(TodoStoreTest, AgentRunAndAgentTypeLookups) {
    const auto run_id = fresh("run"), m1 = fresh("m"), m2 = fresh("m");
    // The run wrote no list itself; its history names m1, whose list another run wrote.
    history_record(m1, "builder_v3", run_id);
    version(m1, 100, {"from-other-run"}, "builder_v3", "other");
    auto by_run = run(repo->get_last_todo_list_snapshot_by_agent_run_id_and_agent_types(run_id, {AgentType::builder_v3}, 0));
    ASSERT_TRUE(by_run) << by_run.error().text();
    EXPECT_EQ(ids_of(by_run->todo_list), std::vector<std::string>{"from-other-run"});
    // An empty type list does not stand for every type. The same run that was just found gives an
    // error, and its text names the run alone.
    auto no_types = run(repo->get_last_todo_list_snapshot_by_agent_run_id_and_agent_types(run_id, {}, 0));
    ASSERT_FALSE(no_types);
    EXPECT_EQ(no_types.error().message, "not found history_todo_list by agent_run_id: " + run_id);

    // 45 message ids, the matching one last; m2 has a list
    // but no history record of the type, so it does not count.
    std::vector<std::string> ids;
    // With 44 padding ids, m1 at the end and m2 put in front, the lookup gets 46 ids. A lookup
    // that looked at just the first part of a long list would miss m1.
    for (int i = 0; i < 44; ++i) ids.push_back(fresh("pad"));
    ids.push_back(m1);
    ids.insert(ids.begin(), m2);
    // Second 500 is newer than m1's 100, so this list would win if the missing history record were
    // overlooked.
    version(m2, 500, {"no-history"}, "builder_v3");
    auto by_types = run(repo->get_last_todo_list_snapshot_by_agent_types({AgentType::builder_v3}, ids, 0));
    ASSERT_TRUE(by_types) << by_types.error().text();
    EXPECT_EQ(ids_of(by_types->todo_list), std::vector<std::string>{"from-other-run"});

    // The combined load: each lookup that fails hands on to the next; the last one's error is kept.
    struct Case {
        TodoListLookup lookup;
        std::string found;  // empty: the load fails with `error`
        std::string error;
    };
    // The first case finds the run's list although m2 has a newer one, so the run is asked before
    // the message. The second has an unknown run and takes the message's own list. In the third
    // the message is unknown too, and the newest list among the given ids is m2's at second 500.
    // In the fourth nothing matches, and the error is that of the lookup by agent types, which
    // comes last.
    const std::vector<Case> cases{
        {{m2, {}, {AgentType::builder_v3}, run_id, 0}, "from-other-run", ""},
        {{m2, {}, {AgentType::builder_v3}, fresh("no-run"), 0}, "no-history", ""},
        {{fresh("none"), ids, {AgentType::builder_v3}, fresh("no-run"), 0}, "no-history", ""},
        {{fresh("none"), {fresh("pad")}, {AgentType::custom_v3}, std::nullopt, 0}, "",
         "not found history_todo_list by agent_types: [CustomV3]"},
    };
    for (const auto& c : cases) {
        auto loaded = run(repo->load_todo_list(c.lookup));
        if (c.found.empty()) {
            ASSERT_FALSE(loaded) << c.error;
            EXPECT_EQ(loaded.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(loaded) << c.found << ": " << loaded.error().text();
        EXPECT_EQ(ids_of(loaded->todo_list), std::vector<std::string>{c.found});
    }
}

// Fails the link row's insert, after the version's insert went through.
class FailingLinkRepository final : public TodoListRepositoryImpl {
public:
    using TodoListRepositoryImpl::TodoListRepositoryImpl;
    // Only this step is replaced. The version's insert is still the real one on the transaction's
    // connection, so at the time of the error there is a row to roll back.
    RepoResult<HistoryTodoListRow> save_history_todo_list(const HistoryTodoListEntry&, dal::Connection&) override {
        return std::unexpected(common::system_error("injected"));
    }
};

TEST_F(TodoStoreTest, SaveIsOneTransactionAndClearsHitTheNewestListingMessage) {
    const auto m1 = fresh("m"), m2 = fresh("m"), m3 = fresh("m");
    // Counts the whole table, so the comparison works whatever rows it held before. It is taken
    // once before the failing save and once after it.
    auto count = [&] {
        auto rows = run(db_->query_rows(dal::Statement{"SELECT id FROM todo_list", {}}));
        return rows ? rows->size() : 0;
    };
    const auto before = count();
    auto failing = std::make_shared<FailingLinkRepository>(*db_);
    TodoListServiceImpl broken(failing, nullptr);
    auto refused = run(broken.save_todo_list(context, "", m1, "", {item("x", TodoStatus::pending)}, std::nullopt, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 1000000);
    // The version inserted before the failure must be gone again; a row left here would be a text
    // that no link points to.
    EXPECT_EQ(count(), before);

    // The absent type and run are stored as empty text and not as null, which the first row read
    // back below confirms.
    ASSERT_TRUE(run(service->save_todo_list(context, "", m1, "", {item("a", TodoStatus::pending)}, std::nullopt, std::nullopt)));
    ASSERT_TRUE(run(service->save_todo_list(context, "s", m1, "h", {item("b", TodoStatus::in_progress)},
                                            AgentType::builder_v3, std::string("run-1"))));
    auto rows = run(db_->query_rows(dal::Statement{
        "SELECT agent_type, agent_run_id, is_clear FROM history_todo_list WHERE message_id = ? ORDER BY id", {m1}}));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].get_text("agent_type"), "");
    EXPECT_EQ((*rows)[0].get_text("agent_run_id"), "");
    EXPECT_EQ((*rows)[1].get_text("agent_type"), "builder_v3");
    EXPECT_EQ((*rows)[1].get_int("is_clear"), 0);

    const std::vector<AgentType> types{AgentType::builder_v3};
    // The answer has three forms: an error, an empty optional when the newest list is cleared, and
    // a list. The check below therefore tests the result and then the optional inside it before it
    // dereferences twice.
    auto shown = run(service->load_todo_list_if_not_cleared(context, {m1, m2}, 0, types, std::nullopt));
    ASSERT_TRUE(shown && *shown);
    EXPECT_EQ(ids_of(**shown), std::vector<std::string>{"b"});

    // m2 wrote nothing: clearing those messages clears m1, the newest that wrote a list.
    ASSERT_TRUE(run(service->clear_todo_list(context, {m1, m2})));
    // A cleared newest row gives an empty optional and no error. The first save for m1, the item
    // a, must not show through in its place.
    auto after_clear = run(service->load_todo_list_if_not_cleared(context, {m1, m2}, 0, types, std::nullopt));
    ASSERT_TRUE(after_clear);
    EXPECT_FALSE(*after_clear);
    // Clearing messages that have no list is a success, so callers need not check for one first.
    ASSERT_TRUE(run(service->clear_todo_list(context, {fresh("none")})));

    // A newer save shows again.
    ASSERT_TRUE(run(service->save_todo_list(context, "", m3, "", {item("c", TodoStatus::pending)}, AgentType::builder_v3,
                                            std::nullopt)));
    auto newer = run(service->load_todo_list_if_not_cleared(context, {m1, m2, m3}, 0, types, std::nullopt));
    ASSERT_TRUE(newer && *newer);
    EXPECT_EQ(ids_of(**newer), std::vector<std::string>{"c"});

    // An uncleared newest row whose version the lookups cannot reach is the not-found error.
    auto unreachable = run(service->load_todo_list_if_not_cleared(context, {m3}, 1, types, std::nullopt));
    // The cleared check takes no time bound and sees m3's row as uncleared. The load runs with
    // bound 1, and a list saved at the present time lies far beyond that, so the lookups come back
    // empty.
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().code, 1000000);
    // Searched as a part of the text, because the service may put words of its own around the
    // repository's message.
    EXPECT_NE(unreachable.error().message.find("not found history_todo_list by agent_types: [BuilderV3]"),
              std::string::npos)
        << unreachable.error().message;
}

// The tools store a whole list through the base interface; it must reach the store.
TEST_F(TodoStoreTest, AListSavedThroughTheToolsInterfaceIsStoredAndLoaded) {
    const auto m = fresh("m");
    TodoListService& tools_view = *service;
    TodoList list{{item("a", TodoStatus::completed), item("b", TodoStatus::pending)}};
    auto saved = run(tools_view.save_todo_list(context, "", m, "", list, AgentType::builder_v3, std::nullopt));
    ASSERT_TRUE(saved) << saved.error().message;
    const std::vector<AgentType> types{AgentType::builder_v3};
    auto loaded = run(tools_view.load_todo_list(context, m, {}, 0, types, std::nullopt));
    ASSERT_TRUE(loaded && *loaded);
    // The completed item is stored and loaded like the open one, and the order is kept. Leaving
    // completed items out is the reminder's doing and not the store's.
    EXPECT_EQ(ids_of(**loaded), (std::vector<std::string>{"a", "b"}));

    // The service without a store still refuses it.
    UnavailableTodoListService none;
    auto refused = run(none.save_todo_list(context, "", m, "", list, std::nullopt, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "todo list is not available");
}

// The lists a run stored while its call ran name the history record of that call once it exists:
// only the message's and the run's links that name none yet.
TEST_F(TodoStoreTest, ALinkNamesTheHistoryRecordOfTheRunsUnlinkedLists) {
    const auto m = fresh("m"), other = fresh("m");
    const std::vector<TodoItem> list{item("a", TodoStatus::pending)};
    ASSERT_TRUE(run(service->save_todo_list(context, "s", m, "", list, AgentType::builder_v3, std::string("run-1"))));
    ASSERT_TRUE(run(service->save_todo_list(context, "s", m, "", list, AgentType::builder_v3, std::string("run-2"))));
    ASSERT_TRUE(run(service->save_todo_list(context, "s", m, "kept", list, AgentType::builder_v3, std::string("run-1"))));
    ASSERT_TRUE(run(service->save_todo_list(context, "s", other, "", list, AgentType::builder_v3, std::string("run-1"))));
    // In the order of the ids, the first row matches on message and run and names no record, so it
    // gets h-1. The second belongs to run-2, the third already names "kept" and the fourth is
    // another message's, so those three stay as they were.
    ASSERT_TRUE(run(service->link_history_record(m, std::string("run-1"), "h-1")));
    auto rows = run(db_->query_rows(dal::Statement{
        "SELECT message_id, agent_run_id, history_v2_id FROM history_todo_list WHERE message_id IN (?, ?) ORDER BY id",
        {m, other}}));
    ASSERT_TRUE(rows);
    std::vector<std::string> ids;
    // The question mark stands in for null, so a null column cannot pass for the empty text that
    // means no record is named.
    for (const auto& row : *rows) ids.push_back(row.get_text("history_v2_id").value_or("?"));
    EXPECT_EQ(ids, (std::vector<std::string>{"h-1", "", "kept", ""}));
}

// The user's todo switches as a configuration read gives them; none: the read fails.
class SwitchConfiguration final : public user_configuration::ConfigurationService {
public:
    std::optional<std::pair<bool, bool>> switches;  // enabled, vond_enabled
    boost::asio::awaitable<user_configuration::EntityResult> update(
        chat::AgentContext, user_configuration::UserConfigurationEntity e) override {
        co_return e;
    }
    boost::asio::awaitable<user_configuration::EntityResult> get_conf_by_user_id(chat::AgentContext,
                                                                                std::string) override {
        // No pair set plays the part of a store that cannot be read. The service has to turn this
        // error into "off" and not pass it on.
        if (!switches)
            co_return std::unexpected(user_configuration::ConfigurationError{
                user_configuration::ConfigurationError::Kind::system, "store closed", {}});
        user_configuration::UserConfigurationEntity e;
        e.configuration.todo_list.enabled = switches->first;
        e.configuration.todo_list.vond_enabled = switches->second;
        co_return e;
    }
    // Both reads give the same answer, so the test does not depend on which of them a service
    // calls.
    boost::asio::awaitable<user_configuration::EntityResult> get_conf_by_user_id_with_incidental_system_configuration(
        chat::AgentContext c, std::string id) override {
        co_return co_await get_conf_by_user_id(std::move(c), std::move(id));
    }
};

// Both services answer the remote switch first, then the user's switch for the mode; an absent
// configuration service or a failed read is off.
TEST(TodoSwitch, BothServicesAnswerTheRemoteSwitchThenTheUsersOwnForTheMode) {
    struct Case {
        const char* name;
        bool remote;
        bool has_configurations;
        std::optional<std::pair<bool, bool>> switches;
        bool vond;
        bool expected;
    };
    // The rows are chosen so that a wrong source shows. "remote off" has both user switches on, so
    // nothing but the remote answer can turn it off. In the last four rows the two user switches
    // differ, so reading the one for the other mode would give the opposite result.
    const Case cases[] = {
        {"remote off", false, true, std::pair{true, true}, false, false},
        {"no configurations", true, false, std::nullopt, false, false},
        {"read fails", true, true, std::nullopt, false, false},
        {"user on", true, true, std::pair{true, false}, false, true},
        {"user off", true, true, std::pair{false, true}, false, false},
        {"vond on", true, true, std::pair{false, true}, true, true},
        {"vond off", true, true, std::pair{true, false}, true, false},
    };
    for (const auto& c : cases) {
        std::shared_ptr<SwitchConfiguration> configurations;
        if (c.has_configurations) {
            configurations = std::make_shared<SwitchConfiguration>();
            configurations->switches = c.switches;
        }
        const bool remote = c.remote;
        // The coroutine reads `remote` out of the closure object, which therefore has to live
        // until the awaitable has finished. The runs below end within the same pass of the loop.
        TodoListRemoteSwitch remote_switch = [remote]() -> boost::asio::awaitable<bool> { co_return remote; };
        chat::AgentContext context;
        context.is_vond_mode = c.vond;
        // There is no repository behind this service, so answering the switch must not touch the
        // store.
        TodoListServiceImpl stored(nullptr, configurations, remote_switch);
        UnavailableTodoListService stand_in(configurations, remote_switch);
        EXPECT_EQ(run(stored.is_enabled("u", context, std::nullopt, false)), c.expected) << c.name;
        EXPECT_EQ(run(stand_in.is_enabled("u", context, std::nullopt, false)), c.expected) << c.name;
        // The remote answer leaves the user's configuration out: in the rows "read fails" and
        // "user off" it is still true while is_enabled is false.
        EXPECT_EQ(run(stored.is_enabled_from_remote()), c.remote) << c.name;
    }
}

}  // namespace

/*
 * Exercises the chat turn repository against a real database table: a turn goes in through the
 * repository or raw SQL, comes back through the lookups and listings, and is compared by ids,
 * counts, stored columns and captured log lines. Raw SQL makes the states the entity type cannot
 * express, such as unknown statuses, chosen timestamps and repeated response ids. Results have two
 * layers: the outer one reports failure, the inner optional reports absence. Log checks depend on
 * clearing the shared capture right before the call under test. Tests that drop the unique index
 * have to put it back themselves.
 */
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/common/transaction.hpp"

#include "corvo/base/json_codec.hpp"

#include "../dal/suite_database.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::chat_turn;
using dal_test::run;

// SetUp empties the table before each test but does nothing to restore the schema, so a test that
// changes an index must undo that before it ends.
class ChatTurnRepositoryTest : public dal_test::AgentDbSuite<ChatTurnRepositoryTest> {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on to
        // dereference a null db_ or an unset repo.
        ASSERT_TRUE(db_);
        ASSERT_TRUE(run(db_->execute_sql("DELETE FROM chat_turn")));
        repo = std::make_unique<ChatTurnRepositoryImpl>(*db_);
    }

    // Returns the entity built in memory, not one read back, so tests can compare its generated
    // turn_id with what the repository later finds. A refused insert is recorded as a failure, but
    // the turn is still returned.
    ChatTurnEntity add(std::string session, std::string reply, std::string response,
                       ChatTurnStatus status = ChatTurnStatus::in_progress) {
        auto turn = ChatTurnEntity::make(std::move(session), std::move(reply), std::move(response), status, {},
                                         agent_v3::AgentType::builder, {}, std::nullopt, nullptr, false);
        auto created = run(repo->create_chat_turn(turn));
        EXPECT_TRUE(created) << created.error().text();
        return turn;
    }
    // The assertion returns from this helper only. After a failed statement the test is marked
    // failed but carries on with its next line.
    void sql(const std::string& text) {
        auto r = run(db_->execute_sql(text));
        ASSERT_TRUE(r) << r.error().display();
    }
    // The query must yield a row whose first column is an integer. A NULL or text value makes
    // std::get throw, and -1 stands for a row without columns.
    std::int64_t int_of(const std::string& query) {
        auto r = run(db_->query_first_row({query, {}}));
        EXPECT_TRUE(r && *r);
        return (*r)->values.empty() ? -1 : std::get<std::int64_t>((*r)->values[0]);
    }
    // As with int_of, a row must exist. Its first column has to be text, so nullable columns need
    // wrapping in the query.
    std::string text_of(const std::string& query) {
        auto r = run(db_->query_first_row({query, {}}));
        EXPECT_TRUE(r && *r);
        return std::get<std::string>((*r)->values[0]);
    }

    std::unique_ptr<ChatTurnRepositoryImpl> repo;
};

TEST_F(ChatTurnRepositoryTest, StoresAndReadsTurnsBack) {
    // Session s1 holds three turns, two of which answer u1, so first, latest and reply lookups
    // each have something to tell apart. The s2 turn must stay out of the s1 results.
    auto t1 = add("s1", "u1", "r1");
    auto t2 = add("s1", "u2", "r2", ChatTurnStatus::completed);
    auto t3 = add("s1", "u1", "r3");
    add("s2", "u9", "r9");

    auto by_id = run(repo->get_by_turn_id(t2.turn_id));
    ASSERT_TRUE(by_id && *by_id);
    EXPECT_EQ((*by_id)->response_message_id, "r2");
    EXPECT_EQ((*by_id)->status, ChatTurnStatus::completed);
    // An unknown id is a successful lookup with an empty optional inside, which is why the outer
    // result is asserted before the inner one is checked.
    auto none = run(repo->get_by_turn_id("missing"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto by_response = run(repo->get_by_response_message_id("r3"));
    ASSERT_TRUE(by_response && *by_response);
    EXPECT_EQ((*by_response)->turn_id, t3.turn_id);

    auto first = run(repo->get_first_turn_by_session_id("s1"));
    auto latest = run(repo->get_latest_by_session_id("s1"));
    ASSERT_TRUE(first && *first && latest && *latest);
    EXPECT_EQ((*first)->turn_id, t1.turn_id);
    EXPECT_EQ((*latest)->turn_id, t3.turn_id);

    auto replies = run(repo->get_many_by_reply_to_message_id("u1"));
    ASSERT_TRUE(replies);
    EXPECT_EQ(replies->size(), 2u);

    auto users = run(repo->get_all_user_message_ids_by_session_id("s1"));
    ASSERT_TRUE(users);
    // Sorting keeps the check independent of the order returned. The repeated u1 must survive,
    // since the method gives one entry per turn and not a set of distinct users.
    std::sort(users->begin(), users->end());
    EXPECT_EQ(*users, (std::vector<std::string>{"u1", "u1", "u2"}));

    // In SQL, joining NULL with || makes the whole string NULL. The result |||NULL therefore
    // proves that the first three columns hold empty strings, while agent_avatar_id, the one
    // wrapped in ifnull, is really NULL.
    EXPECT_EQ(text_of("SELECT requirement_id || '|' || rewritten_user_message || '|' || error_message || '|' || "
                      "ifnull(agent_avatar_id, 'NULL') FROM chat_turn WHERE response_message_id = 'r1'"),
              "|||NULL");
    EXPECT_EQ(int_of("SELECT deleted_at FROM chat_turn WHERE response_message_id = 'r1'"), 0);

    // The table refuses a second turn with the same id.
    auto again = run(repo->create_chat_turn(t1));
    ASSERT_FALSE(again);
    // The row repeats t1's response id too, and that column has a unique index of its own, so the
    // check looks for UNIQUE without depending on which column the message names.
    EXPECT_EQ(again.error().kind, common::RepositoryError::Kind::database);
    EXPECT_EQ(again.error().code, 5000);
    EXPECT_NE(again.error().text().find("UNIQUE"), std::string::npos) << again.error().text();
}

TEST_F(ChatTurnRepositoryTest, ListsByResponseIdsInGivenOrderAndSkipsBrokenRows) {
    auto& log = dal_test::log_capture();
    auto a = add("s", "u", "A");
    add("s", "u", "B");
    // Done is not a status the enum can write, so the row is spoiled by SQL after a normal insert.
    sql("UPDATE chat_turn SET turn_status = 'Done' WHERE response_message_id = 'B'");

    // An empty id list must succeed with an empty result, not fail on an IN clause that has
    // nothing in it.
    auto empty = run(repo->list_by_response_message_ids({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    log.clear();
    // The result has one slot per requested id: A is found, B has a broken row, C has no row, and
    // the second A is filled again. The log counts rows instead of slots, so A and B give 2 found
    // and only A gives 1 loaded.
    auto listed = run(repo->list_by_response_message_ids({"A", "B", "C", "A"}));
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_TRUE((*listed)[0] && (*listed)[0]->turn_id == a.turn_id);
    EXPECT_FALSE((*listed)[1]);
    EXPECT_FALSE((*listed)[2]);
    EXPECT_TRUE((*listed)[3] && (*listed)[3]->turn_id == a.turn_id);
    auto lines = log.lines();
    EXPECT_EQ(dal_test::count_lines(lines, R"(Listing chat turns by response message IDs: ["A", "B", "C", "A"])"), 1u);
    EXPECT_EQ(dal_test::count_lines(lines, "Found 2 chat turns"), 1u);
    EXPECT_EQ(dal_test::count_lines(lines, "Loaded 1 chat turns (total 2 models)"), 1u);
    EXPECT_EQ(dal_test::count_lines(lines, "Failed to parse chat turn: Invalid chat turn status: Done"), 1u);

    // One broken row fails a list of replies as a whole.
    auto replies = run(repo->get_many_by_reply_to_message_id("u"));
    // Unlike the listing by response ids, which leaves a gap and logs a warning, this lookup
    // returns an error even though turn A is readable. The single lookup of B does the same.
    EXPECT_FALSE(replies);
    auto single = run(repo->get_by_response_message_id("B"));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().kind, common::RepositoryError::Kind::invalid_data);
    EXPECT_EQ(single.error().message, "Invalid chat turn status: Done");
}

TEST_F(ChatTurnRepositoryTest, ListsMoreIdsThanOneStatementMayBind) {
    std::vector<std::string> ids;
    // Five ids more than one statement takes. The last id lies past that limit, so it is found
    // only if the remaining ids are queried as well and their turns are placed by position in the
    // full list.
    for (std::size_t i = 0; i < ChatTurnRepositoryImpl::ids_per_statement + 5; ++i) ids.push_back("m" + std::to_string(i));
    add("s", "u", "m3");
    add("s", "u", ids.back());
    auto listed = run(repo->list_by_response_message_ids(ids));
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), ids.size());
    std::size_t found = 0;
    // has_value adds 0 or 1, so found counts the filled slots. Exactly 2 also shows that no turn
    // landed in a slot that is not its own as an extra copy.
    for (const auto& t : *listed) found += t.has_value();
    EXPECT_EQ(found, 2u);
    EXPECT_TRUE(listed->back().has_value());
}

TEST_F(ChatTurnRepositoryTest, StatusUpdatesKeepOrClearTheError) {
    auto t = add("s", "u", "r");
    // The value 1000 is a marker far from the current time. It must still be there after the
    // status and context updates below, which shows that none of them touches updated_at.
    sql("UPDATE chat_turn SET updated_at = 1000 WHERE turn_id = '" + t.turn_id + "'");
    auto stored_error = [&] { return text_of("SELECT error_message FROM chat_turn WHERE turn_id = '" + t.turn_id + "'"); };

    // Three steps fix the rule for the stored error: failed with an error writes it as JSON,
    // failed without one keeps the earlier text, and completed without one clears it to an empty
    // string.
    ASSERT_TRUE(run(repo->update_turn_status(t.turn_id, ChatTurnStatus::failed, protocol::ErrorResponse{7, "x", {}})));
    EXPECT_EQ(stored_error(), R"({"code":7,"message":"x","data":null})");
    ASSERT_TRUE(run(repo->update_turn_status(t.turn_id, ChatTurnStatus::failed, std::nullopt)));
    EXPECT_EQ(stored_error(), R"({"code":7,"message":"x","data":null})");
    auto read = run(repo->get_by_turn_id(t.turn_id));
    ASSERT_TRUE(read && *read && (*read)->error);
    EXPECT_EQ((*read)->error->code, 7);
    ASSERT_TRUE(run(repo->update_turn_status(t.turn_id, ChatTurnStatus::completed, std::nullopt)));
    EXPECT_EQ(stored_error(), "");
    EXPECT_EQ(text_of("SELECT turn_status FROM chat_turn WHERE turn_id = '" + t.turn_id + "'"), "completed");
    EXPECT_EQ(int_of("SELECT updated_at FROM chat_turn WHERE turn_id = '" + t.turn_id + "'"), 1000);

    // Unknown turns are no error for the three updates.
    EXPECT_TRUE(run(repo->update_turn_status("missing", ChatTurnStatus::completed, std::nullopt)));
    ChatTurnContext context;
    context.locale = "fr";
    // Success here does not mean that a row was changed. A caller that needs to know whether the
    // turn exists has to look it up.
    EXPECT_TRUE(run(repo->update_turn_context("missing", context)));
    ASSERT_TRUE(run(repo->update_turn_context(t.turn_id, context)));
    ChatTurnAdditionalContext additional;
    additional.refresh_project_memento = true;
    ASSERT_TRUE(run(repo->update_turn_additional_context(t.turn_id, additional)));
    // Both context updates are read back together, so the second one must not have overwritten
    // what the first one stored.
    read = run(repo->get_by_turn_id(t.turn_id));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->context.locale, std::optional<std::string>("fr"));
    EXPECT_EQ((*read)->additional_context, additional);
    EXPECT_EQ(int_of("SELECT updated_at FROM chat_turn WHERE turn_id = '" + t.turn_id + "'"), 1000);
}

TEST_F(ChatTurnRepositoryTest, StaleResetTakesTheNewestLiveTurnsOfEarlierProcesses) {
    auto& log = dal_test::log_capture();
    // 40 stale turns in progress or queued, one deleted, one completed, one of the running process.
    std::vector<ChatTurnEntity> stale;
    for (int i = 0; i < 40; ++i) {
        // Even numbers are in progress and odd ones queued, with updated_at running from 1000 to
        // 1039. A larger index is therefore a newer turn, and both requested statuses are spread
        // over the whole range.
        stale.push_back(add("s", "u", "r" + std::to_string(i),
                            i % 2 ? ChatTurnStatus::queuing : ChatTurnStatus::in_progress));
        sql("UPDATE chat_turn SET updated_at = " + std::to_string(1000 + i) + " WHERE turn_id = '" +
            stale.back().turn_id + "'");
    }
    auto deleted = add("s", "u", "deleted");
    // At 5000 this row is before the cutoff of 6000 and newer than all 40 stale turns. If deleted
    // rows were not filtered out, it would be among the first taken by the limit of 30. The
    // completed turn below is placed the same way.
    sql("UPDATE chat_turn SET updated_at = 5000, deleted_at = 9 WHERE turn_id = '" + deleted.turn_id + "'");
    auto done = add("s", "u", "done", ChatTurnStatus::completed);
    sql("UPDATE chat_turn SET updated_at = 5000 WHERE turn_id = '" + done.turn_id + "'");
    // The newest stale turn gets an unreadable context and must still be canceled, so the reset
    // may not depend on converting the row into an entity.
    sql("UPDATE chat_turn SET context = 'broken' WHERE turn_id = '" + stale[39].turn_id + "'");
    auto running = add("s", "u", "running");  // updated now

    log.clear();
    // The arguments are the statuses to look for, the new status, the most turns to change and the
    // updated_at cutoff. With 40 candidates and a limit of 30, turns 10 to 39 are changed and 0 to
    // 9 are left.
    auto reset = run(repo->update_stale_turn_status({ChatTurnStatus::in_progress, ChatTurnStatus::queuing},
                                                    ChatTurnStatus::canceled, 30, 6000));
    ASSERT_TRUE(reset) << reset.error().text();
    EXPECT_EQ(*reset, 30u);
    EXPECT_EQ(dal_test::count_lines(log.lines(), "[ChatTurnRepository] Found 30 chat turns to update"), 1u);
    // The stale rows had updated_at of at most 1039, so a value above 6000 shows that this reset,
    // unlike update_turn_status, writes a new time.
    EXPECT_EQ(int_of("SELECT count(*) FROM chat_turn WHERE turn_status = 'canceled' AND updated_at > 6000"), 30);
    // The ten oldest stay, as do the deleted, completed and running turns.
    EXPECT_EQ(int_of("SELECT count(*) FROM chat_turn WHERE turn_status != 'canceled'"), 13);
    // Turn 9 is the newest one left out by the limit, and being odd it is still queued.
    EXPECT_EQ(text_of("SELECT turn_status FROM chat_turn WHERE turn_id = '" + stale[9].turn_id + "'"), "queuing");
    EXPECT_EQ(text_of("SELECT turn_status FROM chat_turn WHERE turn_id = '" + stale[39].turn_id + "'"), "canceled");
    EXPECT_EQ(text_of("SELECT turn_status FROM chat_turn WHERE turn_id = '" + deleted.turn_id + "'"), "in_progress");
    EXPECT_EQ(text_of("SELECT turn_status FROM chat_turn WHERE turn_id = '" + running.turn_id + "'"), "in_progress");

    auto nothing = run(repo->update_stale_turn_status({ChatTurnStatus::paused}, ChatTurnStatus::canceled, 30, 6000));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, 0u);
}

// A long list is converted in several parts; every position still gets its own row's turn, and a
// broken row anywhere is left out with its warning.
TEST_F(ChatTurnRepositoryTest, ListsALongListInTheGivenOrder) {
    auto& log = dal_test::log_capture();
    constexpr int n = 1500;
    // The recursive query makes rows 0 to 1499 in a single statement. Every row with i % 97 == 5
    // gets an unknown status: 5, 102 and so on up to 1460, which is 16 rows, leaving 1484 that
    // load.
    sql("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n - 1) +
        ") INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
        "rewritten_user_message, turn_status, error_message, context) SELECT 's', 't' || i, 'u', 'r' || i, '', '', "
        "CASE WHEN i % 97 = 5 THEN 'Broken' ELSE 'completed' END, '', '{}' FROM k");
    std::vector<std::string> ids;
    // Ids are asked for in descending order, the reverse of insertion, so returning rows in table
    // order would fail. The extra id at index 700 shifts all later positions by one, and r42 at
    // the end asks for a row already listed at index 1458.
    for (int i = n - 1; i >= 0; --i) ids.push_back("r" + std::to_string(i));
    ids.insert(ids.begin() + 700, "missing");
    ids.push_back("r42");
    int broken = 0;
    for (int i = 0; i < n; ++i) broken += i % 97 == 5;

    log.clear();
    auto listed = run(repo->list_by_response_message_ids(ids));
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const auto& turn = (*listed)[k];
        if (ids[k] == "missing") {
            EXPECT_FALSE(turn);
            continue;
        }
        // The number behind the r is the row number, which gives both the expected turn id and
        // whether the row was made broken.
        int i = std::stoi(ids[k].substr(1));
        if (i % 97 == 5) {
            EXPECT_FALSE(turn) << ids[k];
            continue;
        }
        ASSERT_TRUE(turn) << ids[k];
        EXPECT_EQ(turn->turn_id, "t" + std::to_string(i));
        EXPECT_EQ(turn->response_message_id, ids[k]);
    }
    EXPECT_EQ(listed->back()->turn_id, "t42");
    auto lines = log.lines();
    EXPECT_EQ(dal_test::count_lines(lines, "Found " + std::to_string(n) + " chat turns"), 1u);
    EXPECT_EQ(dal_test::count_lines(lines, "Loaded " + std::to_string(n - broken) + " chat turns (total " +
                                               std::to_string(n) + " models)"),
              1u);
    EXPECT_EQ(dal_test::count_lines(lines, "Failed to parse chat turn: Invalid chat turn status: Broken"),
              static_cast<std::size_t>(broken));
}

// A long list is read by several readers at once: each turn still lands at every place of its id,
// and the counts and the failures come as one statement over the whole list would give them, in
// the listing on its own and in a caller's transaction alike.
TEST_F(ChatTurnRepositoryTest, ListsALongListSplitAmongReadersAsOneStatementWould) {
    auto& log = dal_test::log_capture();
    constexpr int n = 3000;
    // The row number is part of the broken status, as in Broken3 or Broken214, so each warning
    // names its row and their order can be compared.
    sql("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n - 1) +
        ") INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
        "rewritten_user_message, turn_status, error_message, context) SELECT 's', 't' || i, 'u', 'r' || i, '', '', "
        "CASE WHEN i % 211 = 3 THEN 'Broken' || i ELSE 'completed' END, '', '{}' FROM k");
    // Scattered order, ids repeated far apart, one id that names no turn.
    std::vector<std::string> ids;
    // 1237 and 3000 share no factor, so the products modulo n visit every number exactly once in
    // scattered order: 0, 1237, 2474, 711 and so on.
    for (int i = 0; i < n; ++i) ids.push_back("r" + std::to_string((i * 1237) % n));
    // r2999 now stands at both ends and once in between. r3 and r214 are broken rows that are also
    // asked for twice, and each must still be counted and warned about once.
    ids.insert(ids.begin(), {"r2999", "r3", "missing"});
    ids.push_back("r2999");
    ids.push_back("r214");

    // What one statement over the whole list gives: its rows and the order of the broken ones.
    dal::Statement plain{"SELECT turn_status FROM chat_turn WHERE response_message_id IN (" +
                             common::marks(ids.size()) + ")",
                         {}};
    for (const auto& id : ids) plain.params.emplace_back(id);
    auto rows = run(db_->query_rows(plain));
    ASSERT_TRUE(rows);
    std::vector<std::string> broken_order;
    for (const auto& row : *rows) {
        auto status = std::get<std::string>(row.values[0]);
        if (status != "completed") broken_order.push_back("Failed to parse chat turn: Invalid chat turn status: " + status);
    }
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(n));
    // Of the 3000 rows 15 are broken, from 3 to 2957 in steps of 211. This guards the order
    // comparison from passing on a list too short to show a mix-up.
    ASSERT_GT(broken_order.size(), 10u);

    // Reads the log left by the listing passed in as its argument, so the log has to be cleared
    // before each call. A failed assertion leaves only this lambda.
    auto check = [&](const TurnResult<std::vector<std::optional<ChatTurnEntity>>>& listed) {
        ASSERT_TRUE(listed) << listed.error().text();
        ASSERT_EQ(listed->size(), ids.size());
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const auto& turn = (*listed)[k];
            // The test for missing has to come first, because std::stoi throws on text that does
            // not start with a number.
            if (ids[k] == "missing" || std::stoi(ids[k].substr(1)) % 211 == 3) {
                EXPECT_FALSE(turn) << ids[k];
                continue;
            }
            ASSERT_TRUE(turn) << ids[k];
            EXPECT_EQ(turn->turn_id, "t" + ids[k].substr(1));
        }
        auto lines = log.lines();
        std::vector<std::string> failures;
        for (const auto& line : lines)
            if (line.starts_with("Failed to parse chat turn: ")) failures.push_back(line);
        EXPECT_EQ(failures, broken_order);
        EXPECT_EQ(dal_test::count_lines(lines, "Found " + std::to_string(n) + " chat turns"), 1u);
        EXPECT_EQ(dal_test::count_lines(lines, "Loaded " + std::to_string(n - broken_order.size()) +
                                                   " chat turns (total " + std::to_string(n) + " models)"),
                  1u);
    };
    log.clear();
    check(run(repo->list_by_response_message_ids(ids)));
    log.clear();
    check(run(common::in_write_transaction<std::vector<std::optional<ChatTurnEntity>>>(
        *db_, [&](dal::Connection& tx) { return repo->list_by_response_message_ids_in_transaction(tx, ids); })));
}

// Without the unique index, two rows may carry one response id: the later row that converts
// wins, and the listing stays whole.
TEST_F(ChatTurnRepositoryTest, ListsOneTurnPerResponseIdWhenRowsRepeatIt) {
    // The index has to go before the duplicates can be inserted. The table then holds 602 rows for
    // 600 response ids.
    sql("DROP INDEX uniq_chat_turn_response_message_id");
    auto insert = [&](const std::string& turn, const std::string& response, const std::string& status) {
        sql("INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
            "rewritten_user_message, turn_status, error_message, context) VALUES ('s', '" + turn + "', 'u', '" +
            response + "', '', '', '" + status + "', '', '{}')");
    };
    for (int i = 0; i < 600; ++i) insert("t" + std::to_string(i), "r" + std::to_string(i), "completed");
    // For r7 both rows convert, so the later one wins. For r8 the later row does not convert, so
    // the earlier t8 must stay and not be replaced by a gap.
    insert("later", "r7", "completed");
    insert("broken", "r8", "Broken");
    std::vector<std::string> ids;
    for (int i = 0; i < 600; ++i) ids.push_back("r" + std::to_string(i));
    auto listed = run(repo->list_by_response_message_ids(ids));
    auto in_transaction = run(common::in_write_transaction<std::vector<std::optional<ChatTurnEntity>>>(
        *db_, [&](dal::Connection& tx) { return repo->list_by_response_message_ids_in_transaction(tx, ids); }));
    // The rows are deleted first because a unique index cannot be built over repeated response
    // ids. Both steps come before the assertions, so a failing one cannot leave the table without
    // its index for later tests.
    sql("DELETE FROM chat_turn");
    sql("CREATE UNIQUE INDEX uniq_chat_turn_response_message_id ON chat_turn (response_message_id)");
    for (const auto* result : {&listed, &in_transaction}) {
        ASSERT_TRUE(*result) << result->error().text();
        ASSERT_EQ((*result)->size(), 600u);
        EXPECT_EQ((**result)[7]->turn_id, "later");
        EXPECT_EQ((**result)[8]->turn_id, "t8");
        EXPECT_EQ((**result)[599]->turn_id, "t599");
    }
}

// Each listed turn names the first turn whose context was read from the same stored text; the
// turns are those of the plain listing. A turn asked for twice shares its source, and a repeated
// row (a place taken twice) leaves every turn its own source.
TEST_F(ChatTurnRepositoryTest, ListsTheSourceOfEachTurnsContext) {
    // The values are pasted into the SQL text, so none of them may contain a single quote.
    auto insert = [&](const std::string& turn, const std::string& response, const std::string& context) {
        sql("INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
            "rewritten_user_message, turn_status, error_message, context) VALUES ('s', '" + turn + "', 'u', '" +
            response + "', '', '', 'completed', '', '" + context + "')");
    };
    // Uses the repository's own type and the JSON codec, so equal trace ids give identical text
    // and different ones give different text.
    auto stored = [](std::string trace) {
        ChatTurnContext context;
        context.trace_id = std::move(trace);
        return json::to_json_text(context);
    };
    const std::string one = stored("one"), other = stored("other");
    insert("t0", "r0", one);
    insert("t1", "r1", other);
    insert("t2", "r2", one);
    insert("t3", "r3", "not json");
    insert("t4", "r4", "not json");
    insert("t5", "r5", other);
    const std::vector<std::string> ids = {"r0", "r1", "r2", "missing", "r3", "r4", "r5", "r2"};
    // Takes any callable, so the same read connection setup serves the override, the base class
    // default and the repeated row case.
    auto in_read = [&](auto list) {
        return run(common::on_read_connection<ListedTurns>(*db_, [&](dal::Connection& tx) { return list(tx); }));
    };
    auto listed = in_read([&](dal::Connection& tx) { return repo->list_with_context_sources_in_transaction(tx, ids); });
    auto plain = run(common::on_read_connection<std::vector<std::optional<ChatTurnEntity>>>(
        *db_, [&](dal::Connection& tx) { return repo->list_by_response_message_ids_in_transaction(tx, ids); }));
    ASSERT_TRUE(listed && plain) << (listed ? plain.error().text() : listed.error().text());
    // r2 has the same text as r0 and points to 0, and r5 points to r1 at 1. The missing id keeps
    // its own position 3. r3 and r4 hold the same unreadable text but are not joined, and the
    // second r2 follows the first one to 0.
    EXPECT_EQ(listed->context_source, (std::vector<std::size_t>{0, 1, 0, 3, 4, 5, 1, 0}));
    ASSERT_EQ(listed->turns.size(), plain->size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        ASSERT_EQ(listed->turns[k].has_value(), (*plain)[k].has_value()) << k;
        if (!listed->turns[k]) continue;
        EXPECT_EQ(listed->turns[k]->turn_id, (*plain)[k]->turn_id);
        EXPECT_EQ(json::to_json_text(listed->turns[k]->context), json::to_json_text((*plain)[k]->context));
        const auto& source = listed->turns[listed->context_source[k]];
        // A source index must lead to a turn that is present, since a caller may read the context
        // from there.
        ASSERT_TRUE(source) << k;
        EXPECT_EQ(json::to_json_text(listed->turns[k]->context), json::to_json_text(source->context)) << k;
    }
    // The comparisons above would also pass if all contexts came back empty, so one is checked
    // against the value that was stored.
    EXPECT_EQ(listed->turns[2]->context.trace_id, "one");

    // The default of a store that knows no sources: each turn its own.
    auto own = in_read([&](dal::Connection& tx) { return repo->ChatTurnRepository::list_with_context_sources_in_transaction(tx, ids); });
    ASSERT_TRUE(own);
    EXPECT_EQ(own->context_source, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    sql("DROP INDEX uniq_chat_turn_response_message_id");
    // A second row for r0 takes place 0 twice. Sharing by equal text is then dropped, so r2 at 2
    // and r5 at 6 become their own sources, and only the second r2 still points to the first one,
    // at 2.
    insert("t0b", "r0", one);
    auto repeated = in_read([&](dal::Connection& tx) { return repo->list_with_context_sources_in_transaction(tx, ids); });
    sql("DELETE FROM chat_turn");
    sql("CREATE UNIQUE INDEX uniq_chat_turn_response_message_id ON chat_turn (response_message_id)");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->turns[0]->turn_id, "t0b");
    EXPECT_EQ(repeated->context_source, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 2}));
}

// The transaction operations join the caller's transaction: what they write is seen inside it and
// goes away with its rollback.
TEST_F(ChatTurnRepositoryTest, TransactionOperationsJoinTheCallersTransaction) {
    // These turns are built directly because add would already insert them through the repository,
    // outside the transaction under test.
    auto kept = ChatTurnEntity::make("s", "u", "kept", ChatTurnStatus::completed, {}, agent_v3::AgentType::builder, {},
                                     std::nullopt, nullptr, false);
    auto dropped = ChatTurnEntity::make("s", "u", "dropped", std::nullopt, {}, agent_v3::AgentType::builder, {},
                                        std::nullopt, nullptr, false);
    auto rolled_back = run(common::in_write_transaction<void>(
        *db_, [&](dal::Connection& tx) -> common::RepoResult<void> {
            if (auto ok = repo->create_chat_turn_in_transaction(tx, dropped); !ok) return ok;
            auto seen = repo->list_by_response_message_ids_in_transaction(tx, {"dropped", "nothing"});
            EXPECT_TRUE(seen && seen->size() == 2 && (*seen)[0] && !(*seen)[1]);
            // Returning an error from the callback is what makes the transaction roll back. The
            // insert before it succeeded and was visible to the listing, so the count of 0
            // afterwards comes from the rollback alone.
            return std::unexpected(common::system_error("stop"));
        }));
    ASSERT_FALSE(rolled_back);
    EXPECT_EQ(int_of("SELECT count(*) FROM chat_turn"), 0);

    auto committed = run(common::in_write_transaction<void>(
        *db_, [&](dal::Connection& tx) { return repo->create_chat_turn_in_transaction(tx, kept); }));
    ASSERT_TRUE(committed) << committed.error().text();
    auto read = run(repo->get_by_response_message_id("kept"));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->turn_id, kept.turn_id);
    EXPECT_EQ((*read)->status, ChatTurnStatus::completed);

    // A refused insert comes back as the database's error.
    auto again = run(common::in_write_transaction<void>(
        *db_, [&](dal::Connection& tx) { return repo->create_chat_turn_in_transaction(tx, kept); }));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, common::RepositoryError::Kind::database);
    EXPECT_NE(again.error().message.find("UNIQUE"), std::string::npos) << again.error().text();
}

}  // namespace

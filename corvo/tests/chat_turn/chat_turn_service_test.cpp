/*
 * Runs the chat turn service against a real database table, with no mocks between the service and
 * SQL. Before each test the fixture empties chat_turn and builds a new service over a repository
 * on the suite's database. The tests then make turns through the create helper and read them back
 * by turn, response message, session or user message. The last test also writes rows by SQL and
 * calls the repository directly, to tell the turns this process started from those left by an
 * earlier one.
 */
#include "domain/chat_turn/chat_turn_service.hpp"

#include "../dal/suite_database.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::chat_turn;
using dal_test::run;

class ChatTurnServiceTest : public dal_test::AgentDbSuite<ChatTurnServiceTest> {
protected:
    void SetUp() override {
        ASSERT_TRUE(db_);
        // Rows left by one test would break the next: two tests create a turn for response message
        // r1, and the table takes only one turn per response message. A failed ASSERT here also
        // keeps the test body from running without a service.
        ASSERT_TRUE(run(db_->execute_sql("DELETE FROM chat_turn")));
        service = std::make_unique<ChatTurnServiceImpl>(std::make_shared<ChatTurnRepositoryImpl>(*db_));
    }

    // Creates a turn with the arguments these tests vary and fixed values for the rest. A refused
    // creation marks the test as failed but does not stop it: the caller gets a default entity, so
    // later checks on that turn may fail as well.
    ChatTurnEntity create(std::string session, std::string reply, std::string response,
                          std::optional<ChatTurnStatus> status = std::nullopt,
                          std::optional<protocol::ErrorResponse> error = std::nullopt,
                          std::optional<agent::Agent> agent = std::nullopt) {
        auto made = run(service->create_chat_turn(std::move(session), std::move(reply), std::move(response), status,
                                                  std::move(error), agent_v3::AgentType::chat, {}, {},
                                                  std::move(agent), std::nullopt));
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // result that holds a value.
        EXPECT_TRUE(made) << made.error();
        return made ? *made : ChatTurnEntity{};
    }

    std::unique_ptr<ChatTurnServiceImpl> service;
};

TEST_F(ChatTurnServiceTest, CreatesTurnsWithFreshIdsAndTheirStatusErrorAndAgent) {
    const auto plain = create("s1", "u1", "r1");
    EXPECT_EQ(plain.status, ChatTurnStatus::in_progress);
    // Without an agent the id and name are empty strings, while the avatar id is an absent
    // optional.
    EXPECT_EQ(plain.agent_id, "");
    EXPECT_EQ(plain.agent_name, "");
    EXPECT_FALSE(plain.agent_avatar_id);
    // The length has to be checked first: find_first_not_of also gives npos for an empty string,
    // so the digit check alone would pass on a missing id.
    ASSERT_EQ(plain.turn_id.size(), 24u);
    EXPECT_EQ(plain.turn_id.find_first_not_of("0123456789abcdef"), std::string::npos);

    agent::Agent reviewer;
    reviewer.agent_id = "a-1";
    reviewer.name = "Reviewer";
    reviewer.avatar_id = "av";
    const auto failed = create("s1", "u2", "r2", ChatTurnStatus::failed,
                               protocol::ErrorResponse{2000000, "[chat] system error: x", std::nullopt}, reviewer);
    EXPECT_NE(failed.turn_id, plain.turn_id);
    auto stored = run(service->get_by_turn_id(failed.turn_id));
    // Lookups have two layers: the outer result fails on an error, the inner optional is empty
    // when no row matches. Both are tested before the double dereference below.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->status, ChatTurnStatus::failed);
    ASSERT_TRUE((*stored)->error);
    EXPECT_EQ((*stored)->error->message, "[chat] system error: x");
    EXPECT_EQ((*stored)->agent_id, "a-1");
    EXPECT_EQ((*stored)->agent_name, "Reviewer");
    EXPECT_EQ((*stored)->agent_avatar_id, "av");

    // A second turn for the same response message is refused by the table: the failure is a text.
    auto again = run(service->create_chat_turn("s1", "u3", "r1", std::nullopt, std::nullopt,
                                               agent_v3::AgentType::chat, {}, {}, std::nullopt, std::nullopt));
    ASSERT_FALSE(again);
    EXPECT_FALSE(again.error().empty());
}

TEST_F(ChatTurnServiceTest, ReadsAndUpdatesPassThroughTheRepository) {
    const auto first = create("s1", "u1", "r1");
    const auto second = create("s1", "u2", "r2");
    // A turn in another session, made last, so that the queries on s1 below pass only if they
    // filter by session: without the filter this one would be the latest.
    create("s2", "u9", "r9");

    // An unknown id is not an error: the call succeeds with an empty optional.
    auto missing = run(service->get_by_turn_id("nope"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    // The answer lines up with the ids asked for, one slot each: r2, none, r1, r2 gives second,
    // empty, first, second. An unknown id keeps its place as an empty slot and a repeated id is
    // answered twice.
    auto listed = run(service->list_by_response_message_ids({"r2", "none", "r1", "r2"}));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_EQ((*listed)[0]->turn_id, second.turn_id);
    EXPECT_FALSE((*listed)[1]);
    EXPECT_EQ((*listed)[2]->turn_id, first.turn_id);
    EXPECT_EQ((*listed)[3]->turn_id, second.turn_id);

    ASSERT_TRUE(run(service->update_turn_status(second.turn_id, ChatTurnStatus::canceled, std::nullopt)));
    auto by_response = run(service->get_by_response_message_id("r2"));
    ASSERT_TRUE(by_response && *by_response);
    EXPECT_EQ((*by_response)->status, ChatTurnStatus::canceled);

    // The update takes a whole context, so the change is made on a copy of the turn's own.
    ChatTurnContext context = second.context;
    context.trace_id = "t-1";
    ASSERT_TRUE(run(service->update_turn_context(second.turn_id, context)));
    auto latest = run(service->get_latest_by_session_id("s1"));
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->turn_id, second.turn_id);
    EXPECT_EQ((*latest)->context.trace_id, "t-1");
    auto oldest = run(service->get_first_turn_by_session_id("s1"));
    ASSERT_TRUE(oldest && *oldest);
    EXPECT_EQ((*oldest)->turn_id, first.turn_id);

    auto replies = run(service->get_many_by_reply_to_message_id("u1"));
    ASSERT_TRUE(replies);
    EXPECT_EQ(replies->size(), 1u);
    auto users = run(service->get_all_user_message_ids_by_session_id("s2"));
    ASSERT_TRUE(users);
    EXPECT_EQ(*users, std::vector<std::string>{"u9"});
}

// The turns this process started, or set running again, stay out of the reset of turns left
// running, whatever their times; a turn of an earlier process written in the same second does not.
TEST_F(ChatTurnServiceTest, TheStaleResetPassesOverTheTurnsOfThisProcess) {
    // A second repository object, apart from the one inside the service. The turns below are
    // created through the service's repository and reset through this one, so the knowledge of
    // which turns belong to this process has to reach across repository objects.
    auto repo = std::make_shared<ChatTurnRepositoryImpl>(*db_);
    const auto started = create("s", "u1", "r1");
    const auto queued = create("s", "u2", "r2", ChatTurnStatus::queuing);
    // rows as an earlier process left them, one set running again by this process
    for (const char* id : {"earlier0", "earlier1", "resumed"})
        ASSERT_TRUE(run(db_->execute_sql(std::string("INSERT INTO chat_turn(session_id, turn_id, reply_to_message_id, "
                                                     "response_message_id, requirement_id, rewritten_user_message, "
                                                     "turn_status, error_message, context, updated_at) VALUES "
                                                     "('s', '") +
                                         id + "', '', 'resp-" + id + "', '', '', 'in_progress', '', '{}', " +
                                         "strftime('%s','now'))")));
    // The row already has this status. The call matters because setting a turn running through the
    // service makes it count as this process's own, which the SQL insert did not.
    ASSERT_TRUE(run(service->update_turn_status("resumed", ChatTurnStatus::in_progress, std::nullopt)));
    // the turns of this process count against nothing: a limit of 2 still reaches both earlier turns
    auto reset = run(repo->update_stale_turn_status({ChatTurnStatus::in_progress, ChatTurnStatus::queuing},
                                                   ChatTurnStatus::canceled, 2, std::nullopt));
    ASSERT_TRUE(reset) << reset.error().text();
    // Five rows have one of the two statuses. Leaving out started, queued and resumed leaves
    // earlier0 and earlier1, exactly the limit.
    EXPECT_EQ(*reset, 2u);
    // The count does not say which two rows were changed, so each of the five is read back with
    // the status it should have.
    for (const auto& [id, status] : std::vector<std::pair<std::string, ChatTurnStatus>>{
             {started.turn_id, ChatTurnStatus::in_progress},
             {queued.turn_id, ChatTurnStatus::queuing},
             {"resumed", ChatTurnStatus::in_progress},
             {"earlier0", ChatTurnStatus::canceled},
             {"earlier1", ChatTurnStatus::canceled}}) {
        auto turn = run(service->get_by_turn_id(id));
        ASSERT_TRUE(turn && *turn) << id;
        EXPECT_EQ((*turn)->status, status) << id;
    }
}

}  // namespace

/*
 * Drives the "team_agent" route against a fake gateway and compares complete reply texts, so key
 * order, nulls and error wording are all held fixed. The fixture puts the fake into a handler
 * context before a test starts; a call then builds a request, routes it with that context and
 * returns the texts that were sent. A test chooses the fake's answer first, makes the call, and
 * may afterwards read the requests the fake recorded. Fixture and context share the fake, so an
 * answer changed between two calls takes effect in the second.
 */
#include "fixture.hpp"

#include "domain/adapter/team_agent_gateway.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::context_with;
using testing::route_texts;
using testing::run;

struct FakeAdapter final : adapter::TeamAgentGateway {
    std::vector<adapter::TeamAgentListRequest> asked;
    // Wins over page when both are set, since it is tested first.
    std::optional<http::HTTPRequestError> fail;
    std::optional<adapter::TeamAgentListResponse> page;  // the one item below when unset
    adapter::GatewayCallResult<adapter::TeamAgentListResponse> team_agent_list(chat::AgentContext,
                                                                              adapter::TeamAgentListRequest r) override {
        // Recorded before the answer is chosen, so a call that goes on to fail is counted as well.
        asked.push_back(r);
        if (fail) co_return std::unexpected(*fail);
        if (page) co_return *page;
        adapter::TeamAgentListResponse out;
        adapter::TeamAgentListItem item;
        item.agent_id = "a1";
        item.name = "Reviewer";
        item.version = 3;
        item.agent_state = 1;
        item.agent_env = 2;
        item.created_by = "u9";
        item.last_updated_at = 1700000000;
        item.avatar_url = "https://x/a.png";
        out.agents.push_back(item);
        out.count = 1;
        co_return out;
    }
    adapter::GatewayCallResult<adapter::TeamAgentDetailsResponse> team_agent_details(
        chat::AgentContext, adapter::TeamAgentDetailsRequest) override {
        // The route answers "details" as an unknown method, so an empty response is enough for
        // these tests.
        co_return adapter::TeamAgentDetailsResponse{};
    }
};

class TeamAgentHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { context = context_with<adapter::TeamAgentGateway>(adapter); }
    std::vector<std::string> call(std::string method, bj::value data) {
        return route_texts(make_request("team_agent", std::move(method), std::move(data)), context);
    }
    // Kept under its own type so that tests can reach asked, fail and page.
    std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
    std::shared_ptr<const HandlerContext> context;
};

// The message goes into the JSON text unescaped, so it must hold no double quotes or backslashes;
// the backticks in the parse errors need no escaping.
std::string team_agent_error(int code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}

TEST_F(TeamAgentHandlerTest, ListPagesAndErrors) {
    const std::string page =
        R"({"message":"success","code":0,"data":{"agents":[{"agent_id":"a1","name":"Reviewer","version":3,)"
        R"("agent_state":1,"agent_env":2,"agent_status":null,"created_by":"u9","last_updated_at":1700000000,)"
        R"("avatar":null,"avatar_url":"https://x/a.png","description":null}],"count":1}})";
    struct Case {
        std::string method;
        bj::value data;
        std::string reply;
    };
    // Data arrives either as JSON text or as a ready value, and the errors differ: text errors end
    // with a position, value errors do not. 2147483648 is one above the i32 maximum, and column 23
    // is its last digit: 13 characters up to the colon, then 10 digits.
    std::vector<Case> cases = {
        {"list", "{}", page},
        {"list", bj::object{{"page_index", nullptr}, {"page_size", 20}, {"other", "x"}}, page},
        {"list", "", team_agent_error(1010001, "Validate data failed, data is empty")},
        {"list", R"({"page_size":2147483648})",
         team_agent_error(1010001, "Validate data failed, invalid json: invalid value: integer `2147483648`, expected i32 at line 1 "
                        "column 23")},
        {"list", bj::object{{"page_index", 1.5}},
         team_agent_error(1010001, "Validate data failed, invalid json: invalid type: floating point `1.5`, expected i32")},
        {"details", nullptr, team_agent_error(1010003, "unknown team_agent method: details")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method + " " + json::to_text(c.data));
        // Comparing the whole vector also proves that exactly one reply was sent.
        EXPECT_EQ(call(c.method, c.data), std::vector<std::string>{c.reply});
    }
    // Two of the six cases reach the adapter; the bad data and the unknown method are refused
    // before it. This must be an ASSERT because the next lines index the vector.
    ASSERT_EQ(adapter->asked.size(), 2u);
    const auto& empty = adapter->asked[0];
    EXPECT_FALSE(empty.page_index || empty.page_size || empty.search_key_word || empty.sort_by || empty.sort_order);
    // An explicit null counts as not given, and the unknown key "other" in the same request is no
    // error.
    EXPECT_EQ(adapter->asked[1].page_index, std::nullopt);
    EXPECT_EQ(adapter->asked[1].page_size, 20);
}

TEST_F(TeamAgentHandlerTest, EveryItemKeyIsWrittenAndTheBackEndStatusIsLeftOut) {
    adapter::TeamAgentListResponse page;
    adapter::TeamAgentListItem full;
    full.agent_id = "a2";
    full.name = "Writer";
    full.version = -1;
    full.agent_state = 2;
    full.agent_env = 1;
    full.agent_status = 0;
    full.created_by = "u1";
    // Too large for 32 bits, so it shows that the timestamp is written at full width.
    full.last_updated_at = 4102444800123;
    full.avatar = "vessa://img/a2";
    // Set but empty: it is written as "", while the unset one in the second item becomes null.
    full.avatar_url = "";
    full.description = "writes \"docs\"";
    page.agents = {full, adapter::TeamAgentListItem{}};
    // Differs from the two items on purpose: the count is passed on, not worked out from the list.
    page.count = 7;
    // Neither this code nor the message below shows in the reply, which still says "success" with
    // code 0.
    page.code = 5;
    page.message = "back-end note";
    adapter->page = page;
    EXPECT_EQ(call("list", bj::object{}),
              std::vector<std::string>{
                  R"({"message":"success","code":0,"data":{"agents":[)"
                  R"({"agent_id":"a2","name":"Writer","version":-1,"agent_state":2,"agent_env":1,"agent_status":0,)"
                  R"("created_by":"u1","last_updated_at":4102444800123,"avatar":"vessa://img/a2","avatar_url":"",)"
                  R"("description":"writes \"docs\""},)"
                  R"({"agent_id":"","name":"","version":0,"agent_state":0,"agent_env":0,"agent_status":null,)"
                  R"("created_by":"","last_updated_at":0,"avatar":null,"avatar_url":null,"description":null}],)"
                  R"("count":7}})"});

    page.agents.clear();
    page.count = 0;
    // The adapter holds its own copy of the page, so the changed one has to be assigned again.
    adapter->page = page;
    EXPECT_EQ(call("list", bj::object{}),
              std::vector<std::string>{R"({"message":"success","code":0,"data":{"agents":[],"count":0}})"});
}

TEST_F(TeamAgentHandlerTest, AdapterErrorKeepsItsCode) {
    http::HTTPRequestError fail;
    fail.code = 4031;
    fail.message = "team agents are not enabled";
    adapter->fail = fail;
    EXPECT_EQ(call("list", bj::object{}), std::vector<std::string>{team_agent_error(4031, "team agents are not enabled")});
}

}  // namespace
}  // namespace corvo::handler

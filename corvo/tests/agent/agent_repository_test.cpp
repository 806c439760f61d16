// The custom agent store on a migrated, encrypted agent database: stored ids of built-in agents,
// tool groups in rows, and the repository's writes and reads with their relations.

#include "domain/agent/agent_repository.hpp"
#include "domain/agent/custom_agent_error.hpp"
#include "handler/status.hpp"

#include "dal/suite_database.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace corvo::agent {
namespace {

TEST(AgentStoredIds, BuiltInIdsCarryTheUserAndOnlyThatExactFormReadsBack) {
    // A built-in id is shared by the users, so its stored form adds "_" and the user id to keep
    // their rows apart. An empty user still adds the underscore, and custom ids pass through
    // unchanged.
    EXPECT_EQ(to_user_specific_id("builder", "u1"), "builder_u1");
    EXPECT_EQ(to_user_specific_id("builder", ""), "builder_");
    EXPECT_EQ(to_user_specific_id("custom_abc", "u1"), "custom_abc");
    EXPECT_FALSE(is_builtin_agent_id("builder "));
    struct Case {
        const char* stored;
        const char* user;
        const char* original;
    };
    // Reading back removes "_" plus the user only if what remains is exactly a built-in id.
    // "builder_with_mcp_v3_u1" for u1 leaves "builder_with_mcp_v3" and is accepted, not cut down
    // to the shorter "builder". In any other case the stored text is returned as it is.
    const Case cases[] = {
        {"builder_u1", "u1", "builder"},
        {"builder_with_mcp_u1", "u1", "builder_with_mcp"},
        {"builder_v3_u1", "u1", "builder_v3"},
        {"builder_with_mcp_v3_u1", "u1", "builder_with_mcp_v3"},
        {"chat_v3_u1", "u1", "chat_v3"},
        {"chat_x", "u1", "chat_x"},          // a custom id that begins with a built-in id
        {"builder_u2", "u1", "builder_u2"},  // another user's row
        {"builder", "u1", "builder"},
        {"builder_", "", "builder"},
        {"custom_abc", "u1", "custom_abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_original_id(c.stored, c.user), c.original) << c.stored;
}

TEST(AgentToolGroups, NormalisedOnWriteAndReadLeniently) {
    using G = BuiltInToolGroup;
    EXPECT_EQ(normalize_tool_groups({G::file_system}), (std::vector<G>{G::readonly, G::edit}));
    // file_system stands for readonly and edit and is replaced at its own place. Here edit is
    // already in the list, so only readonly goes in, before terminal, and the readonly at the end
    // is dropped as a repeat.
    EXPECT_EQ(normalize_tool_groups({G::edit, G::file_system, G::terminal, G::readonly}),
              (std::vector<G>{G::edit, G::readonly, G::terminal}));
    // Without file_system the list is left alone, and even a repeated group stays.
    EXPECT_EQ(normalize_tool_groups({G::edit, G::edit}), (std::vector<G>{G::edit, G::edit}));
    EXPECT_EQ(write_tool_items({}), "[]");
    // Writing normalises as well, so file_system does not reach the stored text, and the readonly
    // that follows is not written twice.
    EXPECT_EQ(write_tool_items({{"file_system"}, {"readonly"}}), R"([{"value":"readonly"},{"value":"edit"}])");
    struct Case {
        const char* text;
        std::vector<std::string> groups;
    };
    // An item may be an object with "value" or an array that holds the group, and extra keys are
    // ignored. An unknown group or an item without "value" is left out on its own, while text that
    // is blank or not JSON gives an empty list instead of an error.
    const Case cases[] = {
        {R"([["readonly"], {"value":"edit","extra":1}])", {"readonly", "edit"}},
        {R"([{"value":"readonly"},{"value":"gpu"}])", {"readonly"}},
        {"not json", {}},
        {R"([{"name":"edit"}])", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& i : read_tool_items(c.text)) got.push_back(i.value);
        EXPECT_EQ(got, c.groups) << c.text;
    }
}

TEST(AgentRows, RowAndRecordConvertBothWays) {
    dal::model::Agent row;
    row.agent_id = "custom_1";
    row.user_id = "u1";
    // An unknown type is read as builder. Writing the record back then stores "builder", so the
    // original text does not survive a round trip.
    row.agent_type = "no such kind";
    // The row has two columns with nearly the same name. A blank builtin_tool_list makes the
    // reader turn to built_in_tool_list; on the way back the groups go to builtin_tool_list and
    // the other column gets "[]".
    row.builtin_tool_list = "  ";
    row.built_in_tool_list = R"([{"value":"edit"}])";
    row.enterprise_user_id = "admin";
    // Version 0 in a row means that there is none: the record holds nullopt, and nullopt is
    // written as 0 again. The agent is still marked as an enterprise one.
    row.enterprise_version = 0;
    Agent a = agent_from_row(row);
    EXPECT_EQ(a.type, agent_v3::AgentType::builder);
    ASSERT_EQ(a.built_in_tool_list.size(), 1u);
    EXPECT_EQ(a.built_in_tool_list[0].value, "edit");
    EXPECT_TRUE(a.is_enterprise);
    EXPECT_FALSE(a.enterprise_version);
    auto back = agent_to_row(a);
    EXPECT_EQ(back.built_in_tool_list, "[]");
    EXPECT_EQ(back.builtin_tool_list, R"([{"value":"edit"}])");
    EXPECT_EQ(back.enterprise_version, 0);
    EXPECT_EQ(back.agent_type, "builder");
}

TEST(AgentPages, OffsetOfAPageSaturates) {
    // Pages count from 1 and the offset is (page - 1) * size, so page 4 of size 3 starts at 9.
    // Page 0 is treated like page 1. For the largest page number the product does not fit in 64
    // bits, and the result stops at the maximum instead of wrapping to a small offset.
    EXPECT_EQ(page_offset(0, 10), 0u);
    EXPECT_EQ(page_offset(1, 10), 0u);
    EXPECT_EQ(page_offset(4, 3), 9u);
    EXPECT_EQ(page_offset(std::numeric_limits<std::uint64_t>::max(), 3), std::numeric_limits<std::uint64_t>::max());
}

// The static helpers reach db_, so the database belongs to the suite and not to one test. Each
// test therefore writes under user ids and server names of its own; a new test should do the same,
// or its counts may meet rows of another.
class AgentRepositoryTest : public dal_test::AgentDbSuite<AgentRepositoryTest> {
protected:
    void SetUp() override {
        // The base has to run first, because the repository is built on *db_.
        AgentDbSuite::SetUp();
        repo = std::make_shared<AgentRepositoryImpl>(*db_);
    }
    // Name and unique name are derived from the id, so two agents of one user do not clash unless
    // a test makes them. Both timestamps get the same value, which the tests of the listing order
    // rely on.
    static Agent custom(const std::string& user, const std::string& id, std::int64_t at = 100) {
        Agent a;
        a.agent_id = id;
        a.user_id = user;
        a.name = "name " + id;
        a.unique_name = "u_" + id;
        a.prompt = "prompt";
        a.description = "does " + id;
        a.type = agent_v3::AgentType::custom;
        a.built_in_tool_list = {{"edit"}};
        a.can_be_sub_agent = true;
        a.created_at = at;
        a.updated_at = at;
        return a;
    }
    static MCPServer server(const std::string& name, McpRelationType type = McpRelationType::Whitelist) {
        return {name, type, std::nullopt};
    }
    // "type:agent_id" of the server's relation rows, in row order.
    static std::vector<std::string> server_rows(const std::string& server_id) {
        auto rows = dal_test::run(db_->query_rows(
            {"SELECT type, agent_id FROM mcp_server_agent_relation WHERE mcp_server_id = ? ORDER BY id", {server_id}}));
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        EXPECT_TRUE(rows);
        std::vector<std::string> out;
        // The agent ids are shown as stored, so a built-in agent appears with its user, as in
        // "blacklist:builder_mr".
        for (const auto& r : *rows) out.push_back(*r.get_text("type") + ":" + *r.get_text("agent_id"));
        return out;
    }
    static std::int64_t count(const std::string& sql, std::vector<dal::SqlValue> params) {
        auto rows = dal_test::run(db_->query_rows({sql, std::move(params)}));
        EXPECT_TRUE(rows);
        // Takes the first column of the first row as an integer, so the query has to be a COUNT or
        // something of that form; std::get throws for a value of another type.
        return std::get<std::int64_t>(rows->front().values.front());
    }
    void create(const Agent& a) {
        auto done = dal_test::run(repo->create(a));
        // A failure leaves only this helper, and the calling test runs on with the agent missing.
        ASSERT_TRUE(done) << done.error().text();
    }
    std::shared_ptr<AgentRepositoryImpl> repo;
};

TEST_F(AgentRepositoryTest, CreatedAgentReadsBackWithServersAndMembersBuiltInOnesUnderTheirOwnIds) {
    Agent a = custom("cr1", "custom_cr1");
    a.mcp_list = {server("m1"), {"m2", McpRelationType::Blacklist, std::vector<std::string>{"t1", "t2"}}};
    a.members = {"builder_with_mcp", "builder_v3"};
    create(a);
    // The relation row holds the id with the user added, while the read below gives the plain id
    // back. Callers thus never see the stored form here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_member_relation WHERE member_agent_id = ?", {"builder_with_mcp_cr1"}), 1);

    auto got = dal_test::run(repo->get_agent_by_id("cr1", "custom_cr1"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->members, (std::vector<std::string>{"builder_with_mcp", "builder_v3"}));
    EXPECT_EQ(got->mcp_list, a.mcp_list);
    EXPECT_EQ(got->built_in_tool_list, a.built_in_tool_list);

    // The agent exists but belongs to cr1, so for another user the answer is the same as for an id
    // that does not exist.
    auto other = dal_test::run(repo->get_agent_by_id("cr2", "custom_cr1"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "AgentID not found with id custom_cr1 not found");
}

TEST_F(AgentRepositoryTest, CreateRefusesBuiltInIdsAndLeavesNoRowWhenARelationFails) {
    auto builtin = dal_test::run(repo->create(custom("cr3", "builder")));
    ASSERT_FALSE(builtin);
    EXPECT_EQ(builtin.error().text(), "System error: Cannot create builtin agent: builder");
    EXPECT_EQ(builtin.error().code, 5000);

    Agent a = custom("cr3", "custom_cr3");
    // The repeated name is not caught by a check before the write but by the database, as the
    // error kind shows. The agent and its relations therefore have to be written in one
    // transaction: the count of 0 proves that the agent row went away with the failed relation.
    a.mcp_list = {server("same"), server("same")};
    auto failed = dal_test::run(repo->create(a));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, common::ServiceError::Kind::database);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent WHERE user_id = ?", {"cr3"}), 0);

    auto deleted = dal_test::run(repo->delete_agent("cr3", "chat"));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), "System error: Cannot delete builtin agent: chat");
}

TEST_F(AgentRepositoryTest, DeleteRemovesTheRowAndBothSidesOfItsRelations) {
    Agent parent = custom("del", "custom_del_p");
    Agent child = custom("del", "custom_del_c");
    child.mcp_list = {server("dm")};
    create(child);
    // The child becomes a member of the parent here and a parent of chat three lines further down,
    // so its id stands in both columns of the relation table and the delete has to clear both.
    parent.members = {"custom_del_c"};
    create(parent);
    ASSERT_TRUE(dal_test::run(repo->add_relation("del", "custom_del_c", "chat")));
    ASSERT_TRUE(dal_test::run(repo->delete_agent("del", "custom_del_c")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_member_relation WHERE parent_agent_id = ? OR member_agent_id = ?",
                    {"custom_del_c", "custom_del_c"}),
              0);
    EXPECT_TRUE(server_rows("dm").empty());
    EXPECT_FALSE(*dal_test::run(repo->agent_exists("del", "custom_del_c")));
    // A built-in agent counts as existing although this test never created it, while the deleted
    // custom agent no longer does.
    EXPECT_TRUE(*dal_test::run(repo->agent_exists("del", "chat")));
    // The parent stays and only loses its member.
    auto p = dal_test::run(repo->get_agent_by_id("del", "custom_del_p"));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->members.empty());
}

TEST_F(AgentRepositoryTest, McpAgentRelationsFollowTheSelectionAndTakeEachListedAgentOnce) {
    create(custom("mr", "custom_mr"));
    struct Step {
        std::vector<std::string> selected;
        std::vector<std::string> all;
        std::vector<std::string> rows;
    };
    // Built-in and custom agents are stored the opposite way. A built-in agent has a row only when
    // it is listed but not selected (blacklist), and selecting it removes the row. A custom agent
    // has a row only when it is selected (whitelist), and deselecting it removes the row. In the
    // last step builder is not among the listed agents, so its row from the step before stays.
    const Step steps[] = {
        {{}, {"builder"}, {"blacklist:builder_mr"}},
        {{"builder"}, {"builder"}, {}},
        {{"custom_mr"}, {"custom_mr", "custom_mr", "builder"}, {"whitelist:custom_mr", "blacklist:builder_mr"}},
        {{}, {"custom_mr"}, {"blacklist:builder_mr"}},
    };
    // The steps run on the same server, and each starts from the rows the one before left behind,
    // so they cannot be reordered or run alone.
    for (const auto& s : steps) {
        auto done = dal_test::run(repo->update_mcp_agent_relations("mr", "srv_mr", s.selected, s.all));
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_EQ(server_rows("srv_mr"), s.rows);
    }
    // A selected id without an agent is refused, even when the list of agents to go through is
    // empty.
    auto missing = dal_test::run(repo->update_mcp_agent_relations("mr", "srv_mr", {"custom_nobody"}, {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Agent not found with id custom_nobody not found");
}

TEST_F(AgentRepositoryTest, AnotherUsersBuiltInRowIsNotThisUsersRow) {
    ASSERT_TRUE(dal_test::run(repo->update_mcp_agent_relations("ou2", "srv_ou", {}, {"builder"})));
    // Selecting builder removes the blacklist row of ou1, if there is one. The row of ou2 carries
    // a different stored id, "builder_ou2", and must survive.
    ASSERT_TRUE(dal_test::run(repo->update_mcp_agent_relations("ou1", "srv_ou", {"builder"}, {"builder"})));
    EXPECT_EQ(server_rows("srv_ou"), (std::vector<std::string>{"blacklist:builder_ou2"}));
}

TEST_F(AgentRepositoryTest, AgentMcpServersRefuseRepeatedNamesAndReplaceTheList) {
    create(custom("ms", "custom_ms"));
    // The error names each repeat after the first use: "a" comes three times, so it is listed
    // twice, and "b" not at all.
    auto dup = dal_test::run(
        repo->update_agent_mcp_servers("ms", "custom_ms", {server("a"), server("b"), server("a"), server("a")}));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(), "Invalid data for MCP servers: Duplicate MCP server name: a, a");
    EXPECT_EQ(CustomAgentError::infra(dup.error()).display(),
              "[agent] infrastructure error: Invalid data for MCP servers: Duplicate MCP server name: a, a");
    ASSERT_TRUE(dal_test::run(repo->update_agent_mcp_servers("ms", "custom_ms", {server("ms_a"), server("ms_b")})));
    // The second call replaces the list instead of adding to it: ms_a loses its row, and ms_b,
    // present in both lists, ends up with one row and not two.
    ASSERT_TRUE(dal_test::run(repo->update_agent_mcp_servers("ms", "custom_ms", {server("ms_b")})));
    EXPECT_TRUE(server_rows("ms_a").empty());
    EXPECT_EQ(server_rows("ms_b"), (std::vector<std::string>{"whitelist:custom_ms"}));
    // By this road a built-in agent does get a whitelist row, unlike in
    // update_mcp_agent_relations, where selecting it leaves no row.
    ASSERT_TRUE(dal_test::run(repo->update_agent_mcp_servers("ms", "chat", {server("ms_c")})));
    EXPECT_EQ(server_rows("ms_c"), (std::vector<std::string>{"whitelist:chat_ms"}));
    // The agent is looked up even if there is nothing to write, so an empty list for an unknown id
    // is still an error.
    auto none = dal_test::run(repo->update_agent_mcp_servers("ms", "custom_none", {}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, 4040);
}

TEST_F(AgentRepositoryTest, PagesAreNewestFirstAndAPagePastTheEndIsEmptyWithTheTotal) {
    // Created in the order 10, 30, 20, so neither the order of insertion nor its reverse gives the
    // expected 30, 20, 10.
    create(custom("pg", "custom_p10", 10));
    create(custom("pg", "custom_p30", 30));
    create(custom("pg", "custom_p20", 20));
    auto ids = [](const AgentPage& p) {
        std::vector<std::string> out;
        for (const auto& a : p.first) out.push_back(a.agent_id);
        return out;
    };
    // Without an offset the limit of 1 has no effect: the whole list of three comes back.
    auto all = dal_test::run(repo->list_page("pg", std::nullopt, 1));
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(ids(*all), (std::vector<std::string>{"custom_p30", "custom_p20", "custom_p10"}));
    EXPECT_EQ(all->second, 3u);
    // Offset 1 skips the newest agent and the limit takes one, which is the agent with time 20.
    auto one = dal_test::run(repo->list_page("pg", 1, 1));
    EXPECT_EQ(ids(*one), (std::vector<std::string>{"custom_p20"}));
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // The first offset equals the total, and the other two are the largest 64-bit value, since
    // page_offset stops there. Such a value does not fit into the signed integers SQLite uses, so
    // it must not turn into a negative offset that starts again at the first row.
    for (std::uint64_t offset : {std::uint64_t{3}, page_offset(huge, 3), huge}) {
        auto past = dal_test::run(repo->list_page("pg", offset, 3));
        ASSERT_TRUE(past) << past.error().text();
        EXPECT_TRUE(past->first.empty());
        EXPECT_EQ(past->second, 3u);
    }
    // The limit needs the same care: the largest value has to mean "the rest", which after an
    // offset of 2 is the one oldest agent.
    auto big_limit = dal_test::run(repo->list_page("pg", 2, huge));
    ASSERT_TRUE(big_limit) << big_limit.error().text();
    EXPECT_EQ(ids(*big_limit), (std::vector<std::string>{"custom_p10"}));
    auto nobody = dal_test::run(repo->list_page("pg_nobody", 0, 5));
    EXPECT_TRUE(nobody->first.empty());
    EXPECT_EQ(nobody->second, 0u);
}

// The whole list reads relations by the user, a page and the sub-agents by their own rows: each
// road gives every agent its own servers, existing members and tool groups, none of another user.
TEST_F(AgentRepositoryTest, ListingsCarryEachAgentsOwnRelations) {
    Agent b = custom("ls", "custom_ls_b", 20);
    b.mcp_list = {server("ls_m1")};
    b.built_in_tool_list = {{"terminal"}};
    create(b);
    Agent a = custom("ls", "custom_ls_a", 30);
    // The two agents share ls_m1, so a listing that matched relations by server alone would mix
    // them up. The order of the servers has to be kept as well.
    a.mcp_list = {{"ls_m2", McpRelationType::Blacklist, std::vector<std::string>{"t1"}}, server("ls_m1")};
    a.members = {"custom_ls_b", "custom_ls_gone", "chat"};  // no row for the second: not listed
    create(a);
    Agent c = custom("ls", "custom_ls_c", 10);
    // Differs from the others by not being allowed as a sub-agent, so it should be missing from
    // that listing only because of the flag.
    c.can_be_sub_agent = false;
    create(c);
    Agent other = custom("ls_other", "custom_ls_other", 40);
    other.mcp_list = {server("ls_m3")};
    // Another user names the same member, and the built-in chat of that user gets a server too.
    // Neither may show up in the listings of "ls".
    other.members = {"custom_ls_b"};
    create(other);
    ASSERT_TRUE(dal_test::run(repo->update_agent_mcp_servers("ls_other", "chat", {server("ls_m4")})));

    struct Want {
        std::vector<MCPServer> mcp;
        std::vector<std::string> members;
        std::vector<BuiltInToolItem> tools;
    };
    const std::map<std::string, Want> want = {
        {"custom_ls_a", {a.mcp_list, {"custom_ls_b", "chat"}, {{"edit"}}}},
        {"custom_ls_b", {b.mcp_list, {}, {{"terminal"}}}},
        {"custom_ls_c", {{}, {}, {{"edit"}}}},
    };
    auto check = [&](const std::vector<Agent>& listed, const std::vector<std::string>& ids, const char* road) {
        std::vector<std::string> got;
        for (const auto& x : listed) {
            got.push_back(x.agent_id);
            // at() throws for an id that is not in the map, so an agent that should not be listed
            // ends the test here.
            const auto& w = want.at(x.agent_id);
            EXPECT_EQ(x.mcp_list, w.mcp) << road << " " << x.agent_id;
            EXPECT_EQ(x.members, w.members) << road << " " << x.agent_id;
            EXPECT_EQ(x.built_in_tool_list, w.tools) << road << " " << x.agent_id;
        }
        // The order is compared too: by time the agents are a (30), b (20), c (10).
        EXPECT_EQ(got, ids) << road;
    };
    auto all = dal_test::run(repo->list_page("ls", std::nullopt, std::nullopt));
    ASSERT_TRUE(all) << all.error().text();
    check(all->first, {"custom_ls_a", "custom_ls_b", "custom_ls_c"}, "all");
    // The limit of 2 cuts off c, the oldest. The sub-agent listing below gives the same two agents
    // for another reason, the flag of c.
    auto page = dal_test::run(repo->list_page("ls", 0, 2));
    ASSERT_TRUE(page) << page.error().text();
    check(page->first, {"custom_ls_a", "custom_ls_b"}, "page");
    auto subs = dal_test::run(repo->get_all_sub_agents("ls"));
    ASSERT_TRUE(subs) << subs.error().text();
    check(*subs, {"custom_ls_a", "custom_ls_b"}, "sub-agents");
}

TEST_F(AgentRepositoryTest, UpdateRewritesTheRowKeepsItsIdentityAndReconcilesRelations) {
    Agent a = custom("up", "custom_up", 50);
    a.mcp_list = {server("up1"), server("up2")};
    a.members = {"chat"};
    create(a);
    create(custom("up", "custom_up_m"));
    Agent next = a;
    next.name = "renamed";
    // Type and creation time are changed only to show that update leaves them as stored: the
    // checks below still find custom and 50.
    next.type = agent_v3::AgentType::chat;
    next.created_at = 999;
    // One list covers the three cases of the reconciliation: up1 is dropped, up2 stays but changes
    // its type and tools, and up3 is new.
    next.mcp_list = {{"up2", McpRelationType::Blacklist, std::vector<std::string>{"t"}}, server("up3")};
    next.members = {"custom_up_gone", "custom_up_m", "chat"};  // a member without a row is not listed
    auto done = dal_test::run(repo->update(next));
    ASSERT_TRUE(done) << done.error().text();
    auto got = dal_test::run(repo->get_agent_by_id("up", "custom_up"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "renamed");
    EXPECT_EQ(got->type, agent_v3::AgentType::custom);
    EXPECT_EQ(got->created_at, 50);
    EXPECT_EQ(got->mcp_list, next.mcp_list);
    EXPECT_EQ(got->members, (std::vector<std::string>{"custom_up_m"}));

    Agent ghost = custom("up", "custom_ghost");
    // Updating does not create: an agent without a row is an error.
    auto missing = dal_test::run(repo->update(ghost));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "AgentID not found with id custom_ghost not found");

    // The built-in agent can be read without having been created, and the record obtained this way
    // can be changed and written back.
    Agent builtin = *dal_test::run(repo->get_agent_by_id("up", "builder"));
    builtin.mcp_list = {server("up_b")};
    builtin.members = {"custom_up_m"};
    ASSERT_TRUE(dal_test::run(repo->update(builtin)));
    // The id given twice yields one agent, so the size is 2. The builder is at index 0 although
    // custom_up was asked for first, so callers must not match the results to their ids by
    // position.
    auto listed = dal_test::run(repo->list("up", {"custom_up", "builder", "builder"}));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].user_id, "up");
    EXPECT_EQ((*listed)[0].mcp_list, builtin.mcp_list);
    EXPECT_EQ((*listed)[0].members, (std::vector<std::string>{"custom_up_m"}));
}

TEST_F(AgentRepositoryTest, NamesRelationsSubAgentsAndEnterpriseMarks) {
    create(custom("nm", "custom_nm1", 10));
    Agent hidden = custom("nm", "custom_nm2", 20);
    hidden.can_be_sub_agent = false;
    create(hidden);
    EXPECT_TRUE(*dal_test::run(repo->unique_name_exists("nm", "u_custom_nm1", std::nullopt)));
    // The last argument leaves one agent out of the search, so an agent that is being edited does
    // not clash with its own unique name. The next line shows that names are only compared within
    // one user.
    EXPECT_FALSE(*dal_test::run(repo->unique_name_exists("nm", "u_custom_nm1", std::string("custom_nm1"))));
    EXPECT_FALSE(*dal_test::run(repo->unique_name_exists("nm2", "u_custom_nm1", std::nullopt)));
    EXPECT_FALSE(*dal_test::run(repo->unique_name_exists("nm", "", std::nullopt)));
    // No user is passed here: the unique name alone leads to the agent id.
    EXPECT_EQ(*dal_test::run(repo->get_by_unique_name("u_custom_nm2")), "custom_nm2");
    auto none = dal_test::run(repo->get_by_unique_name("nope"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "agent not found: unique_name=nope with id nope not found");

    auto id = dal_test::run(repo->add_relation("nm", "builder", "custom_nm1"));
    ASSERT_TRUE(id);
    // The same pair cannot be added twice; the second attempt fails instead of returning the
    // existing row.
    EXPECT_FALSE(dal_test::run(repo->add_relation("nm", "builder", "custom_nm1")));
    auto rel = dal_test::run(repo->get_relation("nm", "builder", "custom_nm1"));
    ASSERT_TRUE(rel && *rel);
    EXPECT_EQ((*rel)->parent_agent_id, "builder_nm");
    EXPECT_EQ((*rel)->id, *id);
    ASSERT_TRUE(dal_test::run(repo->remove_member_relations("nm", "custom_nm1")));
    // The call itself succeeds and the optional inside is empty, so a missing relation is not an
    // error. Removing it once more below succeeds too.
    EXPECT_FALSE(*dal_test::run(repo->get_relation("nm", "builder", "custom_nm1")));
    EXPECT_TRUE(dal_test::run(repo->remove_relation("nm", "builder", "custom_nm1")));

    auto subs = dal_test::run(repo->get_all_sub_agents("nm"));
    ASSERT_TRUE(subs);
    ASSERT_EQ(subs->size(), 1u);
    EXPECT_EQ((*subs)[0].agent_id, "custom_nm1");

    // For an agent without a row the answer is a plain false inside a successful result, so the
    // caller has to look at the value and not just at the success.
    EXPECT_FALSE(*dal_test::run(repo->mark_enterprise_published("nm", "custom_absent", {"e1", "nm", 2, 77})));
    EXPECT_TRUE(*dal_test::run(repo->mark_enterprise_published("nm", "custom_nm1", {"e1", "nm", 2, 77})));
    auto marks = dal_test::run(repo->get_enterprise_marks("nm", "custom_nm1"));
    ASSERT_TRUE(marks && *marks);
    EXPECT_EQ((*marks)->enterprise_agent_id, "e1");
    auto published = *dal_test::run(repo->get_agent_by_id("nm", "custom_nm1"));
    EXPECT_TRUE(published.is_enterprise);
    EXPECT_EQ(published.enterprise_version, 2);
    // The last value of the mark replaces the update time, which was 10 after the creation.
    EXPECT_EQ(published.updated_at, 77);
    EXPECT_FALSE(*dal_test::run(repo->get_enterprise_marks("nm", "custom_absent")));
}

TEST_F(AgentRepositoryTest, TheParentLinkIsWrittenWithTheAgentOrNotAtAll) {
    create(custom("pl", "custom_pl_parent"));
    const ParentLink link{ParentLink::Change::add, "custom_pl_parent"};
    // Counts by the stored member id. That works here without conversion because custom ids are
    // stored unchanged.
    auto links_to = [](const std::string& member) {
        return count("SELECT COUNT(*) FROM agent_member_relation WHERE member_agent_id = ?", {member});
    };
    Agent clash = custom("pl", "custom_pl_clash");
    clash.name = "name custom_pl_parent";  // the user's names are unique
    ASSERT_FALSE(dal_test::run(repo->create(clash, link)));
    // The link is part of the same write as the agent, so the name clash must leave no relation
    // behind that points to a missing agent.
    EXPECT_EQ(links_to("custom_pl_clash"), 0);

    Agent child = custom("pl", "custom_pl_child");
    ASSERT_TRUE(dal_test::run(repo->create(child, link)));
    EXPECT_EQ(dal_test::run(repo->get_agent_by_id("pl", "custom_pl_parent"))->members,
              (std::vector<std::string>{"custom_pl_child"}));

    Agent other = custom("pl", "custom_pl_other");
    create(other);
    // The agent exists this time, so it is the update that fails on the name. Its link to the
    // parent must not be added in that case either.
    other.name = "name custom_pl_parent";
    ASSERT_FALSE(dal_test::run(repo->update(other, link)));
    EXPECT_EQ(links_to("custom_pl_other"), 0);
    other.name = "renamed other";
    ASSERT_TRUE(dal_test::run(repo->update(other, link)));
    ASSERT_TRUE(dal_test::run(repo->update(other, link)));  // an existing link is kept, not added twice
    EXPECT_EQ(links_to("custom_pl_other"), 1);
    EXPECT_EQ(dal_test::run(repo->get_agent_by_id("pl", "custom_pl_other"))->name, "renamed other");

    // The parent id stays empty: remove_all goes by the child, so its link disappears without the
    // parent being named.
    ASSERT_TRUE(dal_test::run(repo->update(child, {ParentLink::Change::remove_all, {}})));
    EXPECT_EQ(links_to("custom_pl_child"), 0);
}

TEST(CustomAgentErrors, DisplayTexts) {
    EXPECT_EQ(CustomAgentError::remote(-1, "busy").display(), "[agent] remote error: code=-1, message=busy");
    EXPECT_EQ(CustomAgentError::member_agent_not_found("").display(), "[agent] member agent not found: ");
    // Two factories give the same text, so they are compared with each other here; the wording
    // itself is checked in the table below.
    EXPECT_EQ(CustomAgentError::generation_stream_err("empty").display(),
              CustomAgentError::generation_result_invalid("empty").display());
    EXPECT_EQ(CustomAgentError::system("x").display(), "[agent] system error: x");
    EXPECT_EQ(CustomAgentError::name_duplicate("n").display(), "[agent] name duplicate error: n");
    EXPECT_EQ(CustomAgentError::unique_name_duplicate("n").display(), "[agent] unique_name duplicate error: n");
}

TEST(CustomAgentErrors, StatusCodesAndTexts) {
    struct Case {
        CustomAgentError error;
        std::int32_t code;
        std::string message;
    };
    // The two duplicate errors have a code of their own and a text that differs from display():
    // name_duplicate reads "name duplicate error" there and "custom agent name duplicated" here. A
    // remote error passes its own code and message on without the "[agent]" prefix. The remaining
    // cases share the code 9000000.
    const Case cases[] = {
        {CustomAgentError::name_duplicate("n"), 9000001, "[agent] custom agent name duplicated: n"},
        {CustomAgentError::unique_name_duplicate("u"), 9000002, "[agent] custom agent unique_name duplicated: u"},
        {CustomAgentError::invalid_unique_name_format("v"), 9000000, "[agent] invalid unique_name format: v"},
        {CustomAgentError::member_agent_not_found("m"), 9000000, "[agent] member agent not found: m"},
        {CustomAgentError::remote(403, "forbidden"), 403, "forbidden"},
        {CustomAgentError::system("x"), 9000000, "[agent] system error: x"},
        {CustomAgentError::infra(common::system_error("Cannot create builtin agent: chat")), 9000000,
         "[agent] infrastructure error: System error: Cannot create builtin agent: chat"},
        {CustomAgentError::generation_result_invalid("empty"), 9000000,
         "[agent] [custom-agent-generation] result invalid, error: empty"},
    };
    for (const auto& c : cases) {
        auto status = handler::agent_error_to_status(c.error);
        EXPECT_EQ(status.code, c.code) << c.message;
        EXPECT_EQ(status.message, c.message);
    }
}

}  // namespace
}  // namespace corvo::agent

// The custom agent service over the store on an encrypted agent database: validation of create and
// update, their parent links, the enterprise rules, paging over built-in and stored agents, and
// publishing to and removing from the team catalogue of a mock back end.

#include "domain/agent/agent_service.hpp"
#include "domain/agent/builtin_agents.hpp"
#include "handler/agent/agent_handler.hpp"
#include "handler/status.hpp"

#include "dal/suite_database.hpp"
#include "http/agent_server_client.hpp"
#include "http/mock_backend.hpp"
#include "support/model_service_fakes.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace corvo::agent {
namespace {

// Drives the agent service end to end: a request goes through validation and the repository into a
// real database, while catalogue calls end at a mock HTTP back end whose answers the test sets
// beforehand. Failures are mostly compared as the status a client would see, and link rows are
// counted directly in SQL because the service's replies do not show them all. The database tests
// each keep to a user id of their own, so their counts and lists do not mix. The generation and
// tenant tests at the end use neither fixture nor database; a scripted model stands in for the
// real one.
class AgentServiceTest : public dal_test::AgentDbSuite<AgentServiceTest> {
protected:
    // The base set-up runs first because the repository is built on the dereferenced db_. The null
    // second argument is the model service, which only the generation tests supply.
    void SetUp() override {
        AgentDbSuite::SetUp();
        repo = std::make_shared<AgentRepositoryImpl>(*db_);
        service = std::make_shared<AgentServiceImpl>(repo, nullptr, nullptr,
                                                     adapter::GatewayCalls(http_test::gateway_clients(backend.url())));
    }
    // Gives the smallest request these tests store successfully. Unique name, members, parent and
    // enterprise fields stay unset, so a test changes just the field it is about.
    static CreateOrUpdateAgentArgs args(const std::string& user, const std::string& name) {
        CreateOrUpdateAgentArgs a;
        a.user_id = user;
        a.name = name;
        a.prompt = "prompt of " + name;
        a.built_in_tool_list = {{"edit"}};
        return a;
    }
    static chat::AgentContext context(const std::string& user) {
        chat::AgentContext c;
        c.user_info.user_id = user;
        return c;
    }
    // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function that
    // returns a value. After a failed create the test therefore goes on with a default Agent.
    Agent created(CreateOrUpdateAgentArgs a) {
        auto done = dal_test::run(service->create(std::move(a)));
        EXPECT_TRUE(done) << (done ? "" : done.error().display());
        return done ? *done : Agent{};
    }
    // Joins the handler's code and message, as in "9000001 [agent] custom agent name duplicated:
    // First", so one comparison pins both the error kind and its mapping for clients.
    static std::string status_of(const CustomAgentError& e) {
        auto s = handler::agent_error_to_status(e);
        return std::to_string(s.code) + " " + s.message;
    }
    // The query must yield an integer in the first column of its first row. COUNT(*) fits, since
    // it returns one row holding 0 even when nothing matches.
    static std::int64_t count(const std::string& sql, std::vector<dal::SqlValue> params) {
        auto rows = dal_test::run(db_->query_rows({sql, std::move(params)}));
        EXPECT_TRUE(rows);
        return std::get<std::int64_t>(rows->front().values.front());
    }
    // Counts links under whichever parent, so 0 means fully unlinked and 1 means linked exactly
    // once.
    static std::int64_t links_to(const std::string& member) {
        return count("SELECT COUNT(*) FROM agent_member_relation WHERE member_agent_id = ?", {member});
    }

    // Declared before the service, so it is destroyed after it and the URL the service holds stays
    // served for as long as the service lives.
    http_test::MockBackend backend;
    std::shared_ptr<AgentRepositoryImpl> repo;
    std::shared_ptr<AgentServiceImpl> service;
};

TEST_F(AgentServiceTest, CreateValidatesThenStoresTheAgentWithItsParentLink) {
    Agent first = created(args("s1", "First"));
    // regex_match must cover the whole id: the prefix and then exactly 24 lowercase hex digits,
    // nothing after them.
    EXPECT_TRUE(std::regex_match(first.agent_id, std::regex("custom_[0-9a-f]{24}"))) << first.agent_id;
    EXPECT_EQ(first.created_at, first.updated_at);
    // A unique name that was not given comes back as an empty string, and a second agent without
    // one is still accepted below.
    EXPECT_EQ(first.unique_name, "");

    auto named = args("s1", "Named");
    named.unique_name = "helper";
    // Takes the unique name "helper" for the duplicate case and later serves as an existing parent
    // that has no links.
    Agent helper = created(named);

    struct Case {
        const char* what;
        CreateOrUpdateAgentArgs args;
        std::string status;
    };
    auto same_name = args("s1", "First");
    auto same_unique = args("s1", "Other");
    // The display name "Other" is free, so only the unique name can cause the refusal.
    same_unique.unique_name = "helper";
    auto missing_members = args("s1", "Members");
    // The built-in "builder" passes as a member. Of the two missing ids the error names the first
    // in list order, custom_gone1.
    missing_members.members = std::vector<std::string>{"builder", "custom_gone1", "custom_gone2"};
    auto missing_parent = args("s1", "Orphan");
    missing_parent.can_be_sub_agent = true;
    missing_parent.parent_agent_id = "custom_nobody";
    auto builtin_id = args("s1", "Builder again");
    builtin_id.agent_id = "builder";
    const Case cases[] = {
        {"same name", same_name, "9000001 [agent] custom agent name duplicated: First"},
        {"same unique name", same_unique, "9000002 [agent] custom agent unique_name duplicated: helper"},
        {"missing member", missing_members, "9000000 [agent] member agent not found: custom_gone1"},
        {"missing parent", missing_parent, "9000000 [agent] member agent not found: custom_nobody"},
        {"built-in id", builtin_id, "9000000 [agent] infrastructure error: System error: Cannot create builtin agent: builder"},
    };
    for (const auto& c : cases) {
        auto done = dal_test::run(service->create(c.args));
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(status_of(done.error()), c.status) << c.what;
    }
    // The two rows are "First" and "Named"; none of the five refused requests left one behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent WHERE user_id = ?", {std::string("s1")}), 2);

    // A sub-agent is linked under its parent; without can_be_sub_agent the parent is not looked at.
    auto sub = args("s1", "Sub");
    sub.can_be_sub_agent = true;
    sub.parent_agent_id = "builder";
    Agent linked = created(sub);
    // A built-in parent is stored in the link table with the user id appended, "builder" becoming
    // "builder_s1", so links under the same built-in agent stay separate for each user.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_member_relation WHERE parent_agent_id = ? AND member_agent_id = ?",
                    {std::string("builder_s1"), linked.agent_id}),
              1);
    auto not_sub = args("s1", "Not a sub");
    // The same id was refused as a parent above. Here it passes because can_be_sub_agent is unset,
    // and no link is written.
    not_sub.parent_agent_id = "custom_nobody";
    EXPECT_EQ(links_to(created(not_sub).agent_id), 0);

    // A failed insert leaves no link to a missing agent: the name is taken by then.
    auto taken = args("s1", "Sub");
    taken.can_be_sub_agent = true;
    // This parent exists, so the parent check passes and the refusal comes from the name "Sub". It
    // had no links before, so a link surviving the failed insert would show as a count of 1.
    taken.parent_agent_id = helper.agent_id;
    auto refused = dal_test::run(service->create(taken));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CustomAgentError::Kind::name_duplicate);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_member_relation WHERE parent_agent_id = ?", {helper.agent_id}), 0);
}

TEST_F(AgentServiceTest, UpdateKeepsTheEnterpriseRuleAndTheParentLinkInStepWithTheAgent) {
    auto published = args("s2", "Published");
    published.unique_name = "pub";
    published.avatar_id = "avatar";
    // The enterprise admin differs from the owner s2, which is what lets the next steps show that
    // owning the agent is not enough to change it.
    published.enterprise_user_id = "admin";
    published.auto_install_enterprise = true;
    Agent stored = created(published);
    EXPECT_TRUE(stored.is_enterprise);

    // Built afresh from args, so it carries no enterprise fields, unique name or avatar. The
    // stored enterprise data, not the request, must trigger the refusal.
    auto edit = args("s2", "Edited");
    edit.agent_id = stored.agent_id;
    auto refused = dal_test::run(service->update(edit));
    ASSERT_FALSE(refused);
    EXPECT_EQ(status_of(refused.error()),
              "9000000 [agent] system error: Only the enterprise admin who created this agent can update it");
    auto denied = dal_test::run(service->delete_agent(context("s2"), stored.agent_id));
    ASSERT_FALSE(denied);
    EXPECT_EQ(status_of(denied.error()),
              "9000000 [agent] system error: Only the enterprise admin who created this agent can delete it");

    // A re-install is accepted; the unique name stays, the avatar goes, a new parent is linked.
    edit.auto_install_enterprise = true;
    edit.enterprise_agent_id = "team-1";
    edit.enterprise_user_id = "admin";
    edit.can_be_sub_agent = true;
    edit.parent_agent_id = "chat";
    auto updated = dal_test::run(service->update(edit));
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(updated->name, "Edited");
    // The request left out both unique name and avatar, yet they are treated differently: a
    // missing unique name keeps the stored one, a missing avatar clears it.
    EXPECT_EQ(updated->unique_name, "pub");
    EXPECT_FALSE(updated->avatar_id);
    EXPECT_EQ(updated->enterprise_agent_id, std::optional<std::string>("team-1"));
    EXPECT_EQ(links_to(stored.agent_id), 1);
    // Repeating the same update must not add a second link row for the same parent.
    ASSERT_TRUE(dal_test::run(service->update(edit)));
    EXPECT_EQ(links_to(stored.agent_id), 1);
    // Reads the agent back, so the new name is shown to be stored and not merely echoed in the
    // update's reply.
    auto reread = dal_test::run(service->get_agent_by_id(context("s2"), stored.agent_id));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->name, "Edited");

    // No longer a sub-agent: every parent link goes with the same write.
    edit.can_be_sub_agent = false;
    ASSERT_TRUE(dal_test::run(service->update(edit)));
    EXPECT_EQ(links_to(stored.agent_id), 0);

    // A write that fails leaves the parent links as they were.
    Agent other = created(args("s2", "Other"));
    // The new parent exists but the name belongs to another agent of this user, so the write fails
    // on the name. The count was 0 beforehand, so a link written ahead of the failure and not
    // rolled back would show as 1.
    edit.name = "Other";
    edit.can_be_sub_agent = true;
    edit.parent_agent_id = other.agent_id;
    auto clash = dal_test::run(service->update(edit));
    ASSERT_FALSE(clash);
    EXPECT_EQ(links_to(stored.agent_id), 0);

    // An update without an id is answered as an agent not found, with nothing after the colon.
    auto no_id = args("s2", "No id");
    auto missing = dal_test::run(service->update(no_id));
    ASSERT_FALSE(missing);
    EXPECT_EQ(status_of(missing.error()), "9000000 [agent] member agent not found: ");
}

TEST_F(AgentServiceTest, PagesRunOverBuiltInAgentsThenStoredOnesNewestFirst) {
    const std::string user = "s3";
    const auto builtin = builtin_agents_for_user(user);
    const std::size_t b = builtin.size();
    // The page cases below are worked out for 14 built-in agents and index up to builtin[13], so
    // another count has to stop the test here.
    ASSERT_EQ(b, 14u);
    // Agents created in quick succession could share an update time, which would leave their order
    // open. The times are set to 1000 to 1004, so "agent 4" is the newest and "agent 0" the
    // oldest.
    for (int i = 0; i < 5; ++i) {
        Agent a = created(args(user, "agent " + std::to_string(i)));
        // Distinct update times, the last one newest.
        ASSERT_TRUE(dal_test::run(db_->execute_statement(
            {"UPDATE agent SET updated_at = ? WHERE agent_id = ?", {std::int64_t{1000 + i}, a.agent_id}})));
    }
    // Collects names, not ids: the stored agents' ids are generated, while their names are known
    // in advance.
    auto ids_of = [](const AgentList& l) {
        std::vector<std::string> out;
        for (const auto& a : l.agents) out.push_back(a.name);
        return out;
    };
    // Without page and limit the whole list comes back, 14 built-in and 5 stored agents.
    auto all = dal_test::run(service->list(context(user), std::nullopt, std::nullopt));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->total, b + 5);
    ASSERT_EQ(all->agents.size(), b + 5);
    EXPECT_EQ(all->agents.front().agent_id, builtin.front().agent_id);
    EXPECT_EQ(all->agents[b].name, "agent 4");

    struct Case {
        std::uint64_t page;
        std::uint64_t limit;
        std::vector<std::string> names;
    };
    // Pages count from 1 over one list of 19. Page 5 of 3 skips (5 - 1) * 3 = 12 and so straddles
    // the border: built-in 12 and 13, then the newest stored agent. Page 7 skips 18 and holds one,
    // page 8 skips 21 and is empty. Page 0 acts as page 1, and limit 0 gives nothing. For the
    // largest page number the skip does not fit in 64 bits, and the result must still be an empty
    // page.
    const Case cases[] = {
        {5, 3, {builtin[12].name, builtin[13].name, "agent 4"}},
        {6, 3, {"agent 3", "agent 2", "agent 1"}},
        {7, 3, {"agent 0"}},
        {8, 3, {}},
        {0, 3, {builtin[0].name, builtin[1].name, builtin[2].name}},
        {2, 0, {}},
        {std::numeric_limits<std::uint64_t>::max(), 2, {}},
    };
    for (const auto& c : cases) {
        auto page = dal_test::run(service->list(context(user), c.page, c.limit));
        ASSERT_TRUE(page) << c.page;
        EXPECT_EQ(ids_of(*page), c.names) << c.page << " x " << c.limit;
        // The total stays 19 even for pages that are empty or past the end.
        EXPECT_EQ(page->total, b + 5) << c.page;
    }
}

TEST_F(AgentServiceTest, RelationsCheckBothEndsAndLookupsFindStoredAgents) {
    const std::string user = "s4";
    auto named = args(user, "Member");
    named.unique_name = "member_one";
    Agent member = created(named);

    // With both ends missing the parent is the one reported. The next call has a valid parent,
    // which brings the member check to light.
    auto neither = dal_test::run(service->add_relation(context(user), "custom_p", "custom_m"));
    ASSERT_FALSE(neither);
    EXPECT_EQ(status_of(neither.error()), "9000000 [agent] member agent not found: custom_p");
    auto no_member = dal_test::run(service->add_relation(context(user), "builder", "custom_m"));
    ASSERT_FALSE(no_member);
    EXPECT_EQ(status_of(no_member.error()), "9000000 [agent] member agent not found: custom_m");
    ASSERT_TRUE(dal_test::run(service->add_relation(context(user), "builder", member.agent_id)));
    auto builder = dal_test::run(service->get_agent_by_id(context(user), "builder"));
    ASSERT_TRUE(builder);
    // A link stored under a built-in parent appears in that agent's members when it is read back
    // for the same user.
    EXPECT_EQ(builder->members, std::vector<std::string>{member.agent_id});
    ASSERT_TRUE(dal_test::run(service->remove_relation(context(user), "builder", member.agent_id)));
    // Removing a link that is already gone succeeds too, so callers may repeat the call.
    ASSERT_TRUE(dal_test::run(service->remove_relation(context(user), "builder", member.agent_id)));

    auto found = dal_test::run(service->get_by_unique_name("member_one"));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::optional<std::string>(member.agent_id));
    // An unknown unique name is not an error: the call succeeds and holds an empty optional, hence
    // the two separate checks.
    auto none = dal_test::run(service->get_by_unique_name("nobody_here"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Built-in agents are looked up by id, which may differ from the name they carry.
    auto dsl = dal_test::run(service->get_agent_by_id(context(user), "generate_revavedu"));
    ASSERT_TRUE(dsl);
    EXPECT_EQ(dsl->name, "generate_revavedu_dsl_internal");
    auto reader = dal_test::run(service->get_agent_by_id(context(user), "reader"));
    ASSERT_TRUE(reader);
    // A built-in agent is returned with the asking user filled in as its owner.
    EXPECT_EQ(reader->user_id, user);

    // The two entries named "a" are not neighbours, so comparing each entry only with the one
    // before it would miss the duplicate.
    auto dup = dal_test::run(service->update_agent_mcp_servers(
        context(user), member.agent_id,
        {{"a", McpRelationType::Whitelist, std::nullopt}, {"b", McpRelationType::Whitelist, std::nullopt},
         {"a", McpRelationType::Whitelist, std::nullopt}}));
    ASSERT_FALSE(dup);
    EXPECT_EQ(status_of(dup.error()),
              "9000000 [agent] infrastructure error: Invalid data for MCP servers: Duplicate MCP server name: a");
}

TEST_F(AgentServiceTest, PublishMarksTheLocalAgentAndDeleteAsksTheCatalogueFirst) {
    const std::string user = "s5";
    Agent local = created(args(user, "To publish"));

    EnterprisePublishReq req;
    req.local_agent_id = local.agent_id;
    req.name = "To publish";
    req.prompt = "p";
    // The answer must be set before the call that consumes it.
    backend.answer(200, R"({"agent_id":"team-9","version":3,"updated_at":4242,"code":0})");
    auto reply = dal_test::run(service->enterprise_publish(context(user), req));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->agent_id, std::optional<std::string>("team-9"));
    auto marked = dal_test::run(service->get_agent_by_id(context(user), local.agent_id));
    ASSERT_TRUE(marked);
    // Id, version and update time on the local agent come from the catalogue's reply. The
    // enterprise user is the caller, as the reply names none.
    EXPECT_EQ(marked->enterprise_agent_id, std::optional<std::string>("team-9"));
    EXPECT_EQ(marked->enterprise_user_id, std::optional<std::string>(user));
    EXPECT_EQ(marked->enterprise_version, std::optional<std::int32_t>(3));
    EXPECT_EQ(marked->updated_at, 4242);
    auto sent = boost::json::parse(backend.requests().back().body).as_object();
    // The local id only tells the service which row to mark; it is not sent to the catalogue.
    EXPECT_FALSE(sent.contains("local_agent_id"));
    EXPECT_EQ(sent.at("name"), "To publish");

    backend.answer(400, R"({"code":4001,"message":"bad agent"})");
    auto failed = dal_test::run(service->enterprise_publish(context(user), req));
    ASSERT_FALSE(failed);
    // rfind with start 0 can match only at the beginning, so this is a prefix check that leaves
    // the rest of the HTTP error text open.
    EXPECT_EQ(status_of(failed.error()).rfind("9000000 [agent] infrastructure error: System error: http request error: "
                                              "status_code 400",
                                              0),
              0u)
        << status_of(failed.error());

    // The catalogue refuses: its code and message, and the agent stays.
    backend.answer(403, R"({"code":4003,"message":"not yours"})");
    auto kept = dal_test::run(service->enterprise_delete(context(user), local.agent_id));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().kind, CustomAgentError::Kind::remote);
    // The status code is the HTTP status 403, not the 4003 in the body, whereas the message does
    // come from the body. A failed publish, by contrast, is reported as an infrastructure error.
    EXPECT_EQ(status_of(kept.error()), "403 not yours");
    EXPECT_TRUE(dal_test::run(service->get_agent_by_id(context(user), local.agent_id)));
    // Taken after the refused delete, so the final check counts only the calls that follow.
    const std::size_t asked = backend.requests().size();

    backend.answer(200, R"({"code":0})");
    ASSERT_TRUE(dal_test::run(service->enterprise_delete(context(user), local.agent_id)));
    EXPECT_FALSE(dal_test::run(service->get_agent_by_id(context(user), local.agent_id)));
    // The catalogue is asked by its own id, "team-9", not by the local agent id.
    EXPECT_EQ(boost::json::parse(backend.requests().back().body).at("agent_id"), "team-9");

    // Never published: no catalogue call, a plain delete.
    Agent plain = created(args(user, "Plain"));
    ASSERT_TRUE(dal_test::run(service->enterprise_delete(context(user), plain.agent_id)));
    // The one extra request is the accepted delete above; the unpublished agent added none.
    EXPECT_EQ(backend.requests().size(), asked + 1);
}

// A model that answers every call with the scripted events and keeps the messages it was sent.
class WritingModel final : public corvo::testing::UnusedModelService {
public:
    std::deque<adapter::LLMStreamItem> script;
    std::vector<model::LlmRawChatArgs> calls;
    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel,
                                                              model::LlmRawChatArgs args) override {
        // Records the arguments before handing out the stream, so the prompts can be checked apart
        // from what becomes of the answer.
        calls.push_back(std::move(args));
        co_return adapter::LLMEventStream(std::make_unique<corvo::testing::ScriptedStream>(script));
    }
};

adapter::LLMStreamItem said(std::string text) { return adapter::OutputEvent{std::move(text), std::nullopt, std::nullopt}; }

TEST(AgentGeneration, TheJsonOfTheAnswerComesFromItsFenceElseFromTheWholeAnswer) {
    struct Case {
        const char* answer;
        const char* json;
    };
    // A fence counts only if, apart from white space, a brace follows its marker; in the third
    // case prose stands between, so the whole answer is returned. In the fourth the match runs
    // from the first opening brace to the last closing fence, so two blocks come out as one text
    // that is not valid JSON. Extraction does not parse, which is left to a later step.
    const Case cases[] = {
        {"Here it is:\n```json\n{\"agentName\":\"A\"}\n```\nEnjoy.", R"({"agentName":"A"})"},
        {"\n\n  {\"agentName\":\"B\"}  \n", R"({"agentName":"B"})"},
        {"```json prose {\"a\":1}```", "```json prose {\"a\":1}```"},
        {"```json {\"a\":1}``` and ```json {\"b\":2}```", R"({"a":1}``` and ```json {"b":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(generated_agent_json(c.answer), c.json) << c.answer;
}

TEST(AgentGeneration, OneModelCallOverTheRenderedPromptsGivesTheRecordOrTheReason) {
    auto model = std::make_shared<WritingModel>();
    // Generation stores nothing, so the service works here without a repository.
    AgentServiceImpl service(nullptr, model);
    chat::AgentContext context;
    CreateOrPolishAgentViaLLMRequest request;
    request.user_input_description = "an agent that reviews SQL";
    request.sub_agent_unique_name = "sql_reviewer";  // not a sub-agent: not passed on

    // The JSON is split in the middle of the object, so the pieces must be joined before the fence
    // is looked for and the text parsed.
    model->script = {said("Sure.\n```json\n{\"agentName\":\"SQL\","), said("\"systemPrompt\":\"Review.\"}\n```"),
                     adapter::DoneEvent{"stop"}, said("never read")};
    auto written = dal_test::run(service.create_or_polish_agent_via_llm(context, request));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(written->agent_name, "SQL");
    EXPECT_EQ(written->system_prompt, "Review.");
    EXPECT_FALSE(written->identifier);
    // Stops the test if there was no call, because front() on an empty vector is undefined.
    ASSERT_EQ(model->calls.size(), 1u);
    const auto& call = model->calls.front();
    EXPECT_EQ(call.function, model::RawChatFunction::custom_agent_generation);
    EXPECT_EQ(call.usage, model::LLMCallFrom::custom_agent_generation);
    ASSERT_EQ(call.messages.size(), 2u);
    EXPECT_EQ(call.messages[0].role, "system");
    EXPECT_EQ(call.messages[1].role, "user");
    // A message is a list of parts, some possibly without text, so the text is gathered before
    // searching it.
    std::string user_text;
    for (const auto& part : call.messages[1].content)
        if (part.text) user_text += part.text->get();
    EXPECT_NE(user_text.find("an agent that reviews SQL"), std::string::npos) << user_text;
    EXPECT_EQ(user_text.find("sql_reviewer"), std::string::npos) << user_text;

    struct Case {
        const char* what;
        std::deque<adapter::LLMStreamItem> script;
        std::string display;
    };
    const std::string invalid = "[agent] [custom-agent-generation] result invalid, error: ";
    http::HTTPRequestError broken;
    broken.kind = http::HTTPRequestError::Kind::internal_network_error;
    broken.message = "reset";
    // The scripts that end without a done event show that the end of the stream also ends the
    // answer. An error event or a broken stream fails the whole generation even though some text
    // had already arrived. The last case shows that a prompt without an agent name is refused.
    const std::vector<Case> cases = {
        {"empty", {adapter::DoneEvent{"stop"}}, invalid + "response is empty"},
        {"error event", {said("{"), adapter::ErrorEvent{"quota", 1, std::nullopt, std::nullopt}, said("}")},
         invalid + "LLM error: quota"},
        {"broken stream", {said("{"), std::unexpected(broken)}, invalid + "stream error: "},
        {"spaces only", {said("   ")}, invalid},
        {"no name", {said(R"({"systemPrompt":"p"})")}, invalid},
    };
    for (const auto& c : cases) {
        model->script = c.script;
        auto failed = dal_test::run(service.create_or_polish_agent_via_llm(context, request));
        ASSERT_FALSE(failed) << c.what;
        // Only the beginning is compared, since the underlying stream or parse error may add its
        // own wording.
        EXPECT_EQ(failed.error().display().rfind(c.display, 0), 0u) << c.what << ": " << failed.error().display();
    }

    // An answer past its bound is refused while it streams.
    test_support::ScopedEnv bound("CORVO_AGENT_GENERATION_MAX_ANSWER_BYTES", "16");
    // The first piece alone is 17 bytes, one over the bound. Joined, the two pieces would be a
    // complete record, so the size is the only reason for refusal.
    model->script = {said(R"({"agentName":"A",)"), said(R"("systemPrompt":"long enough to pass the bound"})")};
    auto too_long = dal_test::run(service.create_or_polish_agent_via_llm(context, request));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().display(), invalid + "response exceeds the limit of 16 bytes");
}

TEST(AgentTenant, TheUsersTenantElseANonEmptyTextOfTheCommonParameters) {
    struct Case {
        std::optional<std::string> user_tenant;
        std::optional<boost::json::object> common;
        std::optional<std::string> tenant;
    };
    // The user's own tenant wins when both are set. An empty one counts as missing and falls
    // through to the common parameters, where an empty text or a value that is not a string, such
    // as 42, gives no tenant at all instead of an error or a converted number.
    const Case cases[] = {
        {"t-user", boost::json::object{{"tenant_id", "t-common"}}, "t-user"},
        {"", boost::json::object{{"tenant_id", "t-common"}}, "t-common"},
        {std::nullopt, boost::json::object{{"tenant_id", ""}}, std::nullopt},
        {std::nullopt, boost::json::object{{"tenant_id", 42}}, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        chat::AgentContext context;
        context.user_info.tenant_id = c.user_tenant;
        context.common_params = c.common;
        EXPECT_EQ(handler::resolve_tenant_id(context), c.tenant) << c.user_tenant.value_or("(none)");
    }
}

}  // namespace
}  // namespace corvo::agent

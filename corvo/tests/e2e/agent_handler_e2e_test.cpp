// The "agent" service through corvo-host on the encrypted database, with the team catalogue on a
// mock back end: custom agents created, refused, linked to sub-agents and MCP servers, listed by
// page, published and deleted, and read back after a restart. Rows are read with `corvo-host sql`.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <atomic>
#include <regex>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;
using http_test::Step;

std::vector<std::string> agent_sql_rows(const std::filesystem::path& data_dir, const std::string& statement) {
    test::ChildProcess child(
        test::SpawnOptions{.program = CORVO_HOST_PATH, .args = {"sql", "--data-dir", data_dir.string(), statement}});
    auto lines = child.read_remaining_lines(20s);
    EXPECT_EQ(child.wait_exit(20s), 0) << statement << ": " << child.stderr_text();
    return lines;
}

class AgentHandlerE2E : public testing::Test {
protected:
    std::unique_ptr<IpcHost> start() {
        return std::make_unique<IpcHost>(
            HostOptions{.boot_config = boot_record_with_gateway(backend.url()), .data_dir = data()});
    }
    std::filesystem::path data() const { return dir.path() / "data"; }
    // The reply of one "agent" request, parsed.
    json::object call(IpcHost& host, const std::string& method, json::value data) {
        const std::string text = reply_of(host, ++id, user_request("agent", method, std::move(data)));
        json::error_code ec;
        auto value = json::parse(text, ec);
        EXPECT_FALSE(ec) << text;
        return ec || !value.is_object() ? json::object{} : value.as_object();
    }
    static std::string failure(const json::object& reply) {
        return json::serialize(reply.at("code")) + " " + std::string(reply.at("message").as_string());
    }
    static json::object definition(const std::string& name) {
        return json::object{{"name", name},
                            {"prompt", "You help with " + name},
                            {"built_in_tool_list", json::array{json::object{{"value", "edit"}}}},
                            {"mcp_list", json::array{}},
                            {"can_be_sub_agent", false}};
    }
    // The agents' names of a get_agents page, and its total.
    std::pair<std::vector<std::string>, std::int64_t> page(IpcHost& host, json::object request) {
        auto reply = call(host, "get_agents", std::move(request));
        std::vector<std::string> names;
        const auto* data = reply.if_contains("data");
        if (!data || !data->is_object()) {
            ADD_FAILURE() << json::serialize(reply);
            return {};
        }
        for (const auto& a : data->at("agents").as_array()) names.emplace_back(a.at("name").as_string());
        return {names, data->at("total").as_int64()};
    }

    TempDir dir;
    http_test::MockBackend backend;
    int id = 0;
};

TEST_F(AgentHandlerE2E, CustomAgentsAreStoredLinkedListedPublishedAndReadBackAfterARestart) {
    std::string helper_id;
    std::string writer_id;
    std::vector<std::string> builtin_names;
    {
        auto host = start();
        // Fourteen built-in agents before anything is stored.
        auto [builtin, builtin_total] = page(*host, json::object{});
        EXPECT_EQ(builtin_total, 14);
        builtin_names = builtin;
        ASSERT_EQ(builtin_names.size(), 14u);

        auto helper = definition("Helper");
        helper["unique_name"] = "helper_one";
        auto created = call(*host, "create", helper);
        ASSERT_EQ(created.at("code"), 0) << json::serialize(created);
        helper_id = std::string(created.at("data").at("agent_id").as_string());
        EXPECT_TRUE(std::regex_match(helper_id, std::regex("custom_[0-9a-f]{24}"))) << helper_id;
        EXPECT_EQ(created.at("data").at("type"), "custom");
        EXPECT_EQ(created.at("data").at("description"), "");

        auto writer = call(*host, "create", definition("Writer"));
        ASSERT_EQ(writer.at("code"), 0) << json::serialize(writer);
        writer_id = std::string(writer.at("data").at("agent_id").as_string());
        // Writer is the newer of the two.
        agent_sql_rows(data(), "UPDATE agent SET updated_at = updated_at + 10 WHERE agent_id = '" + writer_id + "'");

        auto same_unique = definition("Other");
        same_unique["unique_name"] = "helper_one";
        auto missing_member = definition("Lonely");
        missing_member["members"] = json::array{"builder", "custom_missing"};
        struct Case {
            const char* method;
            json::object data;
            std::string failure;
        };
        const std::vector<Case> refused = {
            {"create", definition("Helper"), "9000001 [agent] custom agent name duplicated: Helper"},
            {"create", same_unique, "9000002 [agent] custom agent unique_name duplicated: helper_one"},
            {"create", missing_member, "9000000 [agent] member agent not found: custom_missing"},
            {"update_sub_agent_relation",
             json::object{{"type", "Add"}, {"parent_agent_id", helper_id}, {"agent_id", "builder"}},
             R"(1010001 Validating data failed: r#type: Validation error: invalid_relation_type [{"value": String("Add")}])"},
            {"update_agent_mcp_servers",
             json::object{{"agent_id", helper_id},
                          {"mcp_servers", json::array{json::object{{"name", "a"}, {"type_", "Whitelist"}},
                                                      json::object{{"name", "b"}, {"type_", "Whitelist"}},
                                                      json::object{{"name", "a"}, {"type_", "Whitelist"}}}}},
             "9000000 [agent] infrastructure error: Invalid data for MCP servers: Duplicate MCP server name: a"},
            {"Create", definition("Case"), "1010003 unknown method Create"},
        };
        for (const auto& c : refused) EXPECT_EQ(failure(call(*host, c.method, c.data)), c.failure) << c.method;

        // A built-in member and the MCP server's agents.
        EXPECT_EQ(call(*host, "update_sub_agent_relation",
                       json::object{{"type", "add"}, {"parent_agent_id", helper_id}, {"agent_id", "builder_with_mcp"}})
                      .at("code"),
                  0);
        EXPECT_EQ(call(*host, "update_mcp_agent_relations",
                       json::object{{"mcp_server_id", "srv"},
                                    {"agent_ids", json::array{helper_id.c_str()}},
                                    {"all_agent_ids", json::array{"builder", helper_id.c_str(), helper_id.c_str()}}})
                      .at("code"),
                  0);

        // Pages of three across the boundary between built-in and stored agents; the total stays.
        struct PageCase {
            int page;
            std::vector<std::string> names;
        };
        const std::vector<PageCase> pages = {
            {4, {builtin_names[9], builtin_names[10], builtin_names[11]}},
            {5, {builtin_names[12], builtin_names[13], "Writer"}},
            {6, {"Helper"}},
            {7, {}},
        };
        for (const auto& p : pages) {
            auto [names, total] = page(*host, json::object{{"page", p.page}, {"limit", 3}});
            EXPECT_EQ(names, p.names) << p.page;
            EXPECT_EQ(total, 16) << p.page;
        }

        // Published: the local row is marked; a refusal of the catalogue changes nothing.
        backend.answer(200, R"({"agent_id":"team-7","version":2,"updated_at":4102444800,"code":0})");
        auto published = call(*host, "enterprise_publish",
                              json::object{{"local_agent_id", writer_id}, {"name", "Writer"}, {"prompt", "p"}});
        EXPECT_EQ(json::serialize(published),
                  R"({"message":"success","code":0,"data":{"agent_id":"team-7","version":2,"updated_at":4102444800,"code":0}})");
        backend.answer(400, R"({"code":4000,"message":"bad request"})");
        auto refused_publish = call(*host, "enterprise_publish",
                                    json::object{{"local_agent_id", helper_id}, {"name", "Helper"}, {"prompt", "p"}});
        EXPECT_EQ(failure(refused_publish).rfind("9000000 [agent] infrastructure error: System error: http request "
                                                 "error: status_code 400",
                                                 0),
                  0u)
            << failure(refused_publish);

        // The catalogue refuses the removal: its code and message, and the agent stays.
        backend.answer(403, R"({"code":4003,"message":"not the publisher"})");
        EXPECT_EQ(failure(call(*host, "delete", json::object{{"agent_id", writer_id}})), "403 not the publisher");
        auto subs = call(*host, "get_all_sub_agents", "not json at all");
        EXPECT_EQ(json::serialize(subs), R"({"message":"success","code":0,"data":{"agents":[]}})");
        EXPECT_EQ(host->finish(), 0);
    }
    const std::string user = "10001";
    EXPECT_EQ(agent_sql_rows(data(), "SELECT enterprise_agent_id, enterprise_user_id, enterprise_version FROM agent "
                                     "WHERE agent_id = '" + writer_id + "'"),
              (std::vector<std::string>{
                  R"({"enterprise_agent_id":"team-7","enterprise_user_id":"10001","enterprise_version":2})"}));
    EXPECT_EQ(agent_sql_rows(data(), "SELECT type, agent_id FROM mcp_server_agent_relation WHERE mcp_server_id = "
                                     "'srv' ORDER BY agent_id"),
              (std::vector<std::string>{R"({"type":"blacklist","agent_id":"builder_)" + user + R"("})",
                                        R"({"type":"whitelist","agent_id":")" + helper_id + R"("})"}));
    EXPECT_EQ(agent_sql_rows(data(), "SELECT member_agent_id FROM agent_member_relation WHERE parent_agent_id = '" +
                                         helper_id + "'"),
              (std::vector<std::string>{R"({"member_agent_id":"builder_with_mcp_10001"})"}));

    // After a restart: both agents, the built-in member under its own id, the publication kept.
    auto host = start();
    auto [names, total] = page(*host, json::object{});
    EXPECT_EQ(total, 16);
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names[14], "Writer");
    auto listed = call(*host, "get_agents", json::object{{"page", 6}, {"limit", 3}});
    const auto& helper = listed.at("data").at("agents").at(0);
    EXPECT_EQ(json::serialize(helper.at("members")), R"(["builder_with_mcp"])");
    EXPECT_EQ(json::serialize(helper.at("mcp_list")), R"([{"name":"srv","type_":"Whitelist","disabled_tools":[]}])");
    EXPECT_EQ(listed.at("data").at("page"), 6);
    EXPECT_EQ(listed.at("data").at("limit"), 3);

    // The catalogue lets the publisher go: the agent leaves it and the store.
    backend.answer(200, R"({"code":0})");
    EXPECT_EQ(json::serialize(call(*host, "delete", json::object{{"agent_id", writer_id}})),
              R"({"message":"success","code":0,"data":null})");
    const auto requests = backend.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().target.find("team_agent/remove"), std::string::npos);
    EXPECT_EQ(json::parse(requests.back().body).at("agent_id"), "team-7");
    EXPECT_EQ(page(*host, json::object{}).second, 15);
    EXPECT_EQ(host->finish(), 0);
}

// The model writes an agent through the gateway's raw chat: the record from its fenced JSON, or the
// reason it cannot be read.
TEST_F(AgentHandlerE2E, TheModelWritesAnAgentFromItsFencedJsonOrSaysWhyNot) {
    const std::string raw_chat = "/api/ide/v2/llm_raw_chat";
    auto output = [](const std::string& text) {
        return "event: output\ndata: " + json::serialize(json::object{{"response", text}}) + "\n\n";
    };
    const std::string done = "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n";
    const std::vector<std::vector<std::string>> answers = {
        {output("Here you are:\n```json\n{\"agentName\":\"SQL Reviewer\","),
         output("\"systemPrompt\":\"Review SQL.\",\"identifier\":\"sql_reviewer\"}\n```"), done},
        {done},
        {"event: error\ndata: {\"message\":\"quota exceeded\",\"code\":7}\n\n"},
    };
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    backend.route([raw_chat, answers, served](const http_test::RecordedRequest& r) -> std::optional<Step> {
        if (r.target != raw_chat) return http_test::json_reply(404, "{}");
        return http_test::sse(answers[std::min(served->fetch_add(1), answers.size() - 1)]);
    });
    IpcHost host(HostOptions{.env = {{"no_proxy", "127.0.0.1"},
                                     {"NO_PROXY", "127.0.0.1"},
                                     {"CORVO_PAYLOAD_SEAL_KEY", std::string(64, 'b')}},
                             .boot_config = boot_record_with_gateway(backend.url()),
                             .data_dir = data()});
    const json::object request{{"user_input_description", "an agent that reviews SQL migrations"},
                               {"can_be_sub_agent", true}};
    EXPECT_EQ(json::serialize(call(host, "create_or_polish_agent_via_llm", request)),
              R"({"message":"success","code":0,"data":{"name":"SQL Reviewer","prompt":"Review SQL.",)"
              R"("sub_agent_unique_name":"sql_reviewer","sub_agent_description":null}})");
    EXPECT_EQ(failure(call(host, "create_or_polish_agent_via_llm", request)),
              "9000000 [agent] [custom-agent-generation] result invalid, error: response is empty");
    EXPECT_EQ(failure(call(host, "create_or_polish_agent_via_llm", request)),
              "9000000 [agent] [custom-agent-generation] result invalid, error: LLM error: quota exceeded");
    EXPECT_EQ(failure(call(host, "create_or_polish_agent_via_llm",
                           json::object{{"user_input_description", "too short"}, {"can_be_sub_agent", false}})),
              "1010001 Validating data failed: user_input_description: user_input_description cannot in [10, 100000]");
    EXPECT_EQ(served->load(), 3u);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e

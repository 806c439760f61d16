#include "domain/records/agent/custom_agent_records.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::agent {
namespace {

Agent sample_agent() {
    Agent a;
    a.agent_id = "a1";
    a.user_id = "u1";
    a.name = "Reviewer";
    a.unique_name = "reviewer";
    a.prompt = "Review.";
    a.type = agent_v3::AgentType::custom_v3;
    a.description = "d";
    a.built_in_tool_list = {{"readonly"}, {"terminal"}};
    a.mcp_list = {{"fs", McpRelationType::Blacklist, std::vector<std::string>{"delete"}},
                  {"web", McpRelationType::Whitelist, std::nullopt}};
    a.created_at = 1700000000000;
    a.updated_at = -1;
    a.members = {"m2", "m1"};
    a.can_be_sub_agent = true;
    return a;
}

TEST(CustomAgentRecords, AgentIsWrittenWithAllNineteenMembersInOrder) {
    Agent a = sample_agent();
    EXPECT_EQ(json::to_json_text(a),
              R"({"agent_id":"a1","user_id":"u1","name":"Reviewer","unique_name":"reviewer","prompt":"Review.",)"
              R"("type":"custom_v3","description":"d","built_in_tool_list":[{"value":"readonly"},{"value":"terminal"}],)"
              R"("mcp_list":[{"name":"fs","type_":"Blacklist","disabled_tools":["delete"]},)"
              R"({"name":"web","type_":"Whitelist","disabled_tools":null}],"avatar_id":null,"created_at":1700000000000,)"
              R"("updated_at":-1,"members":["m2","m1"],"can_be_sub_agent":true,"is_enterprise":false,)"
              R"("enterprise_agent_id":null,"enterprise_user_id":null,"enterprise_tenant_id":null,"enterprise_version":null})");

    a.avatar_id = "av";
    a.is_enterprise = true;
    a.enterprise_agent_id = "ea";
    a.enterprise_user_id = "eu";
    a.enterprise_tenant_id = "et";
    a.enterprise_version = 7;
    auto back = json::from_value<Agent>(json::encode(a));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, a);
}

TEST(CustomAgentRecords, McpServerListsDecodeFromParsedValues) {
    using List = std::vector<MCPServer>;
    struct Case {
        std::string text;
        List want;
    } cases[] = {
        {"[]", {}},
        {R"([{"name":"fs","type_":"Blacklist","disabled_tools":["delete"]}])",
         {{"fs", McpRelationType::Blacklist, std::vector<std::string>{"delete"}}}},
        {R"([{"type_":{"Whitelist":null},"other":[1],"name":"fs"},{"name":"g","type_":{"Blacklist":null},"disabled_tools":null}])",
         {{"fs", McpRelationType::Whitelist, std::nullopt}, {"g", McpRelationType::Blacklist, std::nullopt}}},
        {R"([["fs","Whitelist",null],["g","Blacklist",[]]])",
         {{"fs", McpRelationType::Whitelist, std::nullopt},
          {"g", McpRelationType::Blacklist, std::vector<std::string>{}}}},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse_first_value(c.text);
        ASSERT_TRUE(parsed) << c.text;
        auto got = json::from_value<List>(*parsed);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(CustomAgentRecords, McpServerListRefusals) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"([{"name":"fs","type":"Whitelist"}])", "missing field `type_`"},
        {R"([{"type_":"Whitelist"}])", "missing field `name`"},
        {R"([{"name":"fs","type_":"whitelist"}])", "unknown variant `whitelist`, expected `Whitelist` or `Blacklist`"},
        {R"([{"name":"fs","type_":{"Greylist":null}}])",
         "unknown variant `Greylist`, expected `Whitelist` or `Blacklist`"},
        {R"([{"name":"fs","type_":3}])", "invalid type: integer `3`, expected string or map"},
        {R"([{"name":"fs","type_":{}}])", "invalid value: map, expected map with a single key"},
        {R"([{"name":"fs","type_":{"Whitelist":null,"Blacklist":null}}])",
         "invalid value: map, expected map with a single key"},
        {R"([{"name":"fs","type_":{"Whitelist":1}}])", "invalid type: integer `1`, expected unit"},
        {R"([{"name":"ok","type_":"Whitelist"},["fs","Whitelist"]])",
         "invalid length 2, expected struct MCPServer with 3 elements"},
        {R"([["fs","Whitelist",null,1]])", "invalid length 4, expected fewer elements in array"},
        {R"(["fs"])", "invalid type: string \"fs\", expected struct MCPServer"},
        {R"({"name":"fs","type_":"Whitelist"})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse_first_value(c.text);
        ASSERT_TRUE(parsed) << c.text;
        auto got = json::from_value<std::vector<MCPServer>>(*parsed);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message, c.message) << c.text;
    }
    // Repeated keys are only visible while the text is read.
    auto repeated = json::from_text<std::vector<MCPServer>>(R"([{"name":"a","name":"b","type_":"Whitelist"}])");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate field `name`");
}

TEST(CustomAgentRecords, RelationTypeTexts) {
    EXPECT_EQ(mcp_relation_type_text(McpRelationType::Whitelist), "whitelist");
    EXPECT_EQ(mcp_relation_type_text(McpRelationType::Blacklist), "blacklist");
    EXPECT_EQ(json::debug_form(MCPServer{"fs", McpRelationType::Blacklist, std::nullopt}),
              R"(MCPServer { name: "fs", type_: Blacklist, disabled_tools: None })");
}

}  // namespace
}  // namespace corvo::agent

// The built-in agent catalogue, the DSL agents, the cloud agent versions and the agent lookup.

#include "fixture.hpp"

#include "domain/agent/agent_service.hpp"
#include "domain/agent/agent_entity.hpp"
#include "domain/agent/builtin_agents.hpp"
#include "infrastructure/util/string_store.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvo::agent {
namespace {

using agent_v3::AgentType;
using handler::testing::run;

TEST(BuiltinAgents, CatalogueHasUniqueIdsAndListsFourteenInOrder) {
    const auto& all = builtin_agents();
    ASSERT_EQ(all.size(), 26u);
    EXPECT_EQ(all.front().agent.agent_id, "reader");
    std::set<std::string> ids;
    std::set<AgentType> types;
    for (const auto& b : all) {
        ids.insert(b.agent.agent_id);
        types.insert(b.agent.type);
        EXPECT_TRUE(b.agent.user_id.empty());
    }
    EXPECT_EQ(ids.size(), 26u);
    EXPECT_EQ(types.size(), 26u);

    const auto listed = builtin_agents_for_user("u1");
    std::vector<AgentType> kinds;
    for (const auto& a : listed) {
        EXPECT_EQ(a.user_id, "u1");
        kinds.push_back(a.type);
    }
    const std::vector<AgentType> expected = {
        AgentType::builder,          AgentType::builder_with_mcp,     AgentType::ui_builder,
        AgentType::chat,             AgentType::vond_coder,           AgentType::builder_v3,
        AgentType::builder_with_mcp_v3, AgentType::refactor_scoper,   AgentType::refactor_finder,
        AgentType::refactor_planner, AgentType::refactor_incrementer, AgentType::chat_v3,
        AgentType::code_reviewer,    AgentType::code_review_summary,
    };
    EXPECT_EQ(kinds, expected);
    EXPECT_TRUE(builtin_agents().front().agent.user_id.empty());

    const auto* ui = find_builtin_agent("ui_builder");
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->agent.name, "VOND Builder");
    EXPECT_EQ(ui->agent.members, (std::vector<std::string>{"vond_document", "vond_coding", "vond_dev_builder"}));
    EXPECT_EQ(find_builtin_agent("Chat"), nullptr);  // display names are not ids
}

TEST(BuiltinAgents, DescriptionKeysAreReadAsYamlDescriptions) {
    // The kinds with a description key take the document's description; their prompt stays empty.
    const std::pair<std::string_view, std::string_view> keyed[] = {
        {"reader", "agent_reader"},
        {"vond_document", "agent_ui_builder_requirement"},
        {"vond_project_preparation", "agent_ui_builder_project_preparation"},
        {"vond_coding", "agent_ui_builder_coding"},
        {"vond_dev_builder", "agent_dev_builder"},
    };
    for (const auto& [id, key] : keyed) {
        const BuiltinAgent* b = find_builtin_agent(id);
        ASSERT_TRUE(b) << id;
        auto info = parse_agent_prompt_info(util::get_string(key));
        ASSERT_TRUE(info) << key;
        EXPECT_FALSE(info->description.empty()) << key;
        EXPECT_EQ(b->agent.description, info->description) << id;
        EXPECT_TRUE(b->agent.prompt.empty()) << id;
        EXPECT_EQ(b->agent.description.find("description:"), std::string::npos) << id;
    }
    EXPECT_TRUE(find_builtin_agent("builder")->agent.description.empty());
}

TEST(BuiltinAgents, ToolSchemaReplacesInstructionAndKeepsTheRest) {
    const std::string instruction_text =
        "the instruction you need to provide the corresponding Agent with, such as the goal to achieve and any "
        "important considerations. Please keep it as simple as possible.";
    boost::json::value given =
        boost::json::parse(R"({"properties":{"path":{"type":"string"},"instruction":{"type":"number"}}})");
    build_agent_tool_schema(given);
    EXPECT_EQ(given.at("type"), "object");
    EXPECT_EQ(given.at("properties").at("path").at("type"), "string");
    EXPECT_EQ(given.at("properties").at("instruction").at("type"), "string");
    EXPECT_EQ(given.at("properties").at("instruction").at("description"), instruction_text.c_str());

    for (const char* text : {"[]", "null", "{}"}) {
        boost::json::value v = boost::json::parse(text);
        build_agent_tool_schema(v);
        EXPECT_EQ(v.as_object().size(), 2u) << text;
        EXPECT_EQ(v.at("properties").as_object().size(), 1u) << text;
    }
}

TEST(BuiltinAgents, CloudAgentVersionPerKind) {
    struct Case {
        AgentType type;
        std::optional<CloudAgentVersion> version;
        std::string error;
    };
    const std::vector<Case> cases = {
        {AgentType::inline_chat, CloudAgentVersion::v1, ""},
        {AgentType::chat, CloudAgentVersion::v2, ""},
        {AgentType::custom, CloudAgentVersion::v2, ""},
        {AgentType::code_reviewer, CloudAgentVersion::v3, ""},
        {AgentType::dsl_agent, CloudAgentVersion::v3, ""},
        {AgentType::vond_coder, CloudAgentVersion::v3, ""},
        {AgentType::reader, std::nullopt, "unsupport agentType: Reader"},
        {AgentType::search, std::nullopt, "unsupport agentType: VondCoderSearch"},
        {AgentType::revavedu_update, std::nullopt, "unsupport agentType: RevaveduUpdate"},
    };
    for (const auto& c : cases) {
        const auto got = get_cloud_agent_version(c.type);
        if (c.version) {
            ASSERT_TRUE(got.has_value()) << agent_v3::agent_type_as_str(c.type);
            EXPECT_EQ(*got, *c.version) << agent_v3::agent_type_as_str(c.type);
        } else {
            ASSERT_FALSE(got.has_value()) << agent_v3::agent_type_as_str(c.type);
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(BuiltinAgents, DslAgentsMatchOnlyByExactId) {
    EXPECT_TRUE(is_dsl_agent_id("vond_team"));
    EXPECT_FALSE(is_dsl_agent_id("VOND Team"));
    EXPECT_FALSE(is_dsl_agent_id("vond_team "));
    EXPECT_EQ(dsl_name_of("update_revavedu"), "update_revavedu_dsl_internal");
    const auto a = dsl_agent_by_id("generate_revavedu", "u7");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->name, "generate_revavedu_dsl_internal");
    EXPECT_EQ(a->type, AgentType::dsl_agent);
    EXPECT_EQ(a->user_id, "u7");
}

TEST(AgentServiceImpl, ResolvesDslAndBuiltInAgentsForTheCallerElseNotFound) {
    AgentServiceImpl service;
    chat::AgentContext context;
    context.user_info.user_id = "u9";

    auto reader = run(service.get_agent_by_id(context, "reader"));  // not listed, still found
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->type, AgentType::reader);
    EXPECT_EQ(reader->user_id, "u9");

    auto dsl = run(service.get_agent_by_id(context, "vond_team"));
    ASSERT_TRUE(dsl.has_value());
    EXPECT_EQ(dsl->name, "VOND Team");

    auto missing = run(service.get_agent_by_id(context, "custom_nope"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "[agent] infrastructure error: AgentID not found with id custom_nope not found");
    EXPECT_TRUE(builtin_agents()[0].agent.user_id.empty());
}

}  // namespace
}  // namespace corvo::agent

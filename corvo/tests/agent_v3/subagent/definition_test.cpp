// The definition settings of the v3 agent types and the built-in agent list.

#include "domain/agent/agent_entity.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/agent/builtin_agents.hpp"
#include "domain/agent_v3/agents/definition/agent_definition_settings.hpp"
#include "framework/graph/fixtures.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvo::agent_v3::agents::definition {
namespace {

model::CustomModel model_with(std::optional<model::ModelExtraConfig> extra) {
    model::CustomModel m;
    m.model_name = "m";
    m.extra_config = std::move(extra);
    return m;
}

// strategy, then the ten switches in order.
AgentDefinitionSettings row(std::string strategy, std::array<bool, 10> s) {
    return AgentDefinitionSettings{std::move(strategy), s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9]};
}

TEST(AgentDefinitionSettingsTest, ValuesByAgentTypeWithAndWithoutTheModelsSettings) {
    const auto bare = model_with(std::nullopt);
    model::ModelExtraConfig extra;
    extra.v3_vond_coder_cumulative_compaction_strategy = model::CumulativeCompactionStrategy::micro_compact_only;
    extra.v3_disable_nfc_dummy_tool = true;
    extra.v3_sub_agent_summary_return_after_error = false;
    extra.v3_sub_agent_route_enable = true;
    extra.v3_parallel_agents_disabled = true;
    const auto tuned = model_with(extra);
    const std::string micro = "micro_compact_only";
    struct Case {
        AgentType type;
        AgentDefinitionSettings bare;
        AgentDefinitionSettings tuned;
    };
    const Case cases[] = {
        {AgentType::builder_v3, row("", {1, 1, 1, 0, 1, 0, 0, 1, 1, 1}), row(micro, {1, 1, 0, 0, 1, 0, 0, 1, 1, 1})},
        {AgentType::builder_with_mcp_v3, row("", {1, 1, 1, 0, 1, 0, 0, 1, 1, 1}),
         row(micro, {1, 1, 0, 0, 1, 0, 0, 1, 1, 1})},
        {AgentType::chat_v3, row("", {1, 1, 1, 0, 1, 0, 0, 1, 1, 0}), row(micro, {1, 1, 0, 0, 1, 0, 0, 1, 1, 0})},
        {AgentType::search, row("", {1, 1, 1, 0, 1, 0, 1, 0, 0, 0}), row(micro, {1, 1, 0, 0, 1, 1, 0, 1, 0, 0})},
        {AgentType::vond_builder_document, row("", {1, 1, 1, 0, 1, 1, 1, 1, 0, 0}),
         row(micro, {1, 1, 0, 0, 1, 1, 0, 1, 0, 0})},
        {AgentType::vond_builder_project_preparation, row("", {1, 1, 1, 0, 1, 1, 1, 1, 0, 0}),
         row(micro, {1, 1, 0, 0, 1, 1, 0, 1, 0, 0})},
        {AgentType::ui_builder_dev, row("default", {1, 1, 1, 0, 0, 0, 1, 1, 0, 0}),
         row("default", {1, 1, 1, 0, 0, 0, 0, 1, 0, 0})},
        {AgentType::code_reviewer, row("", {1, 0, 0, 0, 1, 0, 0, 1, 1, 0}), row("", {1, 0, 0, 0, 1, 0, 0, 1, 1, 0})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent_definition_settings(c.type, bare), c.bare) << agent_type_as_str(c.type);
        EXPECT_EQ(agent_definition_settings(c.type, tuned), c.tuned) << agent_type_as_str(c.type);
        // The factory's run options hold the same values.
        EXPECT_EQ(from_run_options(to_run_options(c.tuned)), c.tuned);
    }
    for (auto type : {AgentType::custom_v3, AgentType::builder, AgentType::vond_coder})
        EXPECT_FALSE(agent_definition_settings(type, bare));
    // A model extra configuration without the settings reads like the defaults of the settings.
    EXPECT_EQ(agent_definition_settings(AgentType::search, model_with(model::ModelExtraConfig{})),
              agent_definition_settings(AgentType::search, bare));
}

TEST(AgentDefinitionSettingsTest, RouteFilteredListsAreEmptyWhenTheRouteIsOn) {
    const std::vector<int> items = {1, 2};
    const auto bare = model_with(std::nullopt);
    EXPECT_TRUE(route_filtered(AgentType::vond_builder_document, bare, items).empty());
    EXPECT_TRUE(route_filtered(AgentType::vond_builder_project_preparation, bare, items).empty());
    EXPECT_EQ(route_filtered(AgentType::code_reviewer, bare, items), items);
}

TEST(BuiltinAgentsTest, TheListInOrderWithItsFlagsAndDescriptions) {
    const auto& list = agent::builtin_agents();
    ASSERT_EQ(list.size(), 26u);
    EXPECT_EQ(&list, &agent::builtin_agents());
    const std::vector<std::string> ids = {
        "reader", "builder", "builder_with_mcp", "ui_builder", "vond_document", "vond_project_preparation",
        "vond_coding", "vond_dev_builder", "chat", "inline_chat", "vond_coder", "agent_vond_coder_search_agent",
        "vond_builder", "agent_ui_builder_requirement", "agent_dev_builder", "agent_ui_builder_project_preparation",
        "agent_vond_builder_web_development", "builder_v3", "builder_with_mcp_v3", "refactor_scoper", "refactor_finder",
        "refactor_planner", "refactor_incrementer", "chat_v3", "code_reviewer", "code_review_summary"};
    std::set<AgentType> types;
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].agent.agent_id, ids[i]) << i;
        types.insert(list[i].agent.type);
    }
    EXPECT_EQ(types.size(), 26u);
    for (auto absent : {AgentType::custom, AgentType::custom_v3, AgentType::vond_builder_search, AgentType::dsl_agent,
                        AgentType::revavedu_update})
        EXPECT_FALSE(types.contains(absent)) << agent_type_as_str(absent);

    const auto* builder = agent::find_builtin_agent_by_type(AgentType::builder_v3);
    ASSERT_TRUE(builder);
    EXPECT_EQ(builder->agent.name, "Builder");
    EXPECT_EQ(builder->agent.agent_id, "builder_v3");
    EXPECT_TRUE(builder->listed);
    EXPECT_FALSE(builder->second_flag);
    EXPECT_TRUE(builder->agent.prompt.empty());
    EXPECT_TRUE(builder->agent.members.empty());
    const auto* chat = agent::find_builtin_agent_by_type(AgentType::chat);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->agent.agent_id, "chat");

    // A description key gives the agent its description, never a prompt.
    for (std::string_view id : {"reader", "vond_document", "vond_project_preparation", "vond_coding", "vond_dev_builder"}) {
        EXPECT_FALSE(agent::find_builtin_agent(id)->agent.description.empty()) << id;
        EXPECT_TRUE(agent::find_builtin_agent(id)->agent.prompt.empty()) << id;
    }
    EXPECT_TRUE(agent::find_builtin_agent("chat")->agent.description.empty());
    EXPECT_EQ(agent::find_builtin_agent("ui_builder")->agent.members,
              (std::vector<std::string>{"vond_document", "vond_coding", "vond_dev_builder"}));
}

TEST(BuiltinAgentsTest, NoCustomAgentIsFoundByUniqueName) {
    boost::asio::io_context io;
    agent::AgentServiceImpl service;
    auto found = framework::graph::testing::run_sync(io, service.get_by_unique_name("my_agent"));
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    EXPECT_EQ(agent::unique_name_not_found("my_agent"), "agent not found: unique_name=my_agent");
}

}  // namespace
}  // namespace corvo::agent_v3::agents::definition

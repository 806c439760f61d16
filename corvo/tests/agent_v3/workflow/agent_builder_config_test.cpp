// The agent builder configurations: the registry of types, the built-in descriptions and their
// role texts, the stored record over the description and the VOND builder's sub-agent rule.

#include "factory_fakes.hpp"

#include "domain/agent/agent_entity.hpp"
#include "domain/agent_v3/workflow/agents.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvo::agent_v3::workflow {
namespace {

using test::run;

TEST(Registry, EighteenTypesInRegistrationOrder) {
    const std::vector<int> expected = {6, 7, 9, 8, 10, 11, 12, 13, 14, 15, 27, 29, 16, 17, 19, 20, 22, 21};
    std::vector<int> got;
    for (const auto& entry : builtin_config_registry()) got.push_back(static_cast<int>(entry.type));
    EXPECT_EQ(got, expected);
    for (int code : {0, 1, 2, 3, 4, 5, 18, 23, 24, 25, 26, 28, 30})
        EXPECT_EQ(find_config_builder(static_cast<AgentType>(code)), nullptr) << code;
}

TEST(RoleTexts, EveryBuiltInRoleTextParses) {
    for (auto key : agent::builtin_role_keys()) {
        auto text = agent::builtin_role_texts()(key);
        ASSERT_TRUE(text) << key;
        auto info = agent::parse_agent_prompt_info(*text);
        ASSERT_TRUE(info) << key << ": " << info.error();
        EXPECT_FALSE(info->description.empty()) << key;
    }
    for (AgentType type : {AgentType::ui_builder, AgentType::ui_builder_requirement,
                           AgentType::ui_builder_project_preparation, AgentType::ui_builder_coding,
                           AgentType::ui_builder_dev}) {
        auto d = builtin_description(type);
        EXPECT_TRUE(d) << (d ? "" : d.error().text());
    }
}

TEST(RoleTexts, AnUnreadableOrMissingRoleTextFailsTheCreation) {
    auto bad = [](std::string_view) -> std::optional<std::string> { return std::string("params: {}\n"); };
    auto missing = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto repeated = [](std::string_view) -> std::optional<std::string> {
        return std::string("description: a\ndescription: b\n");
    };
    for (const RoleTextLookup& lookup : {RoleTextLookup(bad), RoleTextLookup(missing), RoleTextLookup(repeated)}) {
        auto d = builtin_description(AgentType::ui_builder_requirement, lookup);
        ASSERT_FALSE(d);
        EXPECT_TRUE(d.error().text().starts_with("Agent creation failed: role definition agent_ui_builder_requirement"))
            << d.error().text();
    }
    // A type without a role key never reads one.
    EXPECT_TRUE(builtin_description(AgentType::ui_builder, missing));
}

CreatorInput creator_input() {
    CreatorInput input;
    input.agents = std::make_shared<agent::AgentServiceImpl>();
    return input;
}

TEST(ConfigBuilder, TheStoredRecordReplacesTheDescriptionsRecord) {
    auto input = creator_input();
    input.agents = std::make_shared<agent::AgentServiceImpl>();
    auto config = run((*find_config_builder(AgentType::ui_builder))(input, "ui_builder"));
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ((*config)->member_agents(), (std::vector<std::string>{"vond_document", "vond_coding", "vond_dev_builder"}));
    EXPECT_EQ((*config)->flag_a(), 1);
    EXPECT_EQ((*config)->flag_b(), 0);

    // A stored record that names other sub-agents wins over the description's three.
    auto stored = std::make_shared<test::StoredAgents>();
    agent::Agent record = agent::find_builtin_agent("ui_builder")->agent;
    record.members = {"vond_coding"};
    record.description = "stored";
    stored->overrides["ui_builder"] = record;
    input.agents = stored;
    auto replaced = run((*find_config_builder(AgentType::ui_builder))(input, "ui_builder"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ((*replaced)->member_agents(), (std::vector<std::string>{"vond_coding"}));
    EXPECT_EQ((*replaced)->description(), "stored");
    EXPECT_EQ((*replaced)->flag_a(), 1);
}

TEST(ConfigBuilder, AnUnknownIdIsTheStoresNotFoundError) {
    auto config = run((*find_config_builder(AgentType::ui_builder_coding))(creator_input(), "nobody"));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), "Agent creation failed: " + agent::agent_not_found("nobody").display());
}

TEST(ConfigBuilder, RoleBasedTypesFailUntilTheirRolesExist) {
    for (AgentType type : {AgentType::vond_coder, AgentType::chat_v3, AgentType::custom_v3, AgentType::vond_builder_dev}) {
        auto config = run((*find_config_builder(type))(creator_input(), "x"));
        ASSERT_FALSE(config);
        EXPECT_TRUE(config.error().text().starts_with("Agent creation failed: ")) << config.error().text();
    }
}

TEST(ConfigOperations, DefaultsAndPerTypeAnswers) {
    auto coding = run((*find_config_builder(AgentType::ui_builder_coding))(creator_input(), "vond_coding"));
    ASSERT_TRUE(coding);
    auto definition = run((*coding)->agent_tool_definition(nullptr));
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->name, "run_agent_vond_coding");
    EXPECT_EQ(definition->agent_id, "vond_coding");
    EXPECT_TRUE(definition->parameters.at("properties").as_object().contains("instruction"));
    EXPECT_EQ((*coding)->process_kind(false), AgentRole::ui_builder_main);
    EXPECT_EQ((*coding)->process_kind(true), AgentRole::ui_builder_sub);

    const std::pair<AgentType, PlanningSwitches> modes[] = {
        {AgentType::ui_builder, {1, 1, 0}},     {AgentType::ui_builder_requirement, {1, 1, 0}},
        {AgentType::ui_builder_project_preparation, {1, 1, 0}}, {AgentType::ui_builder_coding, {0, 0, 2}},
        {AgentType::ui_builder_dev, {0, 0, 2}},
    };
    for (const auto& [type, mode] : modes) {
        auto config = make_builtin_config(type, *builtin_description(type));
        ASSERT_TRUE(config);
        EXPECT_EQ((*config)->run_mode(), mode) << static_cast<int>(type);
    }
}

TEST(ConfigOperations, RunOptionsFollowTheModelsSummarySwitch) {
    auto env = std::make_shared<test::FakeAgentEnvironment>();
    EXPECT_EQ(default_run_options(env.get()).summary_return_after_error, 1);
    env->agent_model.extra_config.emplace();
    EXPECT_EQ(default_run_options(env.get()).summary_return_after_error, 1);
    env->agent_model.extra_config->v3_sub_agent_summary_return_after_error = false;
    EXPECT_EQ(default_run_options(env.get()).summary_return_after_error, 0);
    auto master = make_builtin_config(AgentType::ui_builder, *builtin_description(AgentType::ui_builder));
    const RunOptions options = (*master)->model_setting(env, false);
    EXPECT_EQ(options.summary_return_after_error, 0);
    EXPECT_EQ(options.switch_10, 1);
    EXPECT_EQ(options.sub_agent_route_enabled, 0);
}

TEST(VondBuilderSubAgents, MentionsLeaveOutAgents) {
    const std::vector<std::string> declared = {"vond_document", "vond_coding", "vond_dev_builder"};
    struct Case {
        std::vector<RequestMention> mentions;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, declared},
        {{{"figma", "x"}}, {"vond_coding", "vond_dev_builder"}},
        {{{"file", "/w/.vemo/documents/plan.md"}}, {"vond_document", "vond_coding"}},
        {{{"file", "/w/.vemo/documents/plan.txt"}}, declared},
        {{{"file", "/w/docs/plan.md"}}, declared},
        {{{"figma", "x"}, {"file", "/w/.vemo/documents/a.md"}}, {"vond_coding"}},
        {{{"Figma", "x"}}, declared},
    };
    for (const auto& c : cases) EXPECT_EQ(vond_builder_sub_agents(declared, c.mentions), c.expected);

    auto env = std::make_shared<test::FakeAgentEnvironment>();
    env->request_mentions = {{"figma", "design"}};
    auto master = make_builtin_config(AgentType::ui_builder, *builtin_description(AgentType::ui_builder));
    EXPECT_EQ(run((*master)->resolve_sub_agents(env, V2RunTaskConfig())),
              (std::vector<std::string>{"vond_coding", "vond_dev_builder"}));
}

TEST(SubAgentToolDefinitions, OnePerSubAgentThatHasOne) {
    auto config = make_builtin_config(AgentType::ui_builder, *builtin_description(AgentType::ui_builder));
    auto with = std::make_shared<CreatedAgent>();
    with->tool_definition.emplace();
    with->tool_definition->name = "run_agent_a";
    auto without = std::make_shared<CreatedAgent>();
    auto defs = (*config)->sub_agent_tool_definitions(nullptr, false, {with, without, with});
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].name, "run_agent_a");
    EXPECT_TRUE((*config)->sub_agent_tool_definitions(nullptr, false, {}).empty());
}

TEST(OrderedUnique, FirstOccurrenceWins) {
    EXPECT_EQ(ordered_unique({"A", "B", "A", "C", "B"}), (std::vector<std::string>{"A", "B", "C"}));
}

}  // namespace
}  // namespace corvo::agent_v3::workflow

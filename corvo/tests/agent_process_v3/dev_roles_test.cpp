// The dev roles: their tool boxes in order for each model configuration, client and switch, their
// run options, identity and tool definitions, the review model override, the registration with the
// factory, and a role whose required built-in tool is missing.

#include "role_fakes.hpp"

#include "domain/agent_process_v3/common/default/prompt/prompt_provider.hpp"
#include "domain/agent_process_v3/dev/dev_roles.hpp"
#include "domain/agent_process_v3/roles.hpp"
#include "domain/todo_list/todo_list_service.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_process_v3 {
namespace {

using test::FakeTodoList;
using test::FakeToolSource;
using test::names_of;
using test::RoleEnvironment;
using test::run;
using test::ScopedEnv;
namespace wf = agent_v3::workflow;
using Names = std::vector<std::string>;

struct RoleWorld {
    std::shared_ptr<FakeToolSource> source = std::make_shared<FakeToolSource>();
    std::shared_ptr<FakeTodoList> todo = std::make_shared<FakeTodoList>();
    std::shared_ptr<RoleEnvironment> env = std::make_shared<RoleEnvironment>();

    DevRoleDeps deps() const {
        DevRoleDeps out;
        auto shared = source;
        out.tool_source = [shared](const V2RunTaskConfig&) { return std::make_unique<FakeToolSource>(*shared); };
        auto services = std::make_shared<framework::TypeRegistry>();
        services->set_global<std::shared_ptr<todo_list::TodoListService>>(todo);
        out.services = services;
        return out;
    }
    std::shared_ptr<DevRole> role(DevRoleKind kind) const {
        auto made = make_dev_role(kind, deps());
        EXPECT_TRUE(made);
        return *made;
    }
    wf::Created<std::shared_ptr<framework::tool::ToolBox>> box(DevRoleKind kind) const {
        return run(role(kind)->build_toolbox(V2RunTaskConfig(), env, {}));
    }
    Names names(DevRoleKind kind) const {
        auto made = box(kind);
        if (!made) {
            ADD_FAILURE() << made.error().text();
            return {};
        }
        return names_of(**made);
    }
    model::ModelExtraConfig& extra() {
        if (!env->agent_model.extra_config) env->agent_model.extra_config.emplace();
        return *env->agent_model.extra_config;
    }
};

const Names search_box = {"SearchCodebase", "Glob", "LS", "Grep", "Read", "CheckCommandStatus", "WebSearch",
                          "GetDiagnostics", "OpenPreview", "CompactFake", "finish"};
const Names builder_box = {"SearchCodebase", "Glob",        "LS",          "Grep",           "Read",
                           "WebSearch",      "DeleteFile",  "SearchReplace", "Write",        "RunCommand",
                           "CheckCommandStatus", "StopCommand", "GetDiagnostics", "OpenPreview", "CompactFake"};

Names with(Names base, std::initializer_list<std::string> tail) {
    base.insert(base.end(), tail);
    return base;
}

TEST(DevRoleToolBox, WithoutModelConfigurationEachRoleHasItsListInOrder) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    RoleWorld w;
    EXPECT_EQ(w.names(DevRoleKind::chat), search_box);
    EXPECT_EQ(w.names(DevRoleKind::code_review_summary), search_box);
    EXPECT_EQ(w.names(DevRoleKind::builder), with(builder_box, {"finish"}));
    EXPECT_EQ(w.names(DevRoleKind::builder_with_mcp), with(builder_box, {"run_mcp", "finish"}));
}

TEST(DevRoleToolBox, EnvironmentSwitchChoosesCompleteOverFinish) {
    struct Case {
        std::optional<std::string> value;
        std::string last;
    };
    for (const Case& c : {Case{"TRUE", "Complete"}, Case{"False", "finish"}, Case{"0", "finish"}, Case{"yes", "Complete"}}) {
        ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", c.value);
        RoleWorld w;
        for (DevRoleKind kind : {DevRoleKind::chat, DevRoleKind::code_review_summary, DevRoleKind::builder,
                                 DevRoleKind::builder_with_mcp}) {
            const Names names = w.names(kind);
            ASSERT_FALSE(names.empty());
            EXPECT_EQ(names.back(), c.last) << *c.value;
            const bool both = std::count(names.begin(), names.end(), "finish") +
                                  std::count(names.begin(), names.end(), "Complete") != 1;
            EXPECT_FALSE(both) << *c.value;
        }
    }
}

TEST(DevRoleToolBox, ModelSwitchesPlaceTheirToolsWhereEachRoleWantsThem) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    const Names base_chat_with_view = {"SearchCodebase", "Glob",           "LS",          "Grep",
                                       "view_files",     "CheckCommandStatus", "Read",   "WebSearch",
                                       "GetDiagnostics", "OpenPreview",    "CompactFake", "finish"};
    struct Case {
        std::string name;
        std::function<void(model::ModelExtraConfig&)> set;
        DevRoleKind kind;
        Names expected;
    };
    const std::vector<Case> cases = {
        {"view files, chat", [](auto& e) { e.v3_use_view_files_tool = true; }, DevRoleKind::chat, base_chat_with_view},
        {"view files, review", [](auto& e) { e.v3_use_view_files_tool = true; }, DevRoleKind::code_review_summary,
         search_box},
        {"view files, builder", [](auto& e) { e.v3_use_view_files_tool = true; }, DevRoleKind::builder,
         {"SearchCodebase", "Glob", "LS", "Grep", "view_files", "Read", "WebSearch", "DeleteFile", "SearchReplace",
          "Write", "RunCommand", "CheckCommandStatus", "StopCommand", "GetDiagnostics", "OpenPreview", "CompactFake",
          "finish"}},
        {"show diff, chat", [](auto& e) { e.enable_search_replace_apply_in_chat = true; }, DevRoleKind::chat,
         with({"show_diff"}, {"SearchCodebase", "Glob", "LS", "Grep", "Read", "CheckCommandStatus", "WebSearch",
                              "GetDiagnostics", "OpenPreview", "CompactFake", "finish"})},
        {"show diff, review", [](auto& e) { e.enable_search_replace_apply_in_chat = true; },
         DevRoleKind::code_review_summary,
         with({"show_diff"}, {"SearchCodebase", "Glob", "LS", "Grep", "Read", "CheckCommandStatus", "WebSearch",
                              "GetDiagnostics", "OpenPreview", "CompactFake", "finish"})},
        {"web fetch, chat", [](auto& e) { e.v3_enable_web_fetch_tool = true; }, DevRoleKind::chat,
         {"SearchCodebase", "Glob", "LS", "Grep", "Read", "CheckCommandStatus", "WebSearch", "WebFetch",
          "GetDiagnostics", "OpenPreview", "CompactFake", "finish"}},
        {"skill, knowledge, ask: chat", [](auto& e) {
             e.v3_enable_skill_tool = true;
             e.v3_enable_knowledge_tool = true;
             e.v3_enable_ask_user_question_tool = true;
         },
         DevRoleKind::chat, with(search_box, {"Skill", "Knowledge", "AskUserQuestion"})},
        {"skill, knowledge, ask: review", [](auto& e) {
             e.v3_enable_skill_tool = true;
             e.v3_enable_knowledge_tool = true;
             e.v3_enable_ask_user_question_tool = true;
         },
         DevRoleKind::code_review_summary, search_box},
        {"skill, knowledge, ask: builder", [](auto& e) {
             e.v3_enable_skill_tool = true;
             e.v3_enable_knowledge_tool = true;
             e.v3_enable_ask_user_question_tool = true;
         },
         DevRoleKind::builder, with(builder_box, {"finish", "Skill", "Knowledge", "AskUserQuestion"})},
        {"skill, knowledge, ask: builder with MCP", [](auto& e) {
             e.v3_enable_skill_tool = true;
             e.v3_enable_knowledge_tool = true;
             e.v3_enable_ask_user_question_tool = true;
         },
         DevRoleKind::builder_with_mcp, with(builder_box, {"run_mcp", "finish"})},
        {"apply patch, builder", [](auto& e) { e.replace_edit_tools_by_apply_patch = true; }, DevRoleKind::builder,
         {"SearchCodebase", "Glob", "LS", "Grep", "Read", "WebSearch", "DeleteFile", "ApplyPatch", "RunCommand",
          "CheckCommandStatus", "StopCommand", "GetDiagnostics", "OpenPreview", "CompactFake", "finish"}},
    };
    for (const auto& c : cases) {
        RoleWorld w;
        c.set(w.extra());
        EXPECT_EQ(w.names(c.kind), c.expected) << c.name;
    }
}

TEST(DevRoleToolBox, TodoWriteFollowsGetDiagnosticsOnlyWhenTodoListsAreOn) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    for (DevRoleKind kind : {DevRoleKind::builder, DevRoleKind::builder_with_mcp}) {
        RoleWorld w;
        w.todo->enabled = true;
        Names names = w.names(kind);
        auto at = std::find(names.begin(), names.end(), "GetDiagnostics");
        ASSERT_NE(at, names.end());
        ASSERT_NE(at + 1, names.end());
        EXPECT_EQ(*(at + 1), "TodoWrite");

        // The model turning todo lists off wins without asking the service.
        RoleWorld off;
        off.todo->enabled = true;
        off.extra().enable_todo_list = false;
        names = off.names(kind);
        EXPECT_EQ(std::count(names.begin(), names.end(), "TodoWrite"), 0);
        EXPECT_EQ(off.todo->asked, 0);
    }
    RoleWorld chat;
    chat.todo->enabled = true;
    const Names names = chat.names(DevRoleKind::chat);
    EXPECT_EQ(std::count(names.begin(), names.end(), "TodoWrite"), 0);
}

TEST(DevRoleToolBox, AskUserQuestionFollowsTheClientAndTheModel) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    struct Case {
        std::optional<chat::AskQuestionConfig> client;
        bool vond_mode;
        bool model_switch;
        bool added;
    };
    const chat::AskQuestionConfig unavailable{false, true, true};
    const chat::AskQuestionConfig ide_only{true, true, false};
    const Case cases[] = {
        {std::nullopt, false, true, true},  {std::nullopt, false, false, false}, {unavailable, false, true, false},
        {ide_only, false, true, true},      {ide_only, true, true, false},
    };
    for (const auto& c : cases) {
        RoleWorld w;
        w.extra().v3_enable_ask_user_question_tool = c.model_switch;
        w.env->ask = c.client;
        w.env->vond_mode = c.vond_mode;
        const Names names = w.names(DevRoleKind::chat);
        EXPECT_EQ(!names.empty() && names.back() == "AskUserQuestion", c.added)
            << c.client.has_value() << c.vond_mode << c.model_switch;
        EXPECT_EQ(is_ask_user_question_enabled(c.client, c.vond_mode, &w.extra()), c.added);
    }
    // Without any model configuration the tool is never offered.
    EXPECT_FALSE(is_ask_user_question_enabled(std::nullopt, false, nullptr));
}

TEST(DevRoleToolBox, ToolsThatCannotBeMadeAreDroppedAndTheFirstOfTwoKeepsItsPlace) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    RoleWorld w;
    w.source->unavailable = {"Read", "Glob", "LS", "Grep", "DeleteFile", "SearchReplace", "WebSearch"};
    EXPECT_EQ(w.names(DevRoleKind::builder),
              (Names{"SearchCodebase", "Write", "RunCommand", "CheckCommandStatus", "StopCommand", "GetDiagnostics",
                     "OpenPreview", "CompactFake", "finish"}));
}

TEST(DevRoleToolBox, AMissingBuiltInToolFailsTheRolesCreation) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    RoleWorld w;
    w.source->missing_builtin = {toolcall::ToolName::finish};
    auto box = w.box(DevRoleKind::chat);
    ASSERT_FALSE(box);
    EXPECT_EQ(box.error().text(), "Agent creation failed: built-in tool finish is not registered");

    // With "Complete" offered instead the missing "finish" is not needed.
    ScopedEnv on("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", "1");
    EXPECT_TRUE(w.box(DevRoleKind::chat));
}

TEST(EditTools, TheModelConfigurationChoosesTheEditingTools) {
    struct Case {
        std::string name;
        std::function<void(model::ModelExtraConfig&)> set;  // null: no configuration
        Names expected;
    };
    const std::vector<Case> cases = {
        {"absent", nullptr, {"SearchReplace", "Write"}},
        {"present, all unset", [](auto&) {}, {"SearchReplace", "Write"}},
        {"apply patch wins over everything",
         [](auto& e) {
             e.replace_edit_tools_by_apply_patch = true;
             e.v3_use_edit_file_update_replace_blocks = true;
             e.v3_enable_multi_edit_tool = true;
         },
         {"ApplyPatch"}},
        {"replace blocks", [](auto& e) { e.v3_use_edit_file_update_replace_blocks = true; },
         {"edit_file_update", "Write"}},
        {"edit file update off", [](auto& e) { e.v3_replace_edit_tools_by_edit_file_update = false; },
         {"Edit", "Write"}},
        {"multi edit", [](auto& e) { e.v3_enable_multi_edit_tool = true; }, {"SearchReplace", "MultiEdit", "Write"}},
    };
    for (const auto& c : cases) {
        FakeToolSource source;
        std::optional<model::ModelExtraConfig> extra;
        if (c.set) c.set(extra.emplace());
        ToolBoxAssembly box(source, extra ? &*extra : nullptr);
        add_edit_tools(box);
        EXPECT_EQ(names_of(**box.finish()), c.expected) << c.name;
    }
}

TEST(DevRoleRunOptions, EachRoleGivesItsSwitches) {
    using RO = wf::RunOptions;
    auto options = [](std::string strategy, std::uint8_t s2, std::uint8_t dummy, std::uint8_t s10) {
        RO o;
        o.compaction_strategy = std::move(strategy);
        o.switch_1 = 1;
        o.switch_2 = s2;
        o.dummy_tool_enabled = dummy;
        o.plan_mode_enabled = 0;
        o.switch_5 = 1;
        o.sub_agent_route_enabled = 0;
        o.summary_return_after_error = 0;
        o.parallel_agents_disabled = 1;
        o.is_top_level = 1;
        o.switch_10 = s10;
        return o;
    };
    struct Case {
        DevRoleKind kind;
        bool configured;  // strategy micro_compact_only and the dummy tool disabled
        RO expected;
    };
    const Case cases[] = {
        {DevRoleKind::chat, false, options("", 1, 1, 0)},
        {DevRoleKind::chat, true, options("micro_compact_only", 1, 0, 0)},
        {DevRoleKind::code_review_summary, false, options("", 0, 0, 0)},
        {DevRoleKind::code_review_summary, true, options("", 0, 0, 0)},
        {DevRoleKind::builder, false, options("", 1, 1, 1)},
        {DevRoleKind::builder, true, options("micro_compact_only", 1, 0, 1)},
        {DevRoleKind::builder_with_mcp, true, options("micro_compact_only", 1, 0, 1)},
    };
    for (const auto& c : cases) {
        RoleWorld w;
        if (c.configured) {
            w.extra().v3_vond_coder_cumulative_compaction_strategy = model::CumulativeCompactionStrategy::micro_compact_only;
            w.extra().v3_disable_nfc_dummy_tool = true;
        }
        for (bool sub : {false, true})
            EXPECT_EQ(w.role(c.kind)->run_options(w.env, sub), c.expected)
                << static_cast<int>(c.kind) << " configured " << c.configured;
    }
}

TEST(DevRoleIdentity, RolesAnswerTheirIdentityRoleAndToolDefinition) {
    struct Case {
        DevRoleKind kind;
        std::string id, name;
        AgentType type;
    };
    const Case cases[] = {
        {DevRoleKind::chat, "chat_v3", "Chat", AgentType::chat_v3},
        {DevRoleKind::code_review_summary, "code_review_summary", "Code Review Summary", AgentType::code_review_summary},
        {DevRoleKind::builder, "builder_v3", "Builder", AgentType::builder_v3},
        {DevRoleKind::builder_with_mcp, "builder_with_mcp_v3", "Builder with MCP", AgentType::builder_with_mcp_v3},
    };
    for (const auto& c : cases) {
        RoleWorld w;
        auto role = w.role(c.kind);
        EXPECT_EQ(role->id(), c.id);
        EXPECT_EQ(role->name(), c.name);
        EXPECT_EQ(role->agent_type(), c.type);
        EXPECT_EQ(role->flag_a(), 1);
        EXPECT_EQ(role->flag_b(), 0);
        EXPECT_EQ(role->planning_switches(), (wf::PlanningSwitches{0, 0, 1}));
        for (bool sub : {false, true}) EXPECT_EQ(role->agent_role(sub), wf::AgentRole::dev_main);
        EXPECT_TRUE(run(role->sub_agent_names(w.env, V2RunTaskConfig())).empty());
        auto definition = run(role->agent_tool_definition(w.env));
        ASSERT_TRUE(definition);
        EXPECT_EQ(definition->name, c.id);
        EXPECT_EQ(definition->agent_id, c.id);
        EXPECT_EQ(definition->kind, 3);
        EXPECT_FALSE(definition->alias);
        ASSERT_TRUE(definition->parameters.is_object());
        EXPECT_TRUE(definition->parameters.at("properties").as_object().contains("instruction"));
        EXPECT_FALSE(role->model_config_name(model::CustomModel()));
    }
}

TEST(DevRolePrompt, ChatAndBuildersUseTheDefaultProviderAndTheReviewThePlanProvider) {
    RoleWorld w;
    wf::FactoryServices services;
    for (DevRoleKind kind : {DevRoleKind::chat, DevRoleKind::builder, DevRoleKind::builder_with_mcp}) {
        auto provider = w.role(kind)->prompt_provider(w.env, services, false);
        EXPECT_TRUE(std::dynamic_pointer_cast<DefaultV3PromptProvider>(provider)) << static_cast<int>(kind);
        auto formatter = run(provider->get_default_formatter());
        EXPECT_TRUE(formatter);
    }
    auto review = w.role(DevRoleKind::code_review_summary)->prompt_provider(w.env, services, false);
    ASSERT_TRUE(review);
    EXPECT_FALSE(std::dynamic_pointer_cast<DefaultV3PromptProvider>(review));
}

TEST(DevRoleTools, TheReviewRoleAnswersItsToolsWithoutAFinishTool) {
    RoleWorld w;
    w.env->record_tool_names = {"Read", "finish", "Grep"};
    auto names = [](const std::vector<std::shared_ptr<framework::tool::Tool>>& tools) {
        Names out;
        for (const auto& t : tools) out.push_back(t->name());
        return out;
    };
    EXPECT_EQ(names(run(w.role(DevRoleKind::chat)->tools(w.env, false))), (Names{"Read", "finish", "Grep"}));
    EXPECT_EQ(names(run(w.role(DevRoleKind::code_review_summary)->tools(w.env, false))), (Names{"Read", "Grep"}));
    // The tool box the provider side asks for is the one the role fills through its hook.
    auto box = run(w.role(DevRoleKind::chat)->build_toolbox(V2RunTaskConfig(), w.env, {}));
    ASSERT_TRUE(box);
    EXPECT_EQ(names_of(**box), w.names(DevRoleKind::chat));
}

TEST(ReviewModelOverride, ForcesTheReviewSettingsAndKeepsTheRest) {
    RoleWorld w;
    auto chat = w.role(DevRoleKind::chat);
    EXPECT_FALSE(run(chat->model_config_override(model::CustomModel())));

    auto review = w.role(DevRoleKind::code_review_summary);
    auto from_nothing = run(review->model_config_override(model::CustomModel()));
    ASSERT_TRUE(from_nothing && from_nothing->extra_config);
    EXPECT_EQ(from_nothing->extra_config->v3_max_concurrent_tasks, 1u);

    model::CustomModel configured;
    configured.model_name = "m";
    auto& extra = configured.extra_config.emplace();
    extra.v3_max_concurrent_tasks = 8;
    extra.replace_edit_tools_by_apply_patch = true;
    extra.v3_async_compaction_token_limit_ratio = 0.4;
    extra.v3_enable_skill_tool = true;
    auto out = run(review->model_config_override(configured));
    ASSERT_TRUE(out && out->extra_config);
    const auto& e = *out->extra_config;
    EXPECT_EQ(out->model_name, "m");
    EXPECT_EQ(e.v3_compaction_token_limit_ratio, 1.0);
    EXPECT_EQ(e.v3_micro_compact_trigger_token_ratio, 0.85);
    EXPECT_EQ(e.v3_micro_compact_kept_token, 40000u);
    EXPECT_EQ(e.v3_micro_compact_min_token, 20000u);
    EXPECT_EQ(e.v3_max_concurrent_tasks, 1u);
    EXPECT_EQ(e.v3_vond_coder_disable_plan_mode, true);
    EXPECT_EQ(e.v3_parallel_agents_disabled, true);
    EXPECT_EQ(e.replace_edit_tools_by_apply_patch, false);
    EXPECT_EQ(e.v3_async_compaction_token_limit_ratio, 0.4);
    EXPECT_EQ(e.v3_enable_skill_tool, true);
}

struct FactoryWorld {
    std::shared_ptr<agent_v3::test::FakeAgentEnvironment> env = std::make_shared<agent_v3::test::FakeAgentEnvironment>();
    std::shared_ptr<agent_v3::test::FakeTaskEnvironment> task = std::make_shared<agent_v3::test::FakeTaskEnvironment>(env);
    agent_v3::test::RecordingGraphs graphs;
    std::unique_ptr<wf::DefaultAgentFactory> factory;
    FactoryWorld() {
        wf::FactoryServices services;
        services.model_manager = std::make_shared<model::SharedModelManager>();
        factory = std::make_unique<wf::DefaultAgentFactory>(std::move(services), wf::FactorySettings{}, graphs.builder());
    }
    wf::Created<std::unique_ptr<wf::CreatedAgent>> create(AgentType type) {
        V2RunTaskConfig base;
        base.task_id = "t";
        return run(factory->create_agent_with_depth_limit(type, base, task, nullptr, 0));
    }
};

TEST(RoleRegistration, TheFactoryBuildsEachRegisteredRole) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    FactoryWorld w;
    auto before = w.create(AgentType::chat_v3);
    ASSERT_FALSE(before);
    EXPECT_NE(before.error().text().find("has no role configuration yet"), std::string::npos);

    register_role_creators(*w.factory);
    for (AgentType type : {AgentType::chat_v3, AgentType::code_review_summary, AgentType::builder_v3,
                           AgentType::builder_with_mcp_v3, AgentType::code_reviewer}) {
        auto agent = w.create(type);
        ASSERT_TRUE(agent) << agent.error().text();
        const auto& parts = (*agent)->parts;
        EXPECT_EQ((*agent)->config->agent_type(), type);
        EXPECT_EQ(parts.graph_kind, wf::AgentRole::dev_main);
        EXPECT_TRUE(parts.prompt_provider);
        EXPECT_EQ(parts.run_options.is_top_level, 1);
        ASSERT_TRUE(parts.run_info);
        EXPECT_EQ(parts.run_info->name, (*agent)->config->id());
        // Over the real catalogue without the factory's tool services only the tools that need none
        // are made; the rest (and the tools this build lacks: Read, Glob, LS, Grep, the edit tools,
        // DeleteFile, WebSearch) are left out and the box keeps the order of what remains.
        EXPECT_EQ(names_of(*parts.toolbox), (Names{"CompactFake", "finish"}));
    }
    EXPECT_FALSE(role_creator(AgentType::ui_builder, nullptr));
}

}  // namespace
}  // namespace corvo::agent_process_v3

// The vond builder and vond coder roles: their tool boxes in order for each context, the master's
// sub-agent filter, run options, identity and tool definitions (the Search Agent's per-model
// spec), model configuration names, and the creations that fail: a definition text that is
// missing or unreadable, a Search Agent definition without params, a required tool missing.

#include "role_fakes.hpp"

#include "domain/agent_process_v3/roles.hpp"
#include "domain/agent_process_v3/vond/vond_roles.hpp"
#include "domain/model/model_manager.hpp"

#include <boost/json.hpp>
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
namespace bj = boost::json;
using VondRolesNames = std::vector<std::string>;
using K = VondRoleKind;

struct MentionEnvironment final : wf::AgentEnvironment {
    RoleEnvironment base;
    std::vector<wf::RequestMention> request_mentions;
    const model::CustomModel& model() const override { return base.agent_model; }
    const chat::AgentContext& agent_context() const override { return base.context; }
    std::optional<agent_v3::CoreMemoryType> core_memory_type() const override { return std::nullopt; }
    std::vector<wf::RequestMention> mentions() const override { return request_mentions; }
    std::optional<chat::AskQuestionConfig> ask_question_config() const override { return base.ask; }
};

struct VondWorld {
    std::shared_ptr<FakeToolSource> source = std::make_shared<FakeToolSource>();
    std::shared_ptr<FakeTodoList> todo = std::make_shared<FakeTodoList>();
    std::shared_ptr<MentionEnvironment> env = std::make_shared<MentionEnvironment>();
    std::shared_ptr<model::SharedModelManager> manager = std::make_shared<model::SharedModelManager>();
    agent::RoleTextLookup texts = agent::builtin_role_texts();

    RoleDeps deps() const {
        RoleDeps out;
        auto shared = source;
        out.tool_source = [shared](const V2RunTaskConfig&) { return std::make_unique<FakeToolSource>(*shared); };
        auto services = std::make_shared<framework::TypeRegistry>();
        services->set_global<std::shared_ptr<todo_list::TodoListService>>(todo);
        out.services = services;
        out.model_manager = manager;
        out.role_texts = texts;
        return out;
    }
    std::shared_ptr<VondRole> role(K kind) const {
        auto made = make_vond_role(kind, deps());
        EXPECT_TRUE(made) << (made ? "" : made.error().text());
        return made ? *made : nullptr;
    }
    VondRolesNames names(K kind, std::vector<std::shared_ptr<wf::CreatedAgent>> subs = {}) const {
        auto made = run(role(kind)->build_toolbox(V2RunTaskConfig(), env, std::move(subs)));
        if (!made) {
            ADD_FAILURE() << made.error().text();
            return {};
        }
        return names_of(**made);
    }
    model::ModelExtraConfig& extra() {
        if (!env->base.agent_model.extra_config) env->base.agent_model.extra_config.emplace();
        return *env->base.agent_model.extra_config;
    }
    void switches(bool dev, bool web, bool search) {
        model::ConfigExtraConfig flags;
        flags.enable_dev_builder = dev;
        flags.enable_web_development_agent = web;
        flags.enable_search_agent = search;
        auto guard = manager->try_write();
        const auto& m = env->base.agent_model;
        (**guard).maps.model_flags[model::model_config_key(env->base.context, model::RawChatFunction::builder,
                                                           m.config_name, m.is_preset)] = flags;
    }
};

VondRolesNames cat(std::initializer_list<VondRolesNames> parts) {
    VondRolesNames out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const VondRolesNames reads = {"SearchCodebase", "Glob", "LS", "Grep", "Read"};
const VondRolesNames commands = {"RunCommand", "CheckCommandStatus", "StopCommand"};
const VondRolesNames edits = {"DeleteFile", "SearchReplace", "Write"};
const VondRolesNames integrations = {"supabase_get_project", "supabase_apply_migration", "supabase_get_tables",
                            "stripe_get_config",    "get_llm_config",           "get_preview_console_logs",
                            "deploy_to_remote",     "init_env"};

TEST(VondRoleToolBox, WithoutModelConfigurationEachRoleHasItsListInOrder) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    const VondRolesNames dev = cat({reads, {"WebSearch"}, edits, commands, {"GetDiagnostics", "OpenPreview", "CompactFake"}});
    struct Case {
        K kind;
        VondRolesNames expected;
    };
    const Case cases[] = {
        {K::builder_master, cat({{"Task"}, reads, {"WebSearch"}, commands,
                                 {"GetDiagnostics", "OpenPreview", "CompactFake", "finish"}, edits, integrations})},
        {K::builder_dev, dev},
        {K::web_development, cat({dev, integrations})},
        {K::document, cat({reads, {"WebSearch", "CompactFake", "write_to_product_document",
                                   "edit_product_document_update"}})},
        {K::project_preparation, cat({reads, {"CompactFake"}, commands, {"SearchReplace", "Write", "init_env"}})},
        {K::coder_master, cat({{"Task"}, reads, {"WebSearch"}, commands, {"GetDiagnostics"}, edits,
                               {"ExitPlanMode", "OpenPreview", "CompactFake", "finish", "run_mcp"}})},
        {K::search, cat({reads, {"CompactFake"}})},
    };
    for (const auto& c : cases) {
        VondWorld w;
        EXPECT_EQ(w.names(c.kind), c.expected) << vond_role_identity(c.kind).id;
    }
}

TEST(VondRoleToolBox, ContextAndModelSwitchesShapeTheBoxes) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    auto count = [](const VondRolesNames& names, const std::string& name) { return std::count(names.begin(), names.end(), name); };
    {
        // An internal user in a worktree: no diagnostics, two integration tools, no deploy.
        VondWorld w;
        w.env->base.context.is_worktree = true;
        w.env->base.context.user_info.is_internal = true;
        for (K kind : {K::builder_master, K::web_development}) {
            const VondRolesNames names = w.names(kind);
            EXPECT_EQ(count(names, "GetDiagnostics"), 0);
            EXPECT_EQ(VondRolesNames(names.end() - 2, names.end()), (VondRolesNames{"get_preview_console_logs", "init_env"}));
            EXPECT_EQ(count(names, "supabase_get_project") + count(names, "deploy_to_remote"), 0);
        }
        EXPECT_EQ(count(w.names(K::coder_master), "GetDiagnostics"), 0);
    }
    {
        // Not internal but in a worktree: everything but deploy_to_remote.
        VondWorld w;
        w.env->base.context.is_worktree = true;
        const VondRolesNames names = w.names(K::builder_master);
        EXPECT_EQ(count(names, "deploy_to_remote"), 0);
        EXPECT_EQ(count(names, "supabase_get_project"), 1);
    }
    {
        // view_files right before Read in the search sets; the Document Agent holds both, the web
        // tools between them.
        VondWorld w;
        w.extra().v3_use_view_files_tool = true;
        EXPECT_EQ(w.names(K::document), cat({{"SearchCodebase", "Glob", "LS", "Grep", "view_files", "WebSearch", "Read",
                                               "CompactFake", "write_to_product_document",
                                               "edit_product_document_update"}}));
        for (K kind : {K::builder_master, K::builder_dev, K::search, K::coder_master}) {
            const VondRolesNames names = w.names(kind);
            auto view = std::find(names.begin(), names.end(), "view_files");
            ASSERT_NE(view, names.end()) << vond_role_identity(kind).id;
            EXPECT_EQ(*(view + 1), "Read") << vond_role_identity(kind).id;
        }
    }
    {
        // Routing set off: no Task; browser tools after run_mcp and before the skill tool.
        VondWorld w;
        w.extra().v3_sub_agent_route_enable = false;
        w.extra().enable_browser_tools = true;
        w.extra().v3_enable_skill_tool = true;
        const VondRolesNames names = w.names(K::coder_master);
        EXPECT_EQ(count(names, "Task"), 0);
        EXPECT_EQ(count(w.names(K::builder_master), "Task"), 0);
        auto mcp = std::find(names.begin(), names.end(), "run_mcp");
        ASSERT_NE(mcp, names.end());
        ASSERT_GE(names.end() - mcp, 17);
        EXPECT_EQ(*(mcp + 1), "browser_navigate");
        EXPECT_EQ(*(mcp + 15), "browser_wait_for");
        EXPECT_EQ(*(mcp + 16), "Skill");
    }
    {
        // Todo lists on: TodoWrite where each role wants it; the optimize strategy gives the
        // sub-agents "Complete" and the masters "Complete" in place of "finish".
        ScopedEnv on("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", "1");
        VondWorld w;
        w.todo->enabled = true;
        for (K kind : {K::builder_master, K::builder_dev, K::web_development, K::coder_master, K::search})
            EXPECT_EQ(count(w.names(kind), "TodoWrite"), 1) << vond_role_identity(kind).id;
        for (K kind : {K::document, K::project_preparation}) EXPECT_EQ(count(w.names(kind), "TodoWrite"), 0);
        for (K kind : {K::builder_master, K::builder_dev, K::web_development, K::document, K::project_preparation,
                       K::coder_master, K::search}) {
            const VondRolesNames names = w.names(kind);
            EXPECT_EQ(count(names, "Complete"), 1) << vond_role_identity(kind).id;
            EXPECT_EQ(count(names, "finish"), 0) << vond_role_identity(kind).id;
        }
    }
}

TEST(VondRoleToolBox, TheMasterWithAWebDevelopmentSubAgentAndAProductDocumentOnlyHandsOn) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    auto web = std::make_shared<wf::CreatedAgent>();
    framework::tool::ToolDefinition definition;
    definition.name = "WebDevelopmentTask";
    web->tool_definition = definition;
    VondWorld w;
    w.env->request_mentions = {{"file", "/w/.vemo/documents/prd.md"}};
    EXPECT_EQ(w.names(K::builder_master, {web}), (VondRolesNames{"Task", "CompactFake", "finish"}));
    // Without the document the full box is built.
    w.env->request_mentions = {{"file", "/w/docs/prd.md"}};
    EXPECT_GT(w.names(K::builder_master, {web}).size(), 3u);
}

// The masters make their Task tool themselves, over their sub-agents: the tool source is never
// asked for it, and its description lists each sub-agent as its parent's model calls it, with the
// tools of its box other than the finishing ones.
TEST(VondRoleToolBox, TheMastersTaskToolListsTheirSubAgents) {
    auto search = std::make_shared<wf::CreatedAgent>();
    framework::tool::ToolDefinition definition;
    definition.name = "search";
    definition.description = "Searches the workspace.";
    search->tool_definition = definition;
    search->parts.toolbox = std::make_shared<framework::tool::ToolBox>();
    for (const char* tool : {"Read", "finish", "Grep"})
        ASSERT_TRUE(search->parts.toolbox->add_tool(std::make_shared<agent_v3::test::NamedTool>(tool)));
    VondWorld w;
    w.source->unavailable = {"Task"};
    for (K kind : {K::coder_master, K::builder_master}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto made = run(w.role(kind)->build_toolbox(V2RunTaskConfig(), w.env, {search}));
        ASSERT_TRUE(made) << made.error().text();
        const auto task = (*made)->get("Task");
        ASSERT_TRUE(task);
        EXPECT_NE((*task)->description().find("- search: Searches the workspace.(Tools: Read, Grep)\n"), std::string::npos)
            << (*task)->description();
    }
}

TEST(VondBuilderMembers, TheMasterFiltersItsMembersByTheModelSwitchesAndTheDocument) {
    EXPECT_TRUE(names_product_document({{"file", "a/.vemo/documents/x.md"}}));
    EXPECT_FALSE(names_product_document({{"file", "a/docs/x.md"}}));
    EXPECT_FALSE(names_product_document({{"file", "a/.vemo/documents/x.txt"}}));

    const VondRolesNames members = {"DocumentTask", "search", "WebDevelopmentTask", "ProfessionalDevelopmentTask"};
    struct Case {
        bool dev, web, search, document;
        VondRolesNames expected;
    };
    const Case cases[] = {
        {false, false, false, false, {"DocumentTask"}},
        {true, true, true, false, members},
        {true, true, false, true, {"WebDevelopmentTask"}},
        {true, true, true, true, {"search", "WebDevelopmentTask"}},
        {true, false, false, true, {"DocumentTask"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vond_builder_member_filter(members, c.dev, c.web, c.search, c.document), c.expected)
            << c.dev << c.web << c.search << c.document;

    // Through the role: no catalogue entry offers only the document agent; the entry's switches
    // open the rest.
    VondWorld w;
    auto master = w.role(K::builder_master);
    EXPECT_EQ(run(master->sub_agent_names(w.env, V2RunTaskConfig())), (VondRolesNames{"DocumentTask"}));
    w.switches(true, true, true);
    EXPECT_EQ(run(master->sub_agent_names(w.env, V2RunTaskConfig())), members);

    auto coder = w.role(K::coder_master);
    EXPECT_EQ(run(coder->sub_agent_names(w.env, V2RunTaskConfig())), (VondRolesNames{"search"}));
    w.extra().v3_vond_coder_disable_sub_agents = true;
    EXPECT_TRUE(run(coder->sub_agent_names(w.env, V2RunTaskConfig())).empty());
    EXPECT_EQ(w.names(K::coder_master).front(), "Task");
}

TEST(VondRoleRunOptions, EachRoleGivesItsSwitches) {
    // strategy, s1, s2, dummy, plan, s5, route, summary, parallel, top, s10
    auto o = [](std::string strategy, std::array<std::uint8_t, 10> s) {
        wf::RunOptions out;
        out.compaction_strategy = std::move(strategy);
        std::tie(out.switch_1, out.switch_2, out.dummy_tool_enabled, out.plan_mode_enabled, out.switch_5,
                 out.sub_agent_route_enabled, out.summary_return_after_error, out.parallel_agents_disabled,
                 out.is_top_level, out.switch_10) = std::tuple_cat(s);
        return out;
    };
    struct Case {
        K kind;
        bool configured;  // strategy, dummy off, plan off, routing off, no summary, parallel disabled
        wf::RunOptions expected;
    };
    const Case cases[] = {
        {K::builder_master, false, o("", {1, 1, 1, 0, 1, 1, 0, 0, 0, 1})},
        {K::builder_master, true, o("micro_compact_only", {1, 1, 0, 0, 1, 0, 0, 1, 0, 1})},
        {K::builder_dev, false, o("", {1, 1, 1, 0, 1, 1, 1, 1, 0, 1})},
        {K::builder_dev, true, o("micro_compact_only", {1, 1, 0, 0, 1, 1, 0, 1, 0, 1})},
        {K::web_development, false, o("", {1, 1, 1, 0, 1, 1, 1, 1, 0, 1})},
        {K::document, false, o("", {1, 1, 1, 0, 1, 1, 1, 1, 0, 0})},
        {K::project_preparation, true, o("micro_compact_only", {1, 1, 0, 0, 1, 1, 0, 1, 0, 0})},
        {K::coder_master, false, o("", {1, 1, 1, 1, 1, 1, 0, 0, 0, 1})},
        {K::coder_master, true, o("micro_compact_only", {1, 1, 0, 0, 1, 0, 0, 1, 0, 1})},
        {K::search, false, o("", {1, 1, 1, 0, 1, 0, 1, 0, 0, 0})},
        {K::search, true, o("micro_compact_only", {1, 1, 0, 0, 1, 0, 0, 1, 0, 0})},
    };
    for (const auto& c : cases) {
        VondWorld w;
        if (c.configured) {
            auto& e = w.extra();
            e.v3_vond_coder_cumulative_compaction_strategy = model::CumulativeCompactionStrategy::micro_compact_only;
            e.v3_disable_nfc_dummy_tool = true;
            e.v3_vond_coder_disable_plan_mode = true;
            e.v3_sub_agent_route_enable = false;
            e.v3_sub_agent_summary_return_after_error = false;
            e.v3_parallel_agents_disabled = true;
        }
        EXPECT_EQ(w.role(c.kind)->run_options(w.env, true), c.expected)
            << vond_role_identity(c.kind).id << " configured " << c.configured;
    }
    // The Search Agent routes only when the model turns routing on.
    VondWorld on;
    on.extra().v3_sub_agent_route_enable = true;
    EXPECT_EQ(on.role(K::search)->run_options(on.env, true).sub_agent_route_enabled, 1);
}

TEST(VondRoleIdentity, RolesAnswerTheirIdentityToolDefinitionAndModelConfigurationName) {
    struct Case {
        K kind;
        std::string id, name;
        AgentType type;
        wf::AgentRole role;
        wf::PlanningSwitches planning;
        std::optional<std::string> config_name;
    };
    const Case cases[] = {
        {K::builder_master, "vond_builder", "VOND Builder", AgentType::vond_builder, wf::AgentRole::vond_builder_main,
         {0, 0, 1}, std::nullopt},
        {K::builder_dev, "ProfessionalDevelopmentTask", "Dev Agent", AgentType::vond_builder_dev,
         wf::AgentRole::vond_builder_sub, {0, 0, 2}, "dev_builder"},
        {K::web_development, "WebDevelopmentTask", "Web Development Agent", AgentType::vond_builder_web_development,
         wf::AgentRole::vond_builder_sub, {0, 0, 3}, "web_development_agent"},
        {K::document, "DocumentTask", "Document Agent", AgentType::vond_builder_document,
         wf::AgentRole::vond_builder_sub, {0, 0, 1}, "document_agent"},
        {K::project_preparation, "ProjectPreparationTask", "Project Preparation Agent",
         AgentType::vond_builder_project_preparation, wf::AgentRole::vond_builder_sub, {0, 0, 1}, std::nullopt},
        {K::coder_master, "vond_coder", "VOND Coder", AgentType::vond_coder, wf::AgentRole::dev_main, {0, 0, 1},
         std::nullopt},
        {K::search, "search", "Search Agent", AgentType::search, wf::AgentRole::dev_sub, {0, 0, 1}, "search_agent"},
    };
    for (const auto& c : cases) {
        VondWorld w;
        auto role = w.role(c.kind);
        EXPECT_EQ(role->id(), c.id);
        EXPECT_EQ(role->name(), c.name);
        EXPECT_EQ(role->agent_type(), c.type);
        EXPECT_EQ(role->agent_role(true), c.role);
        EXPECT_EQ(role->planning_switches(), c.planning) << c.id;
        EXPECT_EQ(role->model_config_name(model::CustomModel()), c.config_name) << c.id;
        auto definition = run(role->agent_tool_definition(w.env));
        ASSERT_TRUE(definition);
        EXPECT_EQ(definition->name, c.id);
        EXPECT_EQ(definition->agent_id, c.id);
        EXPECT_EQ(definition->kind, 3);
        if (vond_role_identity(c.kind).definition_key) {
            EXPECT_FALSE(definition->description.empty()) << c.id;
        }
        const auto& properties = definition->parameters.at("properties").as_object();
        // The Search Agent's schema is its definition's params as given; the others are completed.
        EXPECT_EQ(properties.contains("instruction"), c.kind != K::search) << c.id;
        EXPECT_EQ(properties.contains("query"), c.kind == K::search) << c.id;
    }
    EXPECT_TRUE(VondWorld().role(K::builder_dev)->companion());

    // The parent model's map names the sub-agents' configurations; the project preparation agent
    // never reads it.
    model::CustomModel parent;
    parent.extra_config.emplace().v3_sub_agent_model_config_names = std::map<std::string, std::string>{
        {"vond_builder_web_development", "web_cfg"}, {"vond_builder_document", "doc_cfg"}, {"search", "search_cfg"},
        {"vond_builder_project_preparation", "prep_cfg"}};
    VondWorld w;
    EXPECT_EQ(w.role(K::web_development)->model_config_name(parent), "web_cfg");
    EXPECT_EQ(w.role(K::document)->model_config_name(parent), "doc_cfg");
    EXPECT_EQ(w.role(K::search)->model_config_name(parent), "search_cfg");
    EXPECT_EQ(w.role(K::project_preparation)->model_config_name(parent), std::nullopt);
}

TEST(VondRoleIdentity, TheSearchAgentTakesTheModelsSpecWhenItHasOne) {
    VondWorld w;
    auto& m = w.env->base.agent_model;
    m.model_name = "m1";
    m.config_name = "c1";
    auto publish = [&](bj::value spec) {
        model::VondCoderPrompts prompts;
        prompts.agents[1].sub_agent_tool_prompt_info = std::move(spec);
        auto guard = w.manager->try_write();
        (**guard).maps.prompt_templates[model::model_prompt_config_key(
            w.env->base.context, model::RawChatFunction::vond_coder, m.config_name, m.model_name, m.is_preset)] =
            prompts;
    };
    auto role = w.role(K::search);
    const auto entity = run(role->agent_tool_definition(w.env));
    ASSERT_TRUE(entity);

    publish(bj::object{{"description", "find things"}});
    auto without_params = run(role->agent_tool_definition(w.env));
    EXPECT_EQ(without_params->description, "find things");
    EXPECT_EQ(without_params->parameters, entity->parameters);

    const bj::value params = bj::object{{"type", "object"}, {"properties", bj::object{{"q", bj::object{}}}}};
    publish(bj::object{{"description", "find"}, {"params", params}});
    auto with_params = run(role->agent_tool_definition(w.env));
    EXPECT_EQ(with_params->description, "find");
    EXPECT_EQ(with_params->parameters, params);
}

TEST(VondRoleCreation, AnUnreadableDefinitionOrAMissingRequiredToolFailsTheCreation) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    struct Case {
        std::string name;
        K kind;
        std::function<std::optional<std::string>(std::string_view)> texts;
        std::string error;
    };
    const Case cases[] = {
        {"missing", K::builder_dev, [](std::string_view) { return std::nullopt; },
         "Agent creation failed: role definition agent_dev_builder is missing"},
        {"not YAML", K::web_development, [](std::string_view) { return std::string("description: [unclosed"); },
         "Agent creation failed: role definition agent_vond_builder_web_development cannot be read: "},
        {"no description", K::document, [](std::string_view) { return std::string("params: {}"); },
         "Agent creation failed: role definition agent_ui_builder_requirement cannot be read: "},
        {"params not JSON", K::project_preparation,
         [](std::string_view) { return std::string("description: d\nparams: \"{not json\""); },
         "Agent creation failed: params of role definition agent_ui_builder_project_preparation are not JSON"},
        {"search without params", K::search, [](std::string_view) { return std::string("description: d"); },
         "Agent creation failed: role definition agent_vond_coder_search_agent gives no params"},
    };
    for (const auto& c : cases) {
        VondWorld w;
        w.texts = c.texts;
        auto made = make_vond_role(c.kind, w.deps());
        ASSERT_FALSE(made) << c.name;
        EXPECT_TRUE(made.error().text().starts_with(c.error)) << c.name << ": " << made.error().text();
    }

    struct Missing {
        K kind;
        toolcall::ToolName code;
        std::string error;
    };
    const Missing missing[] = {
        {K::project_preparation, toolcall::ToolName::init_env,
         "Agent creation failed: Failed to add init_env tool: built-in tool init_env is not registered"},
        {K::document, toolcall::ToolName::edit_product_document_update,
         "Agent creation failed: Failed to add edit_product_document_update tool: built-in tool "
         "edit_product_document_update is not registered"},
    };
    for (const auto& m : missing) {
        VondWorld w;
        w.source->missing_builtin = {m.code};
        auto box = run(w.role(m.kind)->build_toolbox(V2RunTaskConfig(), w.env, {}));
        ASSERT_FALSE(box);
        EXPECT_EQ(box.error().text(), m.error);
    }
    // init_env is only an integration tool for the masters and web development: left out, no failure.
    VondWorld w;
    w.source->missing_builtin = {toolcall::ToolName::init_env};
    EXPECT_TRUE(run(w.role(K::web_development)->build_toolbox(V2RunTaskConfig(), w.env, {})));
}

TEST(VondRoleRegistration, TheFactoryBuildsTheVondRolesAndReportsAFailedDefinition) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    auto env = std::make_shared<agent_v3::test::FakeAgentEnvironment>();
    auto task = std::make_shared<agent_v3::test::FakeTaskEnvironment>(env);
    agent_v3::test::RecordingGraphs graphs;
    wf::FactoryServices services;
    services.model_manager = std::make_shared<model::SharedModelManager>();
    wf::DefaultAgentFactory factory(std::move(services), wf::FactorySettings{}, graphs.builder());
    register_role_creators(factory);
    auto create = [&](AgentType type) {
        V2RunTaskConfig base;
        base.task_id = "t";
        return run(factory.create_agent_with_depth_limit(type, base, task, nullptr, 0));
    };
    struct Case {
        AgentType type;
        wf::AgentRole role;
    };
    for (const Case& c : {Case{AgentType::vond_builder, wf::AgentRole::vond_builder_main},
                          Case{AgentType::vond_coder, wf::AgentRole::dev_main},
                          Case{AgentType::vond_builder_dev, wf::AgentRole::vond_builder_sub},
                          Case{AgentType::search, wf::AgentRole::dev_sub}}) {
        auto agent = create(c.type);
        ASSERT_TRUE(agent) << agent.error().text();
        EXPECT_EQ((*agent)->parts.graph_kind, c.role);
        EXPECT_EQ((*agent)->config->agent_type(), c.type);
    }
    // The master without a catalogue entry starts only the document agent.
    auto master = create(AgentType::vond_builder);
    ASSERT_TRUE(master);
    ASSERT_EQ((*master)->parts.sub_agents.size(), 1u);
    EXPECT_EQ((*master)->parts.sub_agents[0]->config->id(), "DocumentTask");

    task->role_texts = [](std::string_view) { return std::string("description: [unclosed"); };
    auto failed = create(AgentType::vond_builder_dev);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with(
        "Agent creation failed: role definition agent_dev_builder cannot be read: "))
        << failed.error().text();
}

}  // namespace
}  // namespace corvo::agent_process_v3

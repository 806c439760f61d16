// The code reviewer, the refactor roles and the custom v3 agent: their tool boxes, tools and
// model override, the custom agent's groups, context, tool definition (its definition text and
// the model's spec), run options, and its creation through the factory from a stored agent.

#include "role_fakes.hpp"

#include "domain/agent_process_v3/common/custom_agent/custom_v3_agent.hpp"
#include "domain/agent_process_v3/common/default/prompt/prompt_provider.hpp"
#include "domain/agent_process_v3/dev/dev_roles.hpp"
#include "domain/agent_process_v3/dev/refactor_roles.hpp"
#include "domain/agent_process_v3/roles.hpp"
#include "domain/agent_v3/prompt_provider/plan_prompt_provider.hpp"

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
using OtherRolesNames = std::vector<std::string>;

// Exercises the review, refactor and custom agent roles against fakes, comparing whole tool lists,
// encoded model overrides, run options and tool definitions. A test sets up World, makes a role
// from deps(), then passes env into each call on that role. The fakes and the model manager are
// shared by pointer, so a change made after the role exists is still seen, while texts is copied
// by deps() and has to be replaced before it. The factory test leaves World out and goes through
// the registered creators with a stored agent instead.
struct World {
    std::shared_ptr<FakeToolSource> source = std::make_shared<FakeToolSource>();
    std::shared_ptr<FakeTodoList> todo = std::make_shared<FakeTodoList>();
    std::shared_ptr<RoleEnvironment> env = std::make_shared<RoleEnvironment>();
    std::shared_ptr<model::SharedModelManager> manager = std::make_shared<model::SharedModelManager>();
    agent::RoleTextLookup texts = agent::builtin_role_texts();

    RoleDeps deps() const {
        RoleDeps out;
        // The lambda below captures this local pointer rather than World itself, so the tool
        // source stays alive for as long as the role's dependencies do.
        auto shared = source;
        // Each call copies the fake as it stands at that moment, so one role cannot disturb the
        // source another role was given.
        out.tool_source = [shared](const V2RunTaskConfig&) { return std::make_unique<FakeToolSource>(*shared); };
        auto services = std::make_shared<framework::TypeRegistry>();
        // The type is spelled out so that the fake is registered under the service interface's
        // pointer type and not under its own.
        services->set_global<std::shared_ptr<todo_list::TodoListService>>(todo);
        out.services = services;
        out.model_manager = manager;
        out.role_texts = texts;
        return out;
    }
    // Emplaces the settings only when they are absent, so successive calls add flags to the same
    // object and do not wipe earlier ones.
    model::ModelExtraConfig& extra() {
        if (!env->agent_model.extra_config) env->agent_model.extra_config.emplace();
        return *env->agent_model.extra_config;
    }
};

// Compared element by element, so a tool added, dropped or moved breaks the checks on the reviewer
// and on all four refactor roles.
const OtherRolesNames review_box = {"SearchCodebase", "Glob",           "LS",          "Grep",        "Read", "CheckCommandStatus",
                          "WebSearch",      "GetDiagnostics", "OpenPreview", "CompactFake", "finish"};

TEST(ReviewAndRefactorRoles, TheyShareTheReviewBoxAndOverrideAndAnswerToolsWithoutFinish) {
    // The expected boxes are written for this variable being unset; a value inherited from the
    // shell could otherwise change them.
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    const RefactorRoleKind refactors[] = {RefactorRoleKind::scoper, RefactorRoleKind::finder,
                                          RefactorRoleKind::planner, RefactorRoleKind::incrementer};
    World w;
    // "finish" is recorded here on purpose: the tools() checks below expect the other two names
    // only, which shows that it is filtered out.
    w.env->record_tool_names = {"run_agent", "Read", "finish"};
    auto reviewer = *make_dev_role(DevRoleKind::code_reviewer, w.deps());
    EXPECT_EQ(reviewer->id(), "code_reviewer");
    EXPECT_EQ(reviewer->name(), "Code Reviewer");
    EXPECT_EQ(reviewer->agent_type(), AgentType::code_reviewer);
    // run drives the awaitable to its end; the first dereference unwraps the result and the second
    // the toolbox it points to.
    EXPECT_EQ(names_of(**run(reviewer->build_toolbox(V2RunTaskConfig(), w.env, {}))), review_box);
    // The cast gives null for a provider of another type, so this says only which provider the
    // reviewer does not use. The last test in the file follows the one it does use.
    EXPECT_FALSE(std::dynamic_pointer_cast<DefaultV3PromptProvider>(
        reviewer->prompt_provider(w.env, wf::FactoryServices(), false)));
    auto tool_names = [](const std::vector<std::shared_ptr<framework::tool::Tool>>& tools) {
        OtherRolesNames out;
        for (const auto& t : tools) out.push_back(t->name());
        return out;
    };
    EXPECT_EQ(tool_names(run(reviewer->tools(w.env, false))), (OtherRolesNames{"run_agent", "Read"}));

    // The expected value is computed by review_model_override itself, so the checks prove that
    // each role applies that shared function, not which settings it produces.
    model::CustomModel configured;
    configured.extra_config.emplace().v3_max_concurrent_tasks = 8;
    const bj::value expected = json::encode(review_model_override(configured));
    // An absent override becomes JSON null, so it is compared like any other value and never
    // dereferenced.
    auto encoded = [](const std::optional<model::CustomModel>& m) { return m ? json::encode(*m) : bj::value(); };
    EXPECT_EQ(encoded(run(reviewer->model_config_override(configured))), expected);

    // These ids, the types below and the refactors array above are read with one index, so a new
    // role has to be added at the same position in all three and to the loop bound.
    const std::string ids[] = {"refactor_scoper", "refactor_finder", "refactor_planner", "refactor_incrementer"};
    const AgentType types[] = {AgentType::refactor_scoper, AgentType::refactor_finder, AgentType::refactor_planner,
                               AgentType::refactor_incrementer};
    for (int i = 0; i < 4; ++i) {
        auto role = make_refactor_role(refactors[i], w.deps());
        ASSERT_TRUE(role);
        EXPECT_EQ((*role)->id(), ids[i]);
        EXPECT_EQ((*role)->agent_type(), types[i]);
        // The refactor roles build their box and list their tools synchronously from a raw
        // environment pointer, so there is no run here; their model override is still awaited.
        EXPECT_EQ(names_of(**(*role)->build_toolbox(V2RunTaskConfig(), w.env.get())), review_box);
        EXPECT_EQ(tool_names((*role)->tools(w.env.get())), (OtherRolesNames{"run_agent", "Read"}));
        EXPECT_EQ(encoded(run((*role)->model_config_override(configured))), expected);
    }

    // WebFetch joins the reviewer's box but never a refactor box; show_diff leads both.
    World fetch;
    fetch.extra().v3_enable_web_fetch_tool = true;
    fetch.extra().enable_search_replace_apply_in_chat = true;
    const OtherRolesNames reviewed = names_of(**run((*make_dev_role(DevRoleKind::code_reviewer, fetch.deps()))
                                              ->build_toolbox(V2RunTaskConfig(), fetch.env, {})));
    EXPECT_EQ(reviewed.front(), "show_diff");
    // Reads the element right after WebSearch, which pins the position of WebFetch and not just
    // its presence. It relies on WebSearch being in the box with something behind it, as in
    // review_box.
    EXPECT_EQ(*(std::find(reviewed.begin(), reviewed.end(), "WebSearch") + 1), "WebFetch");
    const OtherRolesNames refactored =
        names_of(**(*make_refactor_role(RefactorRoleKind::finder, fetch.deps()))->build_toolbox(V2RunTaskConfig(), fetch.env.get()));
    EXPECT_EQ(refactored.front(), "show_diff");
    EXPECT_EQ(std::count(refactored.begin(), refactored.end(), "WebFetch"), 0);
}

// Makes a custom agent with the fixed id "agent-1" and unique name "my_agent", which later checks
// repeat literally. Each group name becomes one entry of the built-in tool list, and with_mcp adds
// a single default MCP entry, which is enough for run_mcp to appear in the box.
agent::Agent stored_agent(std::vector<std::string> groups, bool with_mcp = false) {
    agent::Agent a = agent::new_agent_entity(AgentType::custom_v3, "Mine", "agent-1");
    a.unique_name = "my_agent";
    a.description = "does my things";
    for (auto& g : groups) a.built_in_tool_list.push_back({std::move(g)});
    if (with_mcp) a.mcp_list.emplace_back();
    return a;
}

// Makes the role and returns the names in its box. The world's flags have to be set before the
// call, because the box is built within it.
OtherRolesNames custom_box(World& w, agent::Agent stored, V2RunTaskConfig run_config = {}) {
    auto role = make_custom_v3_agent(std::move(stored), w.deps());
    EXPECT_TRUE(role);
    auto box = run((*role)->build_toolbox(std::move(run_config), w.env, {}));
    EXPECT_TRUE(box);
    // ASSERT macros work only in functions returning void, so a failed box is reported above and
    // then becomes an empty list, which matches no expectation.
    return box ? names_of(**box) : OtherRolesNames();
}

TEST(CustomV3Agent, ToolGroupsAndContextChooseItsTools) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    {
        World w;
        // An agent with no groups still gets these four tools; the cases below add to them or take
        // away from them.
        EXPECT_EQ(custom_box(w, stored_agent({})), (OtherRolesNames{"GetDiagnostics", "CompactFake", "Skill", "finish"}));
    }
    {
        // Every group, MCP servers, todo lists, the ask tool, knowledge: in the role's order.
        World w;
        w.todo->enabled = true;
        w.extra().v3_enable_ask_user_question_tool = true;
        w.extra().v3_enable_knowledge_tool = true;
        w.extra().v3_enable_web_fetch_tool = true;
        // The groups are passed out of order to show that their order has no effect: "preview"
        // comes first here, yet OpenPreview lands near the end of the box.
        EXPECT_EQ(custom_box(w, stored_agent({"preview", "terminal", "edit", "web_search", "readonly", "system"}, true)),
                  (OtherRolesNames{"SearchCodebase", "Glob", "LS", "Grep", "Read", "WebSearch", "WebFetch", "DeleteFile",
                         "SearchReplace", "Write", "RunCommand", "CheckCommandStatus", "StopCommand", "GetDiagnostics",
                         "TodoWrite", "AskUserQuestion", "OpenPreview", "CompactFake", "run_mcp", "Skill",
                         "Knowledge", "finish"}));
    }
    {
        // Apply patch replaces the editing tools; a sub-agent gets no ask tool; a worktree no diagnostics.
        World w;
        // DeleteFile survives this switch; of the "edit" tools only SearchReplace and Write give
        // way to ApplyPatch.
        w.extra().replace_edit_tools_by_apply_patch = true;
        w.extra().v3_enable_ask_user_question_tool = true;
        w.env->context.is_worktree = true;
        V2RunTaskConfig sub;
        // A parent agent type is what marks the run as a sub-agent's, so AskUserQuestion stays out
        // although its flag is on.
        sub.parent_agent_type = AgentType::vond_coder;
        EXPECT_EQ(custom_box(w, stored_agent({"edit", "terminal"}), sub),
                  (OtherRolesNames{"DeleteFile", "ApplyPatch", "RunCommand", "CheckCommandStatus", "StopCommand",
                         "CompactFake", "Skill", "finish"}));
    }
}

TEST(CustomV3Agent, RunOptionsRoleAndToolDefinitionFollowTheLevelAndTheModel) {
    World w;
    auto role = *make_custom_v3_agent(stored_agent({}), w.deps());
    // One role object serves both levels; the flag passed to each call, true for a sub-agent,
    // decides which answer it gives.
    EXPECT_EQ(role->agent_role(false), wf::AgentRole::dev_main);
    EXPECT_EQ(role->agent_role(true), wf::AgentRole::dev_sub);
    EXPECT_EQ(role->flag_a(), 1);
    EXPECT_EQ(role->flag_b(), 1);
    // Both option sets are taken before the settings change below, so they show the defaults: only
    // the sub-agent returns a summary after an error.
    const auto top = role->run_options(w.env, false);
    const auto sub = role->run_options(w.env, true);
    EXPECT_EQ(top.compaction_strategy, "");
    EXPECT_EQ(top.dummy_tool_enabled, 1);
    EXPECT_EQ(top.sub_agent_route_enabled, 0);
    EXPECT_EQ(std::make_tuple(top.is_top_level, top.summary_return_after_error), std::make_tuple(1, 0));
    EXPECT_EQ(std::make_tuple(sub.is_top_level, sub.summary_return_after_error), std::make_tuple(0, 1));
    // The role already exists at this point, so the new values show that run_options reads the
    // environment on every call and keeps no copy.
    w.extra().v3_sub_agent_summary_return_after_error = false;
    w.extra().v3_sub_agent_route_enable = true;
    EXPECT_EQ(role->run_options(w.env, true).summary_return_after_error, 0);
    EXPECT_EQ(role->run_options(w.env, true).sub_agent_route_enabled, 1);
    // With routing on, the sub-agents are not offered as tools.
    auto child = std::make_shared<wf::CreatedAgent>();
    // The child does carry a tool definition, so the empty list below can come only from routing
    // and not from the child having nothing to offer.
    child->tool_definition = framework::tool::ToolDefinition();
    EXPECT_TRUE(role->sub_agent_tool_definitions(w.env, false, {child}).empty());

    // The tool definition: tool name, the definition text's params, the model's params over them.
    auto definition = run(role->agent_tool_definition(w.env));
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->name, "my_agent");
    EXPECT_EQ(definition->agent_id, "agent-1");
    EXPECT_EQ(definition->description, "does my things");
    EXPECT_TRUE(definition->parameters.at("properties").as_object().contains("task"));

    // Uses "goal" where the definition text declares "task", so the two sources of parameters
    // cannot be confused.
    const bj::value params = bj::object{{"type", "object"}, {"properties", bj::object{{"goal", bj::object{}}}}};
    model::VondCoderPrompts prompts;
    // The description is a decoy: only the params may be taken from the model's prompts, and the
    // stored agent's own description has to survive.
    prompts.agents[3].sub_agent_tool_prompt_info = bj::object{{"description", "ignored"}, {"params", params}};
    {
        // The block ends the write guard's life before the definition is asked for again. The key
        // is built from the environment's own model fields, so the role's lookup for the same
        // model finds this entry.
        const auto& m = w.env->agent_model;
        auto guard = w.manager->try_write();
        (**guard).maps.prompt_templates[model::model_prompt_config_key(
            w.env->context, model::RawChatFunction::vond_coder, m.config_name, m.model_name, m.is_preset)] = prompts;
    }
    auto overridden = run(role->agent_tool_definition(w.env));
    EXPECT_EQ(overridden->parameters, params);
    EXPECT_EQ(overridden->description, "does my things");

    // Stored without a unique name: offered under the agent's id, never under an empty name.
    agent::Agent unnamed = stored_agent({});
    unnamed.unique_name.clear();
    auto unnamed_role = *make_custom_v3_agent(std::move(unnamed), w.deps());
    // The fallback name is "run_agent_" followed by the id "agent-1".
    EXPECT_EQ(unnamed_role->tool_name(), "run_agent_agent-1");
    EXPECT_EQ(run(unnamed_role->agent_tool_definition(w.env))->name, "run_agent_agent-1");

    // A definition text without params falls back to the one "instruction" property.
    World plain;
    // Replaced before deps() is called, since deps() copies the lookup. It returns the same text
    // for every key.
    plain.texts = [](std::string_view) { return std::string("description: d"); };
    auto fallback = run((*make_custom_v3_agent(stored_agent({}), plain.deps()))->agent_tool_definition(plain.env));
    EXPECT_TRUE(fallback->parameters.at("properties").as_object().contains("instruction"));
}

TEST(CustomV3Agent, TheFactoryBuildsItFromTheStoredAgentOrFailsItsCreation) {
    ScopedEnv strategy("VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY", std::nullopt);
    auto env = std::make_shared<agent_v3::test::FakeAgentEnvironment>();
    auto task = std::make_shared<agent_v3::test::FakeTaskEnvironment>(env);
    auto stored = std::make_shared<agent_v3::test::StoredAgents>();
    // Stored under the same id that create() passes as the agent kind, which is how the factory's
    // lookup finds it.
    stored->overrides["agent-1"] = stored_agent({"readonly"});
    task->agents = stored;
    agent_v3::test::RecordingGraphs graphs;
    wf::DefaultAgentFactory factory(wf::FactoryServices(), wf::FactorySettings{}, graphs.builder());
    // Has to run before the first create(), because it gives the factory the creators for these
    // roles.
    register_role_creators(factory);
    auto create = [&](std::string name) {
        V2RunTaskConfig base;
        base.task_id = "t";
        return run(factory.create_agent_with_depth_limit(wf::AgentKind(std::move(name)), base, task, nullptr, 0));
    };
    auto agent = create("agent-1");
    ASSERT_TRUE(agent) << agent.error().text();
    EXPECT_EQ((*agent)->config->id(), "agent-1");
    EXPECT_EQ((*agent)->parts.graph_kind, wf::AgentRole::dev_main);

    // Swapped after the factory has already built the agent once, so the failure below shows that
    // the text is read again at each creation. Only one key is broken, by a bracket that is never
    // closed; the others fall through to the built-in texts.
    task->role_texts = [](std::string_view key) -> std::optional<std::string> {
        if (key == "agent_vond_coder_custom_sub_agent") return std::string("description: [");
        return agent::builtin_role_texts()(key);
    };
    auto failed = create("agent-1");
    ASSERT_FALSE(failed);
    // Only the start of the message is compared, so the parser's own wording after the colon may
    // change.
    EXPECT_TRUE(failed.error().text().starts_with(
        "Agent creation failed: role definition agent_vond_coder_custom_sub_agent cannot be read: "))
        << failed.error().text();
}

// The review roles keep the default prompt provider: the plan prompt provider, whose formatter is
// the one start-up registers among the agents' services; without one it has none.
TEST(ReviewAndRefactorRoles, TheReviewRolesRenderThroughTheRegisteredPlanPromptFormatter) {
    // The body is never run by this test; only the address of the instance matters, to show that
    // the lookup returns this very object.
    class Formatter final : public agent_v3::prompt_provider::V3PromptFormatter {
    public:
        boost::asio::awaitable<agent_v3::prompt_provider::FormatterResult> render(framework::prompt::RenderContext) override {
            co_return agent_v3::RenderResult{};
        }
    };
    World w;
    auto formatter = std::make_shared<Formatter>();
    wf::FactoryServices services;
    // Registered before the roles are asked for a provider, in the services object that is then
    // passed to them.
    services.extensions->set_global<agent_v3::prompt_provider::PlanPromptFormatterSlot>({formatter});
    for (const auto kind : {DevRoleKind::code_reviewer, DevRoleKind::code_review_summary}) {
        auto role = *make_dev_role(kind, w.deps());
        auto found = run(agent_v3::prompt_provider::default_v3_formatter(role->prompt_provider(w.env, services, false)));
        ASSERT_TRUE(found) << role->id();
        EXPECT_EQ(found->get(), formatter.get()) << role->id();
        // The same role is asked again with empty services, so the failure shows that the
        // formatter comes from the services passed in and is not remembered from the call above.
        auto none = run(agent_v3::prompt_provider::default_v3_formatter(
            role->prompt_provider(w.env, wf::FactoryServices(), false)));
        ASSERT_FALSE(none);
        EXPECT_NE(none.error().text().find("No default prompt formatter registered"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvo::agent_process_v3

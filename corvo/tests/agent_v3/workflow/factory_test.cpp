// The default agent factory: each type built here becomes an agent with its sub-agents, tool box,
// providers and limits; the depth limit, missing creators, failing roles and custom tool lists.

#include "factory_fakes.hpp"

#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"
#include "domain/agent_v3/workflow/agents.hpp"

#include "../../telemetry_bridge/log_capture.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::workflow {
namespace {

using test::names_of;
using test::run;
using test::ScopedEnv;

// Member order matters: task is initialised from env, so env must be declared first. The factory
// comes last and is therefore destroyed before the things it was given.
struct Fixture {
    std::shared_ptr<test::FakeAgentEnvironment> env = std::make_shared<test::FakeAgentEnvironment>();
    std::shared_ptr<test::FakeTaskEnvironment> task = std::make_shared<test::FakeTaskEnvironment>(env);
    test::RecordingGraphs graphs;
    test::WriterServices writers;
    std::unique_ptr<DefaultAgentFactory> factory;

    // With tool_services false the factory gets no registry, hence no writers and no legacy
    // contexts, though the writers member still exists.
    explicit Fixture(bool tool_services = true) {
        FactoryServices services;
        services.model_manager = std::make_shared<model::SharedModelManager>();
        if (tool_services) services.extensions = writers.tools.registry;
        factory = std::make_unique<DefaultAgentFactory>(std::move(services), FactorySettings{}, graphs.builder());
        // The lists name more than the tool boxes will hold: tests below expect run_agent,
        // agent_finish and finish to be absent from the result.
        env->tools_by_agent["ui_builder"] = {"Read", "run_agent", "agent_finish"};
        env->tools_by_agent["vond_coding"] = {"Read", "write_to_file", "finish"};
    }

    // The model name set here reappears as parent_model_name in the run configuration of each
    // sub-agent.
    V2RunTaskConfig base() const {
        V2RunTaskConfig c;
        c.task_id = "t";
        c.gen_task_context.model_info.config_name = "cfg";
        c.gen_task_context.model_info.model_name = "parent-model";
        return c;
    }

    // Each creation starts from a fresh base(). The kind is either a built-in type or a string for
    // a custom agent; level is the depth at which the creation claims to run.
    Created<std::unique_ptr<CreatedAgent>> create(AgentKind kind, std::uint32_t level = 0) {
        return run(factory->create_agent_with_depth_limit(std::move(kind), base(), task, nullptr, level));
    }
};

TEST(DefaultAgentFactory, BuildsEachTypeOfThisIssueWithItsParts) {
    // Both variables are unset so that the defaults 5 and 300 checked below do not depend on the
    // shell that starts the tests.
    ScopedEnv a("VEMO_V3_MAX_CONCURRENT_TASKS", std::nullopt);
    ScopedEnv b("VEMO_V3_CONCURRENT_TASK_TIMEOUT", std::nullopt);
    for (AgentType type : {AgentType::ui_builder_requirement, AgentType::ui_builder_project_preparation,
                           AgentType::ui_builder_coding, AgentType::ui_builder_dev}) {
        // A new fixture for each type, as graphs.kinds would otherwise still hold the entries of
        // the types before.
        Fixture f;
        auto agent = f.create(type);
        // A failed ASSERT leaves the whole test, which protects the dereferences below but also
        // skips the remaining types.
        ASSERT_TRUE(agent) << agent.error().text();
        const auto& parts = (*agent)->parts;
        EXPECT_EQ((*agent)->run_config.agent_type, type);
        EXPECT_TRUE(parts.sub_agents.empty());
        EXPECT_TRUE(parts.providers->get(framework::llm::LLMProviderKind::OpenRouter));
        EXPECT_TRUE(parts.providers->get(framework::llm::LLMProviderKind::DeepSeek));
        EXPECT_TRUE(parts.prompt_provider);
        EXPECT_EQ(parts.max_concurrent_tasks, 5u);
        EXPECT_EQ(parts.concurrent_task_timeout_secs, 300u);
        // One definition for each distinct tool: names_of counts a tool with aliases once, so
        // aliases must not add definitions.
        EXPECT_EQ(parts.tool_definitions.size(), names_of(*parts.toolbox).size());
        // Created directly, these types get the main graph, although the coding and dev agents get
        // the sub graph when made under ui_builder.
        EXPECT_EQ(*f.graphs.kinds, (std::vector<AgentRole>{AgentRole::ui_builder_main}));
        // The configuration may be stored under its own id or under the built-in name of the type;
        // either is accepted.
        EXPECT_TRUE(f.factory->configs().get((*agent)->config->id()) || f.factory->configs().get(
                                                                           *builtin_agent_name(type)));
    }
}

TEST(DefaultAgentFactory, TheVondBuilderGetsItsThreeSubAgentsOfferedAsTools) {
    Fixture f;
    auto agent = f.create(AgentType::ui_builder);
    ASSERT_TRUE(agent) << agent.error().text();
    const auto& parts = (*agent)->parts;
    std::vector<std::string> ids;
    for (const auto& sub : parts.sub_agents) {
        // Collected in the order of creation, since the check below compares the sequence and not
        // just the set.
        ids.push_back(sub->config->id());
        EXPECT_TRUE(sub->is_sub_agent);
        EXPECT_TRUE(sub->parts.sub_agents.empty());
        // The sub-agent records the type and the model name of its parent, here ui_builder and the
        // parent-model of base().
        EXPECT_EQ(sub->run_config.parent_agent_type, AgentType::ui_builder);
        EXPECT_EQ(sub->run_config.parent_model_name, "parent-model");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"vond_document", "vond_coding", "vond_dev_builder"}));
    ASSERT_EQ(parts.sub_agent_tools.size(), 3u);
    // The offered name is run_agent_ followed by the agent id, and index 1 matches the position of
    // vond_coding in ids.
    EXPECT_EQ(parts.sub_agent_tools[1].name, "run_agent_vond_coding");
    // Of the three names listed for ui_builder only Read stays. The sub-agents are offered through
    // sub_agent_tools and do not appear in the tool box.
    EXPECT_EQ(names_of(*parts.toolbox), (std::vector<std::string>{"Read"}));
    // Index 1 is vond_coding: its finish entry is gone, while write_to_file is kept because this
    // fixture supplies the writers.
    EXPECT_EQ(names_of(*parts.sub_agents[1]->parts.toolbox), (std::vector<std::string>{"Read", "write_to_file"}));
    // Three sub entries before the main one show that the graphs of the sub-agents are asked for
    // before the graph of their supervisor.
    EXPECT_EQ(*f.graphs.kinds, (std::vector<AgentRole>{AgentRole::ui_builder_sub, AgentRole::ui_builder_sub,
                                                       AgentRole::ui_builder_sub, AgentRole::ui_builder_main}));
    // Made by the test at level 0, the supervisor itself has no parent.
    EXPECT_FALSE((*agent)->run_config.parent_agent_type);
}

// The vond write tools are the catalogue's fronts over the registry's writers: a call runs in the
// contexts of the tool services, whatever the call's own context holds.
TEST(DefaultAgentFactory, TheVondWriteToolsRunTheRegistrysWritersOverTheToolServices) {
    // called is the name used in the call; document tells which of the two recorders must receive
    // it.
    struct Case {
        AgentType type;
        std::string called;
        bool document;
    };
    // The two requirement rows use different names and expect the same document writer, so both
    // names must lead to one tool.
    const Case cases[] = {
        {AgentType::ui_builder_coding, "write_to_file", false},
        {AgentType::ui_builder_dev, "write_to_file", false},
        {AgentType::ui_builder_project_preparation, "write_to_file", false},
        {AgentType::ui_builder_requirement, "write_to_product_document", true},
        {AgentType::ui_builder_requirement, "write_to_document", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.called + " of " + std::string(agent_type_as_str(c.type)));
        Fixture f;
        auto agent = f.create(c.type);
        ASSERT_TRUE(agent) << agent.error().text();
        // The call brings an empty context of its own, so the writer can only be reached through
        // the registry given to the factory.
        auto outcome = run((*agent)->parts.toolbox->call(
            c.called, framework::tool::ToolContext(), boost::json::parse(R"({"file_path":"a.md","content":"x"})")));
        ASSERT_TRUE(outcome) << outcome.error().text();
        // An outcome that holds a value is not yet a success: a tool can answer with a
        // FailResponse as its value, so that case is checked separately.
        const auto* failed = std::get_if<framework::tool::FailResponse>(&*outcome);
        EXPECT_FALSE(failed) << (failed ? failed->error_message : "");
        const auto& writer = c.document ? *f.writers.document : *f.writers.file;
        // ASSERT rather than EXPECT, because calls[0] below needs an entry. Exactly one also rules
        // out a call that was forwarded twice.
        ASSERT_EQ(writer.calls.size(), 1u);
        EXPECT_EQ(writer.calls[0].at("file_path"), "a.md");
        EXPECT_EQ(writer.calls[0].at("content"), "x");
        // The other recorder must stay empty, or the call went to both writers.
        EXPECT_TRUE((c.document ? f.writers.file : f.writers.document)->calls.empty());
    }
}

TEST(DefaultAgentFactory, AVondWriteToolTheToolServicesCannotMakeIsLeftOutWithTheReasonLogged) {
    // No registry is passed, while the environment still lists write_to_file for vond_coding.
    Fixture f(false);
    // Must exist before the creation, as the message is logged while the agent is being built.
    bridge_test::LogCapture logs;
    auto agent = f.create(AgentType::ui_builder_coding);
    ASSERT_TRUE(agent) << agent.error().text();
    // The creation still succeeds; only the write tool drops out and Read stays.
    EXPECT_EQ(names_of(*(*agent)->parts.toolbox), (std::vector<std::string>{"Read"}));
    EXPECT_EQ(logs.count("vond_coding has no write tool: write_to_file: "), 1u);
}

TEST(DefaultAgentFactory, ASubAgentsOwnSubAgentsAreDroppedAndDuplicatesMadeOnce) {
    Fixture f;
    auto stored = std::make_shared<test::StoredAgents>();
    // A copy of the catalogue record, so the edits below do not reach other tests.
    agent::Agent master = agent::find_builtin_agent("ui_builder")->agent;
    // The same member twice must give one sub-agent, not two.
    master.members = {"vond_coding", "vond_coding"};
    agent::Agent coding = agent::find_builtin_agent("vond_coding")->agent;
    // A nested member: vond_coding would have vond_document under it if sub-agents could own
    // sub-agents.
    coding.members = {"vond_document"};
    stored->overrides["ui_builder"] = master;
    stored->overrides["vond_coding"] = coding;
    // Works after the fixture is built because the task environment reads this field each time its
    // creator input is asked for.
    f.task->agents = stored;
    auto agent = f.create(AgentType::ui_builder);
    ASSERT_TRUE(agent) << agent.error().text();
    // The size check must come first, since the next line reads element 0.
    ASSERT_EQ((*agent)->parts.sub_agents.size(), 1u);
    EXPECT_TRUE((*agent)->parts.sub_agents[0]->parts.sub_agents.empty());
}

TEST(DefaultAgentFactory, FailuresAreAgentCreationErrors) {
    Fixture f;
    // A level equal to the limit is already too deep: the limit is 2 and level 2 is refused.
    auto deep = f.create(AgentType::ui_builder_coding, 2);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(),
              "Agent creation failed: Reached maximum recursive depth limit 2, unable to create more sub-agents "
              "(current level: 2)");

    auto unregistered = f.create(AgentType::chat);
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().text(), "Agent creation failed: agent Chat not registered");

    // Only the start of the message is compared here; the whole text is printed if it differs.
    auto role = f.create(AgentType::chat_v3);
    ASSERT_FALSE(role);
    EXPECT_TRUE(role.error().text().starts_with("Agent creation failed: agent ChatV3")) << role.error().text();

    // A string selects a custom agent. The error names CustomV3, not the text that was passed.
    auto custom = f.create(std::string("my agent"));
    ASSERT_FALSE(custom);
    EXPECT_TRUE(custom.error().text().starts_with("Agent creation failed: agent CustomV3")) << custom.error().text();

    // The default graph builder builds the agent's graph (kind 0, a supervisor graph).
    DefaultAgentFactory standin(FactoryServices{});
    // Empty services and no settings are enough here. Unlike the recording builder, which returns
    // a null graph, this factory must give the agent a real one.
    auto built = run(standin.create_agent(AgentType::ui_builder_coding, f.base(), f.task, nullptr));
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_TRUE((*built)->graph);
}

TEST(DefaultAgentFactory, AnUnreadableRoleTextOfASubAgentFailsTheCreationInsteadOfStopping) {
    Fixture f;
    // Spoils a single key and passes the others on to the built-in texts, so the failure can only
    // come from the coding role.
    f.task->role_texts = [](std::string_view key) -> std::optional<std::string> {
        // The bracket opens a list that is never closed, so the text cannot be parsed.
        if (key == "agent_ui_builder_coding") return std::string("description: [unclosed");
        return agent::builtin_role_texts()(key);
    };
    auto agent = f.create(AgentType::ui_builder);
    // One unreadable sub-agent fails the supervisor as a whole; it is not created with the
    // remaining two.
    ASSERT_FALSE(agent);
    EXPECT_TRUE(agent.error().text().starts_with(
        "Agent creation failed: role definition agent_ui_builder_coding cannot be read"))
        << agent.error().text();
}

TEST(DefaultAgentFactory, CoreMemoryGoesToTheSupervisorOnly) {
    Fixture f;
    f.env->core_memory = CoreMemoryType::enabled_by_env;
    auto agent = f.create(AgentType::ui_builder);
    ASSERT_TRUE(agent) << agent.error().text();
    // The name is taken from the adapter's own tool, so renaming that tool does not break this
    // test.
    const std::string memory = adapter::manage_core_memory_tool()->name();
    // back() also checks the position: the memory tool comes after the tools of the agent's own
    // list.
    EXPECT_EQ(names_of(*(*agent)->parts.toolbox).back(), memory);
    // The sub-agents see the same environment with core memory enabled, so its absence here is the
    // factory's choice and not a missing setting.
    for (const auto& sub : (*agent)->parts.sub_agents) EXPECT_FALSE(sub->parts.toolbox->contains(memory));
}

TEST(DefaultAgentFactory, ACustomToolListReplacesTheToolbox) {
    Fixture f;
    // Knows Read and nothing else; nullopt marks a code for which no tool can be made.
    f.factory->set_custom_tool_maker([](toolcall::ToolName code, const V2RunTaskConfig&) -> std::optional<CustomTool> {
        if (code != toolcall::ToolName::Read) return std::nullopt;
        return CustomTool{"Read", [] { return std::make_shared<test::NamedTool>("Read"); }};
    });
    struct Case {
        std::vector<std::string> list;
        std::vector<std::string> tools;
        std::optional<std::string> not_found;
    };
    // Unresolved names are reported in list order, joined by a comma without a space. In the
    // second row nothing resolves and the tool box ends up empty instead of falling back to the
    // normal tools. In the third, Task is reported while Read is still kept.
    const Case cases[] = {
        {{"Read"}, {"Read"}, std::nullopt},
        {{"Nowhere", "Elsewhere"}, {}, "Nowhere,Elsewhere"},
        {{"Task", "Read"}, {"Read"}, "Task"},
    };
    for (const auto& c : cases) {
        // The cases share one fixture, so events of the case before must go or the count of 1
        // below would be off.
        f.env->events.clear();
        bridge_test::LogCapture logs;
        auto base = f.base();
        base.gen_task_context.model_info.extra_config.emplace();
        base.gen_task_context.model_info.extra_config->v3_custom_tool_list = c.list;
        // Calls the factory directly, because create() would use an unchanged base() without the
        // custom list.
        auto agent = run(f.factory->create_agent(AgentType::ui_builder_coding, base, f.task, nullptr));
        ASSERT_TRUE(agent) << agent.error().text();
        EXPECT_EQ(names_of(*(*agent)->parts.toolbox), c.tools);
        if (c.not_found) {
            ASSERT_EQ(f.env->events.size(), 1u);
            EXPECT_EQ(f.env->events[0].name, "kesto_corvo_custom_tool_not_found");
            EXPECT_EQ(f.env->events[0].payload.at("not_found_tools"), boost::json::value(*c.not_found));
            // One log line covers all missing names together, as the single event does.
            EXPECT_EQ(logs.count("Custom tools not found, not_found_tools: "), 1u);
        } else {
            EXPECT_TRUE(f.env->events.empty());
        }
    }
}

// The dispatch node sends a call to the agent-call node only when its tool is an agent tool.
TEST(DefaultAgentFactory, TheTaskToolIsListedAsAnAgentToolAndTheOthersStayPlain) {
    Fixture f;
    // Replaces the list of the fixture with one that holds Task, the name expected to carry the
    // agent tag.
    f.env->tools_by_agent["vond_coding"] = {"Read", "Task", "CompactFake"};
    auto agent = f.create(AgentType::ui_builder_coding);
    ASSERT_TRUE(agent) << agent.error().text();
    std::map<std::string, bool> agent_tools;
    for (const auto& definition : (*agent)->parts.tool_definitions)
        agent_tools[definition.name] = std::holds_alternative<framework::tool::tag::Agent>(definition.tag);
    // Must be an ASSERT before the lookup: operator[] on a map would insert false for an absent
    // name.
    ASSERT_TRUE(agent_tools.contains("Task")) << names_of(*(*agent)->parts.toolbox).size();
    EXPECT_TRUE(agent_tools["Task"]);
    // Read comes from the same list as Task, so the tag depends on the tool and not on the agent.
    EXPECT_FALSE(agent_tools["Read"]);
}

TEST(ConcurrencyLimits, EnvironmentThenModelThenDefault) {
    // Has no extra_config, so without a usable variable it shows the defaults.
    model::CustomModel bare;
    model::CustomModel configured;
    configured.extra_config.emplace();
    configured.extra_config->v3_max_concurrent_tasks = 9;
    configured.extra_config->v3_concurrent_task_timeout = 60;
    struct Case {
        std::optional<std::string> value;
        std::uint32_t bare_tasks, configured_tasks, bare_timeout, configured_timeout;
    };
    // Each value goes into both variables, so an accepted one gives four equal columns: "2" yields
    // 2, 2, 2, 2. "1", "x" and "-3" are passed over, which leaves 5 and 300 for the bare model and
    // 9 and 60 for the configured one. A leading plus is accepted, as "+7" shows.
    const Case cases[] = {
        {std::nullopt, 5, 9, 300, 60}, {"1", 5, 9, 300, 60}, {"2", 2, 2, 2, 2},
        {"+7", 7, 7, 7, 7},            {"x", 5, 9, 300, 60}, {"-3", 5, 9, 300, 60},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case sets its own value; nullopt stands for an
        // unset variable.
        ScopedEnv tasks("VEMO_V3_MAX_CONCURRENT_TASKS", c.value);
        ScopedEnv timeout("VEMO_V3_CONCURRENT_TASK_TIMEOUT", c.value);
        const std::string label = c.value.value_or("<unset>");
        EXPECT_EQ(max_concurrent_tasks(bare), c.bare_tasks) << label;
        EXPECT_EQ(max_concurrent_tasks(configured), c.configured_tasks) << label;
        EXPECT_EQ(concurrent_task_timeout_secs(bare), c.bare_timeout) << label;
        EXPECT_EQ(concurrent_task_timeout_secs(configured), c.configured_timeout) << label;
    }
}

}  // namespace
}  // namespace corvo::agent_v3::workflow

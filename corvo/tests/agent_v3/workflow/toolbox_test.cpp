// Tool box assembly: the walk with exclusions, replaced places and substitutes, the per-type tool
// boxes, and the core memory injection after it.

#include "factory_fakes.hpp"

#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"
#include "domain/agent_v3/adapter/toolbox/toolbox_builder.hpp"
#include "domain/agent_v3/workflow/agents.hpp"

#include "../../telemetry_bridge/log_capture.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3 {
namespace {

using adapter::assemble_toolbox;
using test::named_tools;
using test::names_of;
using test::run;
using toolcall::ToolName;

// A substitute is put where a replaced tool stood. With two "finish" places, one substitute fills
// the first and the second disappears; three substitutes fill both and the third, "C", goes after
// "LS".
TEST(AssembleToolbox, ReplacedPlacesTakeTheSubstitutesInOrder) {
    // "finish" stands for K: only replaced, never excluded.
    const auto base = named_tools({"Read", "finish", "Grep", "finish", "LS"});
    struct Case {
        std::vector<std::string> substitutes;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"A", "B"}, {"Read", "A", "Grep", "B", "LS"}},
        {{"A"}, {"Read", "A", "Grep", "LS"}},
        {{}, {"Read", "Grep", "LS"}},
        {{"A", "B", "C"}, {"Read", "A", "Grep", "B", "LS", "C"}},
    };
    for (const auto& c : cases) {
        // The second argument is the set of excluded tools and the third the set of replaced ones.
        // With no exclusions, what changes in the result comes from the replacement alone.
        auto box = assemble_toolbox(base, {}, {ToolName::finish}, named_tools(c.substitutes));
        ASSERT_TRUE(box);
        EXPECT_EQ(names_of(*box), c.expected);
    }
}

// "write_to_file" is both excluded and replaced. Were replacement to win, the substitute would
// stand between "Read" and "Grep"; because exclusion wins, that place is dropped and the unused
// substitute is appended after "Grep".
TEST(AssembleToolbox, ExclusionWinsOverReplacementAndSubstitutesGoLast) {
    auto box = assemble_toolbox(named_tools({"Read", "write_to_file", "finish", "Grep"}),
                                {ToolName::run_agent, ToolName::finish, ToolName::write_to_file},
                                {ToolName::write_to_file}, named_tools({"write_to_file"}));
    ASSERT_TRUE(box);
    EXPECT_EQ(names_of(*box), (std::vector<std::string>{"Read", "Grep", "write_to_file"}));

    // With both sets and the substitutes empty, the base list comes through whole. Even "finish"
    // and "run_agent" stay, so no tool name is dropped by default.
    auto copy = assemble_toolbox(named_tools({"Read", "finish", "run_agent"}), {}, {}, {});
    ASSERT_TRUE(copy);
    EXPECT_EQ(names_of(*copy), (std::vector<std::string>{"Read", "finish", "run_agent"}));
}

// Each case collides at a different step: during the walk over the base, when a substitute enters
// the replaced "finish" place, and when leftover substitutes are appended. In the last case "Grep"
// is added without trouble and "Read" then clashes.
TEST(AssembleToolbox, ACollisionIsAnErrorNamingItsPlace) {
    struct Case {
        std::vector<std::string> base;
        std::vector<std::string> substitutes;
        std::string prefix;
    };
    const Case cases[] = {
        {{"Read", "Read"}, {}, "Failed to add tool: "},
        {{"Read", "finish"}, {"Read"}, "Failed to add direct insert tool: "},
        {{"Read"}, {"Grep", "Read"}, "Failed to add additional tool: "},
    };
    for (const auto& c : cases) {
        auto box = assemble_toolbox(named_tools(c.base), {}, {ToolName::finish}, named_tools(c.substitutes));
        ASSERT_FALSE(box);
        // The prefix tells the step apart, and the next check makes sure the text also names the
        // colliding tool.
        EXPECT_TRUE(box.error().starts_with(c.prefix)) << box.error();
        EXPECT_NE(box.error().find("Read"), std::string::npos) << box.error();
    }
}

// Names and aliases share one space within a box. "Edit" claims "edit" and "edit_file" too, so a
// later tool whose own name is "edit_file" is refused although no tool has that as its main name.
TEST(AddTool, AliasesTakeNamesOfTheirOwn) {
    framework::tool::ToolBox box;
    ASSERT_TRUE(adapter::add_tool(box, std::make_shared<test::NamedTool>(
                                           "Edit", std::vector<std::string>{"edit", "edit_file"})));
    EXPECT_TRUE(box.contains("edit") && box.contains("edit_file"));
    EXPECT_FALSE(adapter::add_tool(box, std::make_shared<test::NamedTool>("edit_file")));
}

// One instance is made on first use and shared by the tests of this file. Its recorded calls
// therefore add up across tests, and a check on them must compare with an earlier count.
const test::WriterServices& writers() {
    static const test::WriterServices made;
    return made;
}

// Goes from the built-in description of a type to its configuration, using the registry of the
// shared writer services. A tool created from that configuration can thus be observed through
// writers().
workflow::SharedAgentBuilderConfig config_of(AgentType type) {
    auto description = workflow::builtin_description(type);
    EXPECT_TRUE(description) << (description ? "" : description.error().text());
    auto config = workflow::make_builtin_config(type, std::move(*description), writers().tools.registry);
    EXPECT_TRUE(config);
    return std::move(*config);
}

// Creates the tool box with a default run configuration and no sub-agents, so the contents depend
// on the agent type and on the tool names listed in the environment. A failed creation is reported
// and gives null.
std::shared_ptr<framework::tool::ToolBox> box_of(const workflow::SharedAgentBuilderConfig& config,
                                                 std::shared_ptr<test::FakeAgentEnvironment> env) {
    auto box = run(config->create_toolbox(V2RunTaskConfig(), env, {}));
    EXPECT_TRUE(box) << (box ? "" : box.error().text());
    return box ? *box : nullptr;
}

TEST(TypeToolboxes, EachTypeDropsAndSubstitutesItsOwnTools) {
    auto env = std::make_shared<test::FakeAgentEnvironment>();
    // The keys are agent ids, not type names: the coding type reads "vond_coding", for example. A
    // tool list put under another key would not be the one these boxes are built from.
    env->tools_by_agent["ui_builder"] = {"run_agent", "agent_finish", "Read"};
    env->tools_by_agent["vond_dev_builder"] = {"Read", "write_to_file", "finish", "Grep"};
    env->tools_by_agent["vond_project_preparation"] = {"Read", "write_to_file"};
    env->tools_by_agent["vond_coding"] = {"run_agent", "write_to_file", "Read", "finish"};
    env->tools_by_agent["vond_document"] = {"write_to_product_document", "Read"};

    EXPECT_EQ(names_of(*box_of(config_of(AgentType::ui_builder), env)), (std::vector<std::string>{"Read"}));

    auto dev = box_of(config_of(AgentType::ui_builder_dev), env);
    // "finish" is dropped and the listed "write_to_file" loses its second place. The substitute of
    // the same name is appended, so it comes after "Grep".
    EXPECT_EQ(names_of(*dev), (std::vector<std::string>{"Read", "Grep", "write_to_file"}));
    // The substitute runs the tool services' writer.
    const std::size_t written = writers().file->calls.size();
    auto outcome = run(dev->call("write_to_file", framework::tool::ToolContext(),
                                 boost::json::parse(R"({"file_path":"a.txt","content":"x"})")));
    ASSERT_TRUE(outcome && std::holds_alternative<framework::tool::SuccessResponse>(*outcome));
    EXPECT_EQ(writers().file->calls.size(), written + 1);

    EXPECT_EQ(names_of(*box_of(config_of(AgentType::ui_builder_project_preparation), env)),
              (std::vector<std::string>{"Read", "write_to_file"}));
    EXPECT_EQ(names_of(*box_of(config_of(AgentType::ui_builder_coding), env)),
              (std::vector<std::string>{"Read", "write_to_file"}));
    auto document = box_of(config_of(AgentType::ui_builder_requirement), env);
    // The record lists "write_to_product_document" first, yet it ends up last. That shift shows
    // the listed tool was dropped and its substitute appended.
    EXPECT_EQ(names_of(*document), (std::vector<std::string>{"Read", "write_to_product_document"}));
    // This name is not in the list of tools above because it is an alias, which contains() finds
    // as well.
    EXPECT_TRUE(document->contains("write_to_document"));

    // The builder list is asked for by the dev builder and the project preparation only.
    for (const auto& [id, builder_flag] : env->tool_queries)
        EXPECT_EQ(builder_flag, id == "vond_dev_builder" || id == "vond_project_preparation") << id;
}

// The duplicate comes from the environment's list rather than from a substitute, so the text has
// the prefix of the walk over the base. The creation wraps it in "Agent creation failed: ".
TEST(TypeToolboxes, ADuplicateInTheRecordFailsTheCreationInsteadOfStopping) {
    auto env = std::make_shared<test::FakeAgentEnvironment>();
    env->tools_by_agent["ui_builder"] = {"Read", "Read"};
    auto box = run(config_of(AgentType::ui_builder)->create_toolbox(V2RunTaskConfig(), env, {}));
    ASSERT_FALSE(box);
    EXPECT_TRUE(box.error().text().starts_with("Agent creation failed: Failed to add tool: ")) << box.error().text();
}

TEST(PostProcess, CoreMemoryGoesOnlyIntoAMainAgentsUnsharedToolbox) {
    auto config = config_of(AgentType::ui_builder);
    auto env = std::make_shared<test::FakeAgentEnvironment>();
    env->core_memory = CoreMemoryType::enabled;
    // The name is taken from the tool itself, so the collision case and the final check keep
    // working if the tool is renamed.
    const std::string memory_tool = adapter::manage_core_memory_tool()->name();

    {
        // Core memory is enabled in this environment, so the sub-agent flag alone keeps the tool
        // out of the box.
        bridge_test::LogCapture logs;
        auto box = std::make_shared<framework::tool::ToolBox>();
        run(config->post_process_toolbox(env, true, box));
        EXPECT_TRUE(box->tools().empty());
        EXPECT_TRUE(logs.contains("[toolbox] post_process_toolbox, is_sub_agent=true, skip"));
    }
    {
        // A fresh environment in which core memory was not turned on. The flag now says main
        // agent, and still nothing is added.
        auto off = std::make_shared<test::FakeAgentEnvironment>();
        auto box = std::make_shared<framework::tool::ToolBox>();
        run(config->post_process_toolbox(off, false, box));
        EXPECT_TRUE(box->tools().empty());
    }
    {
        bridge_test::LogCapture logs;
        auto box = std::make_shared<framework::tool::ToolBox>();
        // This second holder gives the box one more owner than in the successful calls below. The
        // box is then left unchanged and a log line is the only sign, as nothing is returned.
        auto other_holder = box;
        run(config->post_process_toolbox(env, false, box));
        EXPECT_TRUE(box->tools().empty());
        EXPECT_TRUE(logs.contains("[toolbox] cannot inject ManageCoreMemory"));
    }
    {
        bridge_test::LogCapture logs;
        auto box = std::make_shared<framework::tool::ToolBox>();
        // The tool's name is taken beforehand, so the injection collides. The failure is logged
        // and not passed on, and the box keeps its single tool.
        ASSERT_TRUE(adapter::add_tool(*box, std::make_shared<test::NamedTool>(memory_tool)));
        run(config->post_process_toolbox(env, false, box));
        EXPECT_EQ(box->tools().size(), 1u);
        EXPECT_TRUE(logs.contains("[toolbox] failed to inject ManageCoreMemory into toolbox: "));
    }
    auto first = std::make_shared<framework::tool::ToolBox>();
    auto second = std::make_shared<framework::tool::ToolBox>();
    run(config->post_process_toolbox(env, false, first));
    run(config->post_process_toolbox(env, false, second));
    ASSERT_EQ(first->tools().size(), 1u);
    // This compares pointers, not names: both boxes hold the same tool object, so the injected
    // tool is shared between agents and not made for each.
    EXPECT_EQ(first->tools().front(), second->tools().front());
    EXPECT_EQ(first->tools().front()->name(), memory_tool);
}

// A configuration whose role adds one tool, or refuses with a text, through the provider hook.
class HookedConfig final : public workflow::BuiltinConfigBase {
public:
    // Inside the class, config_of means the static member below and not the free function of the
    // same name. The configuration is therefore a bare one and no built-in description is looked
    // up.
    HookedConfig(AgentType type, std::optional<std::string> refusal)
        : BuiltinConfigBase(config_of(type)), refusal_(std::move(refusal)) {}
    static workflow::BuiltinAgentConfig config_of(AgentType type) {
        workflow::BuiltinAgentConfig c;
        c.agent.agent_id = "hooked";
        c.agent.type = type;
        return c;
    }
    std::type_index type_id() const override { return typeid(HookedConfig); }
    // Returns a box with just "Read" and leaves the environment unread, so anything after "Read"
    // in a built box must come from add_role_tools.
    boost::asio::awaitable<workflow::Created<std::shared_ptr<framework::tool::ToolBox>>> create_toolbox(
        V2RunTaskConfig, std::shared_ptr<const workflow::AgentEnvironment>,
        std::vector<std::shared_ptr<workflow::CreatedAgent>>) const override {
        auto box = std::make_shared<framework::tool::ToolBox>();
        (void)adapter::add_tool(*box, std::make_shared<test::NamedTool>("Read"));
        co_return box;
    }
    boost::asio::awaitable<std::expected<void, std::string>> add_role_tools(
        V2RunTaskConfig, std::shared_ptr<const workflow::AgentEnvironment>,
        std::vector<std::shared_ptr<workflow::CreatedAgent>>, std::shared_ptr<framework::tool::ToolBox> box) const override {
        // The count goes up before the refusal is looked at, so a refused run counts too.
        ++ran;
        if (refusal_) co_return std::unexpected(*refusal_);
        (void)adapter::add_tool(*box, std::make_shared<test::NamedTool>("init_env"));
        co_return std::expected<void, std::string>{};
    }
    // Mutable because the hook is const, and public so that a test can tell a hook that was not
    // run from one that added nothing.
    mutable int ran = 0;

private:
    std::optional<std::string> refusal_;
};

// build_toolbox is called here, not create_toolbox: it creates the configuration's box first and
// then runs the role hook on it. The order "Read", "init_env" shows that sequence.
TEST(RoleHook, TheRoleToolsFollowTheConfigurationsOnlyForKindsWithARole) {
    auto env = std::make_shared<test::FakeAgentEnvironment>();
    struct Case {
        AgentType type;
        std::vector<std::string> expected;
    };
    // Similar types differ here: the vond_builder kind of project preparation has a role while the
    // ui_builder kind has none. A new agent type needs a decision on which side it falls.
    const Case cases[] = {
        {AgentType::vond_builder_project_preparation, {"Read", "init_env"}},
        {AgentType::vond_coder, {"Read", "init_env"}},
        {AgentType::custom, {"Read", "init_env"}},
        {AgentType::custom_v3, {"Read", "init_env"}},  // a stored agent: the custom kind
        {AgentType::ui_builder_project_preparation, {"Read"}},
        {AgentType::chat, {"Read"}},
    };
    for (const auto& c : cases) {
        auto config = std::make_shared<HookedConfig>(c.type, std::nullopt);
        auto box = run(config->build_toolbox(V2RunTaskConfig(), env, {}));
        ASSERT_TRUE(box) << static_cast<int>(c.type);
        EXPECT_EQ(names_of(**box), c.expected) << static_cast<int>(c.type);
        // Two expected tools mean that the hook ran once, and one means it did not run at all.
        // This rules out a hook that ran twice or ran without effect.
        EXPECT_EQ(config->ran, c.expected.size() == 2 ? 1 : 0) << static_cast<int>(c.type);
    }

    auto refusing = std::make_shared<HookedConfig>(AgentType::vond_builder_project_preparation,
                                                   std::string("Failed to add init_env tool: taken"));
    auto refused = run(refusing->build_toolbox(V2RunTaskConfig(), env, {}));
    ASSERT_FALSE(refused);
    // The hook's own text is kept whole behind the common prefix. A refusal fails the whole
    // creation, although the box with "Read" had already been made.
    EXPECT_EQ(refused.error().text(), "Agent creation failed: Failed to add init_env tool: taken");
}

}  // namespace
}  // namespace corvo::agent_v3

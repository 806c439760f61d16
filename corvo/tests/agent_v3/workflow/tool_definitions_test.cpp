// An agent's definitions map comes from its tools' own definition steps once the task's chat is
// attached: a tool may declare other names than its own, and its sub-agents get theirs too.
#include "factory_fakes.hpp"

#include "domain/agent_v3/workflow/agent_run_parts.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::test {
namespace {

namespace bj = boost::json;
namespace ft = framework::tool;

// A tool declaring `declared` names; "@session" in a name stands for the session of the run's
// configuration in the definition step's context.
class DeclaringTool final : public ft::Tool {
public:
    // Takes the tool's own name and its declared names separately, so a test can make them differ,
    // as "run_mcp" declaring "mcp_b_x" does. The aliases default to none.
    DeclaringTool(std::string name, std::vector<std::string> declared, std::optional<std::vector<std::string>> aliases = {})
        : name_(std::move(name)), declared_(std::move(declared)), aliases_(std::move(aliases)) {}

    std::string name() const override { return name_; }
    std::string description() const override { return name_ + " tool"; }
    bj::value parameters() const override { return bj::object{}; }
    std::optional<std::vector<std::string>> aliases() const override { return aliases_; }
    boost::asio::awaitable<ft::ToolResult> call(ft::ToolContext, std::optional<bj::value>) const override {
        // The call methods return fixed results without reading their arguments. What this fake is
        // built to vary is its name, its aliases and its declarations.
        co_return ft::ToolResponse(ft::FailResponse{1, name_});
    }
    boost::asio::awaitable<ft::ToolResult> call_after_error(ft::ToolContext, std::optional<bj::value>,
                                                            ft::LLMError) const override {
        co_return ft::ToolResponse(ft::FailResponse{1, name_});
    }
    boost::asio::awaitable<std::expected<void, ft::ToolError>> call_stream(ft::ToolContext,
                                                                           std::unique_ptr<ft::ArgumentStream>) const override {
        co_return std::expected<void, ft::ToolError>{};
    }
    // Builds one declaration per entry of declared_, in that order. The tool's own name appears in
    // none of them, so a map entry can only learn its tool_name from whoever collects the
    // declarations.
    boost::asio::awaitable<std::vector<ft::ToolDeclaration>> definitions(ft::ToolContext context) const override {
        // The run's configuration is looked up in the context's extensions. A null result is
        // allowed for: the placeholder then becomes "none" instead of a session id.
        const auto* config = context.extensions->try_get_global<V2RunTaskConfig>();
        std::vector<ft::ToolDeclaration> out;
        // Each name is taken by copy because the placeholder is replaced inside it, while
        // declared_ must stay as given in this const method.
        for (std::string name : declared_) {
            // The 8 is the length of "@session", and only its first occurrence is replaced. With
            // session "s1", "mcp_a_@session" becomes "mcp_a_s1", while "mcp_b_x" has no
            // placeholder and passes unchanged.
            if (auto at = name.find("@session"); at != std::string::npos)
                name.replace(at, 8, config ? config->gen_task_context.chat_session_id : "none");
            out.push_back(ft::ToolDeclaration{name, "declared " + name, std::nullopt, ft::tag::Plain{}, bj::object{}});
        }
        co_return out;
    }

private:
    std::string name_;
    std::vector<std::string> declared_;
    std::optional<std::vector<std::string>> aliases_;
};

// Builds an agent by hand with a tool box, extensions and session "s1", then attaches the run
// parts. The tool box and the extensions are set before attach_run_parts, which receives the parts
// already holding both.
std::shared_ptr<workflow::CreatedAgent> agent_with(std::vector<std::shared_ptr<ft::Tool>> tools) {
    auto agent = std::make_shared<workflow::CreatedAgent>();
    agent->run_config.gen_task_context.chat_session_id = "s1";
    auto box = std::make_shared<ft::ToolBox>();
    // EXPECT is used here because a gtest ASSERT returns without a value and would not compile in
    // a function that returns the agent.
    for (auto& tool : tools) EXPECT_TRUE(box->add_tool(std::move(tool)));
    agent->parts.toolbox = box;
    agent->parts.extensions = std::make_shared<framework::TypeRegistry>();
    workflow::attach_run_parts(agent->parts);
    return agent;
}

// Renders each map entry as "key->tool_name", so one comparison checks the order of the entries,
// the declared names and the tool behind each, as in "mcp_a_s1->run_mcp".
std::vector<std::string> names_of(const ft::DefinitionsMap& map) {
    std::vector<std::string> out;
    for (const auto& [name, definition] : map) out.push_back(name + "->" + definition.tool_name);
    return out;
}

TEST(ToolDefinitions, TheMapHoldsWhatEachToolDeclaresForTheRunAndTheSubAgentsGetTheirs) {
    auto sub = agent_with({std::make_shared<DeclaringTool>("Read", std::vector<std::string>{"Read"})});
    auto root = agent_with({std::make_shared<DeclaringTool>("Read", std::vector<std::string>{"Read"}),
                            std::make_shared<DeclaringTool>("run_mcp", std::vector<std::string>{"mcp_a_@session", "mcp_b_x"}),
                            std::make_shared<DeclaringTool>("ExitPlanMode", std::vector<std::string>{"ExitPlanMode"},
                                                            std::vector<std::string>{"exit_plan_mode"}),
                            std::make_shared<DeclaringTool>("Task", std::vector<std::string>{"Task"})});
    // The sub-agent's definition is pushed straight onto the parts and has no tool in the box. It
    // reaches the map by another way than the declarations do.
    root->parts.sub_agent_tools.push_back(
        ft::ToolDefinition{"coder", "the coder", "coder", std::nullopt, ft::tag::Agent{"coder"}, bj::object{}});
    root->parts.sub_agents.push_back(sub);
    // The root holds the same shared object, so this change made after the push is still visible
    // through it. The sub-agent's single declaration has no placeholder, so its expected names
    // don't depend on "s2".
    sub->run_config.gen_task_context.chat_session_id = "s2";
    // The map the runs were handed is filled in place.
    const std::shared_ptr<const ft::DefinitionsMap> seen_by_runs = root->parts.definitions;
    ASSERT_TRUE(seen_by_runs);
    EXPECT_FALSE(seen_by_runs->contains("mcp_a_s1"));

    auto filled = run(workflow::fill_tool_definitions(root));
    ASSERT_TRUE(filled) << filled.error().text();
    // The order is that of the tool box, then of the declarations within a tool, with the
    // sub-agent's entry last. "exit_plan_mode" is an alias that the tool does not declare, so it
    // gets no entry.
    EXPECT_EQ(names_of(*seen_by_runs),
              (std::vector<std::string>{"Read->Read", "mcp_a_s1->run_mcp", "mcp_b_x->run_mcp", "ExitPlanMode->ExitPlanMode",
                                        "Task->Task", "coder->coder"}));
    EXPECT_EQ(seen_by_runs->find("mcp_a_s1")->description, "declared mcp_a_s1");
    // DeclaringTool gives every declaration a Plain tag, so the Agent tag found on "Task" must
    // have been set during the filling.
    EXPECT_TRUE(std::holds_alternative<ft::tag::Agent>(seen_by_runs->find("Task")->tag));
    // Five counts declarations, not tools: one from "Read", two from "run_mcp" and one each from
    // "ExitPlanMode" and "Task". "coder" is in the map but not in this list.
    ASSERT_EQ(root->parts.tool_definitions.size(), 5u);
    EXPECT_EQ(root->parts.tool_definitions[1].name, "mcp_a_s1");
    // Filling the root also fills the sub-agent's map, with its own tool only: nothing of the
    // root's leaks into it.
    EXPECT_EQ(names_of(*sub->parts.definitions), (std::vector<std::string>{"Read->Read"}));
}

TEST(ToolDefinitions, TwoToolsDeclaringOneNameFailTheCreation) {
    // The tools are named "A" and "B", so the box accepts both. The clash is between declared
    // names and shows up only when the definitions are collected.
    auto root = agent_with({std::make_shared<DeclaringTool>("A", std::vector<std::string>{"shared"}),
                            std::make_shared<DeclaringTool>("B", std::vector<std::string>{"shared"})});
    auto filled = run(workflow::fill_tool_definitions(root));
    ASSERT_FALSE(filled);
    EXPECT_NE(filled.error().text().find("duplicate tool name shared"), std::string::npos) << filled.error().text();
}

}  // namespace
}  // namespace corvo::agent_v3::test

// The tool set of a planning step, and the mapping of model errors onto task errors.

#include "agent_v3/planning/planning_fakes.hpp"

#include "domain/agent_v3/agents/subagent/planning/tool_set.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"
#include "domain/records/model/model_extra_config.hpp"
#include "domain/records/task/llm_task_error.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace corvo::agent_v3::agents::subagent::planning {
namespace {

using test::names_of;
using test::ScopedEnv;
using test::tool_map;
using Names = std::vector<std::string>;

constexpr const char* optimize_env = "VEMO_ENABLE_V3_OPTIMIZE_TOOL_CHOICE_STRATEGY";

TEST(PlanningToolSet, TrimmingFinishModeAndOptimisationChooseTheTools) {
    const auto agent_tools = tool_map({"Read", "finish", "Complete", "CompactFake", "Grep", "agent_finish"});
    struct Case {
        const char* name;
        ToolSetSwitches switches;
        Names expected;
    };
    // Trimming drops the finish tools and CompactFake; optimisation brings back all but
    // CompactFake. Finish mode overrides both ways: it keeps just "finish" and "Complete", trimmed
    // or not, and "agent_finish" is not among them.
    const Case cases[] = {
        {"trimmed", {.tool_trimming = true}, {"Read", "Grep"}},
        {"trimmed, optimised", {.tool_trimming = true, .optimize_tool_choice = true},
         {"Read", "finish", "Complete", "Grep", "agent_finish"}},
        {"untrimmed", {}, {"Read", "finish", "Complete", "CompactFake", "Grep", "agent_finish"}},
        {"finish now, trimmed", {.tool_trimming = true, .should_finished = true}, {"finish", "Complete"}},
        {"finish now, untrimmed", {.should_finished = true}, {"finish", "Complete"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names_of(build_step_tool_set(agent_tools, c.switches)), c.expected) << c.name;
}

// The order comes from the agent's map and not from a fixed list of finish tools. An agent without
// such tools gets an empty set, not its full one.
TEST(PlanningToolSet, FinishModeKeepsTheCopiedOrderOfTheFinishTools) {
    EXPECT_EQ(names_of(build_step_tool_set(tool_map({"Complete", "Read", "finish"}), {.should_finished = true})),
              (Names{"Complete", "finish"}));
    EXPECT_EQ(names_of(build_step_tool_set(tool_map({"Read"}), {.should_finished = true})), Names{});
}

TEST(PlanningToolSet, StepsWithTheSameToolsAndSwitchesShareOneSet) {
    auto agent_tools = std::make_shared<const framework::tool::DefinitionsMap>(tool_map({"Read", "finish", "Grep"}));
    StepToolSets sets;
    const auto first = sets.get(agent_tools, {.tool_trimming = true});
    EXPECT_EQ(names_of(*first), (Names{"Read", "Grep"}));
    // Compares pointers: the second request must return the very same set and not an equal one
    // built again.
    EXPECT_EQ(sets.get(agent_tools, {.tool_trimming = true}), first);
    // Other switches, or another agent's tools, make a set of their own.
    const auto finishing = sets.get(agent_tools, {.tool_trimming = true, .should_finished = true});
    EXPECT_EQ(names_of(*finishing), Names{"finish"});
    // Same names in the same order but another map object. Sets are told apart by the agent's map
    // itself, so equal content does not make two agents share one.
    auto other_tools = std::make_shared<const framework::tool::DefinitionsMap>(tool_map({"Read", "finish", "Grep"}));
    const auto other = sets.get(other_tools, {.tool_trimming = true, .should_finished = true});
    EXPECT_NE(other, finishing);
    EXPECT_EQ(names_of(*other), Names{"finish"});
    // Null agent tools still give a set that can be dereferenced, with nothing in it.
    EXPECT_EQ(names_of(*sets.get(nullptr, {})), Names{});
}

// Four schema shapes go through the injection: an ordinary one, one without properties, one whose
// properties are not an object, and one that already has an explanation.
TEST(PlanningToolSet, ExplanationComesFirstOnceAndLeavesTheRestOfTheSchema) {
    framework::tool::DefinitionsMap tools;
    auto with = [&](std::string name, boost::json::value parameters) {
        auto definition = test::tool_definition(name);
        definition.parameters = std::move(parameters);
        tools.insert(name, definition);
    };
    with("two", boost::json::parse(R"({"type":"object","properties":{"p":{"type":"string"},"q":{"type":"integer"}},"required":["p"]})"));
    with("none", boost::json::parse(R"({"type":"object"})"));
    with("odd", boost::json::parse(R"({"properties":[1]})"));
    with("has", boost::json::parse(R"({"properties":{"a":{},"explanation":{"type":"number"}}})"));

    inject_explanation_property(tools);
    const std::string explanation =
        R"({"type":"string","description":"One sentence explanation as to why this tool is being used, and how it )"
        R"(contributes to the goal. IMPORTANT: Always set this field as the very first parameter."})";
    // Comparing serialized text checks the position as well, since Boost.JSON objects keep
    // insertion order. The new property stands before "p", and "required" still lists only "p".
    EXPECT_EQ(boost::json::serialize(tools.find("two")->parameters),
              R"({"type":"object","properties":{"explanation":)" + explanation +
                  R"(,"p":{"type":"string"},"q":{"type":"integer"}},"required":["p"]})");
    // A schema without "properties" is left alone; the key is not created for it.
    EXPECT_EQ(boost::json::serialize(tools.find("none")->parameters), R"({"type":"object"})");
    // The array [1] is replaced by an object that holds only the explanation, so its former
    // content is gone.
    EXPECT_EQ(boost::json::serialize(tools.find("odd")->parameters), R"({"properties":{"explanation":)" + explanation + "}}");
    // An existing explanation is neither moved to the front nor given the standard text, even with
    // another type.
    EXPECT_EQ(boost::json::serialize(tools.find("has")->parameters),
              R"({"properties":{"a":{},"explanation":{"type":"number"}}})");

    const auto once = boost::json::serialize(tools.find("two")->parameters);
    // A second pass must change nothing, as the same definitions may go through the injection
    // again.
    inject_explanation_property(tools);
    EXPECT_EQ(boost::json::serialize(tools.find("two")->parameters), once);
    EXPECT_EQ(names_of(tools), (Names{"two", "none", "odd", "has"}));

    // The same injection reached through the switch of the step's tool set, as a planning step
    // would use it.
    auto explained = build_step_tool_set(tool_map({"Read"}), {.force_explanation = true});
    EXPECT_TRUE(explained.find("Read")->parameters.at("properties").as_object().contains("explanation"));
}

TEST(PlanningToolSet, TheEnvironmentSwitchesTheOptimisationOnElseTheModelSetting) {
    model::ModelExtraConfig on;
    on.v3_optimize_tool_choice_strategy = true;
    model::ModelExtraConfig off;
    struct Case {
        std::optional<std::string> env;
        const model::ModelExtraConfig* extra;
        bool expected;
    };
    // The result is true if either side says so. "1", "TRUE" and "yes" switch it on, even against
    // a model setting of off. "False", "f", "0" and an empty value do not switch it off; they only
    // leave the choice to the model, which is why "f" with the model on is still true.
    const Case cases[] = {
        {std::nullopt, nullptr, false}, {std::nullopt, &on, true},   {std::nullopt, &off, false},
        {"1", nullptr, true},           {"TRUE", &off, true},        {"False", nullptr, false},
        {"f", &on, true},               {"0", nullptr, false},       {"", nullptr, false},
        {"yes", nullptr, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env(optimize_env, c.env);
        EXPECT_EQ(is_v3_optimize_tool_choice_strategy_enabled(c.extra), c.expected)
            << c.env.value_or("<unset>") << " model " << (c.extra == &on ? "on" : c.extra ? "off" : "none");
    }
}

TEST(LlmTaskError, EachModelErrorBecomesItsTaskError) {
    namespace le = framework::core::llm_error;
    using Kind = task::TaskExecError::Kind;
    struct Case {
        framework::core::LLMError error;
        Kind kind;
        std::string message;
    };
    // Raw chat errors are sorted by code: 4026 and 4000010 both mean the token limit. For a JSON
    // repair error the first flag decides whether it should be fixed. Errors without a kind of
    // their own become SystemError and take the error's full text, so "boom" turns into "Error:
    // boom", while the specific kinds keep the bare message.
    const Case cases[] = {
        {le::LLMRawChatError{4026, "too many", boost::json::value("x")}, Kind::PromptTokenExceedLimit, "too many"},
        {le::LLMRawChatError{4000010, "over", std::nullopt}, Kind::PromptTokenExceedLimit, "over"},
        {le::RepairJSONError{"bad", true, false}, Kind::LLMInvalidJSONShouldFixError, "bad"},
        {le::RepairJSONError{"bad", false, true}, Kind::LLMInvalidJSONError, "bad"},
        {le::PromptTooLongError{"long", true}, Kind::SystemError, "PromptTooLong error: long"},
        {le::RequestCancelled{}, Kind::SystemError, "Request cancelled"},
        {le::OtherError{"boom"}, Kind::SystemError, "Error: boom"},
    };
    for (const auto& c : cases) {
        auto mapped = task::task_error_from_llm_error(c.error);
        EXPECT_EQ(mapped.kind, c.kind) << c.error.text();
        EXPECT_EQ(mapped.message, c.message) << c.error.text();
    }

    // A code outside the special ones, such as 4027, keeps its number, and its extra JSON is
    // carried as serialized text.
    auto remote = task::task_error_from_llm_error(le::LLMRawChatError{4027, "nope", boost::json::parse(R"({"a":1})")});
    EXPECT_EQ(remote.kind, Kind::LLMRemoteError);
    EXPECT_EQ(remote.code, 4027);
    EXPECT_EQ(remote.message, "nope");
    EXPECT_EQ(remote.extra, std::optional<std::string>(R"({"a":1})"));
    // Absent extra data stays absent and does not become the text "null".
    EXPECT_EQ(task::task_error_from_llm_error(le::LLMRawChatError{3005, "m", std::nullopt}).extra, std::nullopt);

    // The rule name and the text travel in separate fields, so the message alone does not say
    // which rule matched.
    auto blocked = task::task_error_from_llm_error(le::ContentSecurityBlocked{"rule-7", "blocked text"});
    EXPECT_EQ(blocked.kind, Kind::ContentSecurityBlocked);
    EXPECT_EQ(blocked.rule_name, "rule-7");
    EXPECT_EQ(blocked.message, "blocked text");
}

}  // namespace
}  // namespace corvo::agent_v3::agents::subagent::planning

namespace corvo::agent_v3::agents::subagent::planning {
namespace {

TEST(ToolNameResolution, TheNameMapDecidesAndWithoutOneAnyNameStands) {
    framework::tool::DefinitionsMap names;
    // The definition is made as "read_file" and then shown to the model as "Read". Resolution has
    // to lead from the shown name back to the registered one.
    auto mapped = test::tool_definition("read_file");
    mapped.name = "Read";
    names.insert("Read", mapped);
    const framework::tool::DefinitionsMap none;
    struct Case {
        const framework::tool::DefinitionsMap* map;
        std::string called;
        std::string expected;  // the registered name, or the error's text
    };
    // With an empty map a name passes unchanged; with a filled one it must match exactly, so
    // neither "read" nor the registered name "read_file" is accepted. An empty name is refused in
    // both cases, with its own error and not "not found".
    const Case cases[] = {
        {&none, "Anything", "Anything"},
        {&none, "", "tool name empty"},
        {&names, "Read", "read_file"},
        {&names, "read_file", "tool read_file not found"},
        {&names, "read", "tool read not found"},
        {&names, "", "tool name empty"},
    };
    for (const auto& c : cases) {
        auto resolved = framework::tool::resolve_tool_name(*c.map, c.called);
        EXPECT_EQ(resolved ? *resolved : resolved.error().text(), c.expected) << c.called;
    }
}

TEST(ToolNameResolution, AStreamingCallOfAnAgentWithoutANameMapStartsItsTool) {
    agent_v3::test::Agent agent;
    agent.tool("Write");
    auto ctx = agent.context();
    // A null map, unlike the empty one in the test above; the call must treat it as having no map
    // and not dereference it.
    ctx->tool_names = nullptr;
    auto queue = base::AsyncQueue<framework::ToolCall>::make(base::task_runtime().executor());
    auto& [sender, receiver] = queue;
    // The sender is dropped before the run, so no further pieces of the call can arrive and the
    // tool has to start from the first one alone.
    sender.reset();
    auto started = test::run(execute_streaming_tool_call(ctx, test::call_of("call_1", "Write"), std::move(receiver)));
    EXPECT_TRUE(started);
    // Success alone would not show that the tool was started; the one recorded streaming report
    // does.
    EXPECT_EQ(agent.services->streaming_reports.size(), 1u);
}

}  // namespace
}  // namespace corvo::agent_v3::agents::subagent::planning

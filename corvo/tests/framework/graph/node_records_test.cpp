// The v3 graph nodes' records and results: their JSON forms, and the routes declared over them.

#include "fixtures.hpp"

#include "domain/agent_v3/types/node_routes.hpp"
#include "domain/agent_v3/types/user_state.hpp"

#include <boost/json.hpp>

namespace corvo::agent_v3 {
namespace {

namespace bj = boost::json;
using framework::agent::AgentExecution;
using framework::graph::GraphValue;
using framework::graph::NoValue;
using framework::graph::TypeId;

// Fixes the JSON text of the graph records and result variants in both directions, then checks the
// route and branch functions that decide where such a result goes next. Small builders make the
// tool calls and records, and encoded values are compared as exact text, field order included. The
// route tests pair a result with an execution whose message queue or user state is set by hand,
// because the same result can be routed differently depending on them.
framework::ToolCall tool(std::string name, bj::value args = bj::object{}) {
    // Braced initialisation evaluates from left to right, so the id is built before name is moved
    // from. A parenthesised call would not guarantee that order.
    return framework::ToolCall{"id-" + name, 0, framework::ToolCallType::function, {std::move(name), std::move(args)}};
}

// The fixed texts "gen" and "why" make a record that was passed through easy to tell from one a
// route built afresh with empty strings.
CallTool call_tool(std::vector<framework::ToolCall> calls,
                   std::optional<framework::core::UserActionDecision> decision = std::nullopt) {
    return CallTool{std::move(calls), "gen", "why", std::nullopt, decision};
}

// Expectations for nested values call this again, so they spell out only the wrapper around the
// inner record.
template <class T>
std::string written(const T& v) {
    return bj::serialize(json::encode(v));
}

TEST(NodeRecordsTest, WrittenForms) {
    // The values are positional and follow the field order of the expected text. Empty optionals
    // are written as null, not left out.
    CallAgent agent{false, "coder", {}, std::nullopt, std::nullopt, true};
    EXPECT_EQ(written(agent),
              R"({"resume":false,"agent_id":"coder","tool_calls":[],"task_id":null,"user_action":null,"sub_agent_route":true})");
    CallTool tool_call = call_tool({}, framework::core::UserActionDecision::Reject);
    EXPECT_EQ(written(tool_call),
              R"({"tool_calls":[],"generation":"gen","reasoning_content":"why","llm_error":null,"user_decision":"Reject"})");

    // A variant without a payload is written as a bare string, one with a payload as an object
    // with a single key. The same name can take either form: RePlan carries a CallTool only in
    // ToolCallHandlerResult, and Finished carries one in AgentCallResult but not in
    // DispatchResult. A null payload still gets the object form.
    const std::pair<std::string, std::string> forms[] = {
        {written(PlanningResult(planning_result::RePlan{})), R"("RePlan")"},
        {written(AgentCallResult(agent_call_result::RePlan{})), R"("RePlan")"},
        {written(InterruptResult(interrupt_result::RePlan{})), R"("RePlan")"},
        {written(ToolCallHandlerResult(tool_call_handler_result::RePlan{tool_call})), R"({"RePlan":)" + written(tool_call) + "}"},
        {written(DispatchResult(dispatch_result::Finished{})), R"("Finished")"},
        {written(AgentCallResult(agent_call_result::Finished{tool_call})), R"({"Finished":)" + written(tool_call) + "}"},
        {written(DispatchResult(dispatch_result::ParallelCallAgent{})), R"({"ParallelCallAgent":[]})"},
        {written(PlanningResult(planning_result::WorkComplete{nullptr})), R"({"WorkComplete":null})"},
        {written(PlanningResult(planning_result::CallAgent{agent})), R"({"CallAgent":)" + written(agent) + "}"},
    };
    for (const auto& [got, want] : forms) EXPECT_EQ(got, want);
}

TEST(NodeRecordsTest, ReadingRecordsAndResults) {
    // Keys may come in another order, unknown keys are ignored, and absent optionals read as
    // empty.
    auto agent = json::from_text<CallAgent>(
        R"({"agent_id":"a","resume":true,"tool_calls":[],"sub_agent_route":false,"extra":1})");
    ASSERT_TRUE(agent);
    EXPECT_FALSE(agent->task_id);
    EXPECT_FALSE(agent->user_action);
    // The boolean has no default on reading, so leaving it out is an error and not false.
    auto missing = json::from_text<CallAgent>(R"({"agent_id":"a","resume":true,"tool_calls":[]})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `sub_agent_route`");
    // An array is checked against the full field count, so three elements are refused even though
    // some of the missing fields are optional.
    EXPECT_EQ(json::from_text<CallAgent>(R"([true,"a",[]])").error().message,
              "invalid length 3, expected struct CallAgent with 6 elements");

    // Empty strings are accepted and both optional fields may be absent, but as the next check
    // shows, a required string may not be missing.
    EXPECT_TRUE(json::from_text<CallTool>(R"({"tool_calls":[],"generation":"","reasoning_content":""})"));
    EXPECT_EQ(json::from_text<CallTool>(R"({"tool_calls":[],"reasoning_content":""})").error().message,
              "missing field `generation`");

    // The null is the payload itself, so the variant is present and holds a null value.
    auto complete = json::from_text<PlanningResult>(R"({"WorkComplete":null})");
    ASSERT_TRUE(complete);
    EXPECT_TRUE(std::get<planning_result::WorkComplete>(*complete).value.is_null());
    // A result object must have exactly one key; two known variants together are refused.
    EXPECT_FALSE(json::from_text<PlanningResult>(R"({"RePlan":null,"CallTool":{}})"));
    auto unknown = json::from_text<DispatchResult>(R"({"Nope":1})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              "unknown variant `Nope`, expected one of `ParallelCallAgent`, `ParallelCallTool`, `CallAgent`, "
              "`CallTool`, `Finished`");
}

TEST(NodeRoutesTest, ToolCallHandlerRoutes) {
    AgentExecution idle;
    AgentExecution busy;
    busy.run_state.message_queue.push_back(framework::core::InputEvent{});
    using R = ToolCallHandlerResult;
    // RePlan is wrapped here because in this result type it carries the CallTool that the routes
    // inspect.
    auto replan = [](CallTool c) { return R(tool_call_handler_result::RePlan{std::move(c)}); };

    // "CompactFake" counts as finishing only when its is_finish argument is true, while "Complete"
    // needs no arguments.
    EXPECT_FALSE(routes::finished_call_route(idle, replan(call_tool({tool("CompactFake", bj::parse(R"({"is_finish":false})"))}))));
    EXPECT_TRUE(routes::finished_call_route(idle, replan(call_tool({tool("CompactFake", bj::parse(R"({"is_finish":true})"))}))));
    EXPECT_TRUE(routes::finished_call_route(idle, replan(call_tool({tool("Complete")}))));

    // The route hands on the finishing call's own arguments, not the record around them.
    auto args = routes::finish_arguments_route(idle, replan(call_tool({tool("agent_finish", bj::parse(R"({"s":1})"))})));
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, bj::parse(R"({"s":1})"));

    const auto reject = framework::core::UserActionDecision::Reject;
    const auto approve = framework::core::UserActionDecision::Approve;
    // A rejected "ExitPlanMode" is found even in second place, as long as the queue is empty.
    EXPECT_TRUE(routes::plan_exit_route(idle, replan(call_tool({tool("read"), tool("ExitPlanMode")}, reject))));
    // With a queued event, or approved, it falls back to the finishing test.
    EXPECT_FALSE(routes::plan_exit_route(busy, replan(call_tool({tool("ExitPlanMode")}, reject))));
    EXPECT_FALSE(routes::plan_exit_route(idle, replan(call_tool({tool("ExitPlanMode")}, approve))));
    // The queued event rules out the plan exit test, so this passes only because "finish" stands
    // first and satisfies the finishing test.
    EXPECT_TRUE(routes::plan_exit_route(busy, replan(call_tool({tool("finish"), tool("ExitPlanMode")}, reject))));
}

TEST(NodeRoutesTest, PlanningRoutesAndBranches) {
    AgentExecution idle;
    idle.run_state.state = framework::DynData::of(UserState{});
    // Copied after the user state is set, so both executions have one and differ only in the
    // queue.
    AgentExecution busy = idle;
    busy.run_state.message_queue.push_back(framework::core::InputEvent{});
    CallAgent agent{false, "coder", {}, std::nullopt, std::nullopt, false};
    PlanningResult call_agent(planning_result::CallAgent{agent});

    EXPECT_TRUE(routes::queued_message_route(busy, call_agent));
    EXPECT_FALSE(routes::queued_message_route(idle, call_agent));
    // The route returns an empty CallTool: neither the agent id "coder" nor any text is carried
    // over.
    auto as_tool = routes::agent_to_tool_route(idle, call_agent);
    ASSERT_TRUE(as_tool);
    EXPECT_EQ(written(*as_tool),
              R"({"tool_calls":[],"generation":"","reasoning_content":"","llm_error":null,"user_decision":null})");
    // RePlan takes this route even with nothing queued. For a CallTool with an event queued, the
    // next two checks show that a finishing call takes it and an ordinary "read" does not.
    EXPECT_TRUE(routes::queued_message_route(idle, PlanningResult(planning_result::RePlan{})));
    EXPECT_TRUE(routes::queued_message_route(busy, PlanningResult(planning_result::CallTool{call_tool({tool("agent_finish")})})));
    EXPECT_FALSE(routes::queued_message_route(busy, PlanningResult(planning_result::CallTool{call_tool({tool("read")})})));

    EXPECT_FALSE(routes::pending_tool_call_route(idle, call_agent));
    // Works on a copy so that idle keeps its empty list of pending calls.
    AgentExecution pending = idle;
    UserState state;
    state.pending_tool_call.push_back(tool("read"));
    pending.run_state.state = framework::DynData::of(state);
    EXPECT_TRUE(routes::pending_tool_call_route(pending, PlanningResult(planning_result::RePlan{})));

    // call_tool reads a CallTool: a planned sub-agent call reaches it as an empty one.
    auto branch = routes::planning_branch(call_agent);
    EXPECT_EQ(branch.branch, 0);
    EXPECT_EQ(branch.value_type, TypeId::of<CallTool>());
    // A planned CallTool gives the same branch and type as the converted agent call above, even
    // with no calls in it.
    branch = routes::planning_branch(PlanningResult(planning_result::CallTool{call_tool({})}));
    EXPECT_EQ(branch.branch, 0);
    EXPECT_EQ(branch.value_type, TypeId::of<CallTool>());
    EXPECT_EQ(routes::planning_branch(PlanningResult(planning_result::RePlan{})).branch, 1);
    EXPECT_EQ(routes::agent_call_branch(AgentCallResult(agent_call_result::Interrupt{})).branch, 4);
    // Resuming with a CallAgent picks branch 2 but does not pass the record along: the value is
    // null and is typed as a plain graph value.
    auto resumed = routes::interrupt_branch_tool_first(InterruptResult(interrupt_result::CallAgent{agent}));
    EXPECT_EQ(resumed.branch, 2);
    EXPECT_TRUE(resumed.value.is_null());
    EXPECT_EQ(resumed.value_type, framework::graph::graph_value_id());
    // The summary is a fixed text that takes nothing from the agent record.
    EXPECT_EQ(bj::serialize(*routes::resume_finish_route(idle, InterruptResult(interrupt_result::CallAgent{agent}))),
              R"({"summary":"finish by resume"})");
}

}  // namespace
}  // namespace corvo::agent_v3

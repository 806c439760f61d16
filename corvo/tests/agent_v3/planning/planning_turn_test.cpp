// The planning turn: the outcome decision, the corrective "unknown" results, failed-turn counting
// against max_failed_turns, the fallback-model interrupt, prompt-too-long re-plans, usage reports
// and the recording of the answer.

#include "agent_v3/planning/planning_fakes.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace corvo::agent_v3::agents::subagent::planning {
namespace {

using test::call_of;
using test::error_text;
using test::outcome_kind;
using test::World;
namespace le = framework::core::llm_error;
namespace bj = boost::json;
namespace pr = planning_result;

// An empty `calls` leaves `tool_calls` at its default rather than storing an empty list, so a test
// can describe an answer that made no call at all. The error is independent of text and calls, so
// all three can be combined.
PlanningResponse answer(std::string text, std::vector<framework::ToolCall> calls = {},
                        std::optional<framework::core::LLMError> error = std::nullopt) {
    PlanningResponse response;
    response.generation = std::move(text);
    if (!calls.empty()) response.tool_calls = std::move(calls);
    response.llm_error = std::move(error);
    return response;
}

// The tag, not the name, marks a definition as an agent, so the three agent entries carry one
// explicitly. The id inside the tag is what the outcome reports: `run_agent_search` gives
// "search", while `run_agent_anon` has an empty id to exercise the fallback id.
framework::tool::DefinitionsMap offered_with_agents() {
    auto map = test::tool_map({"Read", "Grep"});
    map.insert("run_agent_search", test::tool_definition("run_agent_search", framework::tool::tag::Agent{"search"}));
    map.insert("run_agent_doc", test::tool_definition("run_agent_doc", framework::tool::tag::Agent{"doc"}));
    map.insert("run_agent_anon", test::tool_definition("run_agent_anon", framework::tool::tag::Agent{""}));
    return map;
}

// Order is kept and duplicates stay, so comparing the result also checks the sequence of the
// calls.
std::vector<std::string> call_names(const std::vector<framework::ToolCall>& calls) {
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.function.name);
    return names;
}

// ---- the outcome decision ----

TEST(PlanningOutcome, ToolCallsWinOverAgentCallsAndTheFirstAgentCallIsTheOnlyOne) {
    // The definition's own id differs from the ids of the agents that get called, so an `agent_id`
    // wrongly taken from the definition would show up in the comparison.
    definition::SubAgentDefinition agent;
    agent.agent_id = "parent";
    agent.settings.sub_agent_route = true;
    const auto offered = offered_with_agents();
    struct Case {
        const char* name;
        std::vector<std::string> calls;
        std::string kind;
        std::vector<std::string> kept;
        std::string agent_id;
    };
    // In the first case the agent call is dropped because a tool call sits beside it: Read alone
    // is kept although it comes second. With two agents the first listed wins, here "doc" over
    // "search". `run_agent_ghost` has no offered definition, so no tag marks it as an agent and it
    // stays a tool call; rejecting such names is left to the turn.
    const Case cases[] = {
        {"agent and tool", {"run_agent_search", "Read"}, "CallTool", {"Read"}, ""},
        {"two agents", {"run_agent_doc", "run_agent_search"}, "CallAgent", {"run_agent_doc"}, "doc"},
        {"agent without id", {"run_agent_anon"}, "CallAgent", {"run_agent_anon"}, "unknown_agent"},
        {"unoffered agent name", {"run_agent_ghost"}, "CallTool", {"run_agent_ghost"}, ""},
        {"finish beside another", {"agent_finish", "Read"}, "CallTool", {"agent_finish", "Read"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<framework::ToolCall> calls;
        // The calls share one argument object, so the serialised check below proves that arguments
        // pass through the decision unchanged, for `agent_finish` beside another tool as well.
        for (const auto& name : c.calls) calls.push_back(call_of("id-" + name, name, bj::object{{"k", 1}}));
        auto outcome = decide_planning_outcome(agent, answer("text", calls), offered);
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(outcome_kind(outcome), c.kind) << c.name;
        // The kind was compared just above; these branches then look into whichever alternative is
        // held. `agent_id` in the table is read only for CallAgent, which is why the CallTool rows
        // leave it empty.
        if (const auto* tool = std::get_if<pr::CallTool>(&*outcome)) {
            EXPECT_EQ(call_names(tool->value.tool_calls), c.kept) << c.name;
            for (const auto& call : tool->value.tool_calls)
                EXPECT_EQ(bj::serialize(call.function.arguments), R"({"k":1})") << c.name;
        }
        if (const auto* agent_call = std::get_if<pr::CallAgent>(&*outcome)) {
            EXPECT_EQ(call_names(agent_call->value.tool_calls), c.kept) << c.name;
            EXPECT_EQ(agent_call->value.agent_id, c.agent_id) << c.name;
            EXPECT_FALSE(agent_call->value.resume);
            EXPECT_TRUE(agent_call->value.sub_agent_route);
            EXPECT_EQ(agent_call->value.task_id, std::nullopt);
        }
    }
}

TEST(PlanningOutcome, ALoneAgentFinishCarriesTheAgentIdAndAnEmptyHistory) {
    definition::SubAgentDefinition agent;
    agent.agent_id = "search";
    const auto offered = offered_with_agents();

    // The model's own "other" must lose to the definition's "search". The comparison is on
    // serialised text, so key order counts: `agent_id` keeps its first place, "summary" survives
    // and the empty history list is appended last.
    auto replaced = decide_planning_outcome(
        agent, answer("", {call_of("f", "agent_finish", bj::parse(R"({"agent_id":"other","summary":"s"})"))}), offered);
    ASSERT_EQ(outcome_kind(replaced), "CallTool");
    EXPECT_EQ(bj::serialize(std::get<pr::CallTool>(*replaced).value.tool_calls.at(0).function.arguments),
              R"({"agent_id":"search","summary":"s","agent_toolcall_histories":[]})");

    // Null arguments are treated like an object with no keys: both fields are still added, and no
    // summary is invented.
    auto absent = decide_planning_outcome(agent, answer("", {call_of("f", "agent_finish", nullptr)}), offered);
    EXPECT_EQ(bj::serialize(std::get<pr::CallTool>(*absent).value.tool_calls.at(0).function.arguments),
              R"({"agent_id":"search","agent_toolcall_histories":[]})");
}

TEST(PlanningOutcome, WithoutCallsTheTextIsTheSummaryUnlessTheModelFailed) {
    definition::SubAgentDefinition agent;
    const auto offered = offered_with_agents();

    // Reasoning alone is no failure, but it is not taken as the summary either; the summary comes
    // from the generation, which is empty here.
    PlanningResponse reasoning_only;
    reasoning_only.reasoning_content = "thinking";
    auto complete = decide_planning_outcome(agent, reasoning_only, offered);
    ASSERT_EQ(outcome_kind(complete), "WorkComplete");
    EXPECT_EQ(bj::serialize(std::get<pr::WorkComplete>(*complete).value), R"({"summary":""})");

    // With no call to carry on with, the error decides and the text "partial" is not turned into a
    // summary.
    auto failed = decide_planning_outcome(agent, answer("partial", {}, le::OtherError{"boom"}), offered);
    EXPECT_EQ(error_text(failed), "Error: boom");

    // A call outweighs the error at this level: the outcome is CallTool and the error travels
    // along in `llm_error`. Ending the turn for certain model errors happens around this decision,
    // not in it, as the turn tests further down show.
    auto carried = decide_planning_outcome(agent, answer("gen", {call_of("r", "Read")}, le::OtherError{"cut"}), offered);
    const auto& tool = std::get<pr::CallTool>(*carried).value;
    EXPECT_EQ(tool.generation, "gen");
    EXPECT_EQ(tool.reasoning_content, "");
    EXPECT_EQ(tool.llm_error, std::optional<framework::core::LLMError>(le::OtherError{"cut"}));
    EXPECT_EQ(tool.user_decision, std::nullopt);
}

TEST(PlanningOutcome, EmptyAnswersAndUnofferedFinishingNames) {
    struct EmptyCase {
        PlanningResponse response;
        bool empty;
    };
    PlanningResponse reasoning;
    reasoning.reasoning_content = "r";
    // Text, reasoning or a call is each enough to make an answer non-empty. The fifth row shows a
    // repair error overriding that, since it counts as empty despite having text and a call. The
    // last two rows show the reverse: an error can make an answer without content count as
    // non-empty, so that the error itself gets handled.
    const EmptyCase empties[] = {
        {answer(""), true},
        {answer("text"), false},
        {reasoning, false},
        {answer("", {call_of("a", "Read")}), false},
        {answer("text", {call_of("a", "Read")}, le::RepairJSONError{"m", false, true}), true},
        {answer("", {}, le::RepairJSONError{"m", true, false}), false},
        {answer("", {}, le::OtherError{"x"}), false},
    };
    // The responses carry no name, so the index is what identifies a failing row.
    for (std::size_t i = 0; i < std::size(empties); ++i)
        EXPECT_EQ(is_empty_response(empties[i].response), empties[i].empty) << "case " << i;

    definition::AgentDefinitionSettings both;
    both.tool_trimming = true;
    both.finish_tool_gate = true;
    // Copying `both` and switching off just the gate shows that the gate is needed even while
    // `tool_trimming` is on.
    definition::AgentDefinitionSettings one = both;
    one.finish_tool_gate = false;
    // Acceptance goes by the name alone, as no tool map is passed in. CompactFake is accepted
    // while Complete is not, and case matters: "finish" passes but "Finish" does not.
    for (const char* name : {"finish", "agent_finish", "CompactFake"}) {
        EXPECT_TRUE(accepts_finishing_tool_name(both, name)) << name;
        EXPECT_FALSE(accepts_finishing_tool_name(one, name)) << name;
    }
    EXPECT_FALSE(accepts_finishing_tool_name(both, "Complete"));
    EXPECT_FALSE(accepts_finishing_tool_name(both, "Finish"));
}

TEST(PlanningOutcome, TheFinishingReminderNamesTheToolTwice) {
    const std::string text = finishing_tool_reminder("finish");
    // The reminder is three fixed pieces of 75, 59 and 145 characters with the tool name between
    // them, twice. For "finish" that is 279 + 12 = 291, so any edit to the wording changes the
    // sum.
    EXPECT_EQ(text.size(), 75u + 59u + 145u + 2 * 6);
    EXPECT_EQ(text.substr(0, 75), "\n<system-reminder>\n* When you have completed your task, you MUST call the `");
    EXPECT_EQ(text.substr(75, 6), "finish");
    // The second name starts after the first piece, the first name and the middle piece: 75 + 6 +
    // 59 = 140.
    EXPECT_EQ(text.substr(75 + 6 + 59, 6), "finish");
    EXPECT_TRUE(text.ends_with("failed.`;\n<system-reminder>\n        "));
}

// ---- failed turns and corrective results ----

TEST(PlanningTurn, EmptyAnswersReplanUntilThePastTheLimitOneFails) {
    World world;
    // The limit is the number of failed turns tolerated, not the turn that fails: counts 1 and 2
    // still re-plan, and the third turn raises the count to 3, which is past 2.
    world.config.max_failed_turns = 2;
    EXPECT_EQ(outcome_kind(world.turn(answer(""))), "RePlan");
    EXPECT_EQ(outcome_kind(world.turn(answer(""))), "RePlan");
    auto third = world.turn(answer(""));
    ASSERT_FALSE(third);
    // These answers carried no error of their own, so the turn supplies code 991 with a fixed
    // message.
    EXPECT_EQ(third.error(), AgentError(framework::core::LLMError(
                                 le::LLMRawChatError{991, "model respond with empty content", std::nullopt})));
    EXPECT_EQ(world.state().error_retry_count, 3u);

    World retrying;
    retrying.config.max_failed_turns = 2;
    // Starting at the limit means a single further failure goes past it, without playing the
    // earlier turns.
    retrying.state().error_retry_count = 2;
    auto own = retrying.turn(answer("", {}, le::RepairJSONError{"broken json", false, true}));
    ASSERT_FALSE(own);
    // When the empty answer came with an error, that error is returned in place of the 991 one, so
    // the cause is not lost.
    EXPECT_EQ(own.error(), AgentError(framework::core::LLMError(le::RepairJSONError{"broken json", false, true})));
    // This looks back at the first world: its three empty answers left nothing in the
    // conversation.
    EXPECT_TRUE(world.execution.run_state.messages.empty());
}

TEST(PlanningTurn, EachInvalidCallGetsACorrectiveResultAndTheTurnCountsOnce) {
    World world;
    // One call has an empty name and the other a name that is not offered, so there is no valid
    // call left to run and the turn has to be planned again.
    auto outcome = world.turn(answer("the answer", {call_of("c1", "", bj::object{{"path", "a"}}), call_of("c3", "Raed")}));
    EXPECT_EQ(outcome_kind(outcome), "RePlan");
    // The count is per turn, not per call. Counting both calls would use up the limit twice as
    // fast.
    EXPECT_EQ(world.state().error_retry_count, 1u);

    const auto& messages = world.execution.run_state.messages;
    // Two invalid calls give two pairs, each an assistant message holding one call followed by its
    // corrective result.
    ASSERT_EQ(messages.size(), 4u);
    const auto& first = std::get<framework::AIAssistant>(messages[0]);
    ASSERT_TRUE(first.tool_calls);
    ASSERT_EQ(first.tool_calls->size(), 1u);
    EXPECT_EQ(first.tool_calls->at(0).id, "c1");
    // The stored name is replaced by "unknown" while id and arguments stay as the model sent them,
    // so the model can recognise its own call.
    EXPECT_EQ(first.tool_calls->at(0).function.name, "unknown");
    EXPECT_EQ(bj::serialize(first.tool_calls->at(0).function.arguments), R"({"path":"a"})");
    EXPECT_EQ(framework::message_text(messages[0]), "the answer");
    EXPECT_NE(framework::message_text(messages[1]).find(
                  "Tool's name that model provided is empty string. If model cannot find a suitable tool, model should "
                  "use tool to finish this conversation."),
              std::string::npos);
    const auto& second = std::get<framework::AIAssistant>(messages[2]);
    EXPECT_EQ(second.tool_calls->at(0).id, "c3");
    // The answer text is repeated in the second pair, because each pair is an assistant message of
    // its own.
    EXPECT_EQ(framework::message_text(messages[2]), "the answer");
    EXPECT_NE(framework::message_text(messages[3]).find(
                  "Tool's name Raed is not available in given tool list. Can model try again with the right toolcall? "
                  "Or use tool to finish this conversation."),
              std::string::npos);
}

// Beside a valid call, the calls named wrongly do not drop the answer: it is stored once with all
// its calls (the wrong ones as "unknown"), each wrong one gets its corrective result, and the valid
// one is left to run; no failed turn is counted.
TEST(PlanningTurn, AValidCallBesideInvalidOnesRunsAndTheAnswerIsStoredWhole) {
    World world;
    auto outcome = world.turn(answer("the answer", {call_of("c1", "", bj::object{{"path", "a"}}), call_of("c2", "Read"),
                                                    call_of("c3", "Raed")}));
    ASSERT_EQ(outcome_kind(outcome), "CallTool");
    const auto& run = std::get<pr::CallTool>(*outcome).value;
    // Only the valid call is handed on; passing the others would make the caller run tools that do
    // not exist.
    EXPECT_EQ(call_names(run.tool_calls), (std::vector<std::string>{"Read"}));
    EXPECT_EQ(world.state().error_retry_count, 0u);

    const auto& messages = world.execution.run_state.messages;
    // One assistant message for the whole answer, then results for c1 and c3. There is none for
    // c2, as that call has yet to run, so the result ids are c1 and c3 with a gap between them.
    ASSERT_EQ(messages.size(), 3u);
    const auto& stored = std::get<framework::AIAssistant>(messages[0]);
    EXPECT_EQ(framework::message_text(messages[0]), "the answer");
    ASSERT_TRUE(stored.tool_calls);
    EXPECT_EQ(call_names(*stored.tool_calls), (std::vector<std::string>{"unknown", "Read", "unknown"}));
    EXPECT_EQ(std::get<framework::ToolMessage>(messages[1]).toolcall.id, "c1");
    EXPECT_NE(framework::message_text(messages[1]).find("Tool's name that model provided is empty string."), std::string::npos);
    EXPECT_EQ(std::get<framework::ToolMessage>(messages[2]).toolcall.id, "c3");
    EXPECT_NE(framework::message_text(messages[2]).find("Tool's name Raed is not available"), std::string::npos);
}

TEST(PlanningTurn, UnofferedFinishingCallsPassOnlyWithBothSwitches) {
    const auto offered = test::tool_map({"Read"});
    struct Case {
        const char* name;
        bool gate;
        std::string expected;
    };
    // Complete re-plans even with the gate on, so the switches admit certain names and not just
    // any name. The two `agent_finish` rows differ in the gate alone.
    const Case cases[] = {
        {"agent_finish", true, "CallTool"},
        {"agent_finish", false, "RePlan"},
        {"Complete", true, "RePlan"},
        {"CompactFake", true, "CallTool"},
    };
    for (const auto& c : cases) {
        World world;
        world.definition->settings.tool_trimming = true;
        world.definition->settings.finish_tool_gate = c.gate;
        // The map with just Read replaces the default one, which makes the finishing names
        // unoffered and forces the decision onto the switches.
        auto outcome = world.turn(answer("", {call_of("x", c.name)}), CompactionKind::NotCompacted, offered);
        EXPECT_EQ(outcome_kind(outcome), c.expected) << c.name << " gate " << c.gate;
    }
}

TEST(PlanningTurn, ARequiredToolChoiceGetsTheFinishingReminder) {
    // The name in the reminder comes from the agent's tools: a tool tagged Finish supplies its own
    // name, and without one the reminder falls back to "finish".
    for (bool tagged : {false, true}) {
        World world;
        if (tagged) {
            auto tools = test::tool_map({"Read"});
            tools.insert("agent_finish", test::tool_definition("agent_finish", framework::tool::tag::Finish{}));
            world.agent->tools = std::make_shared<framework::tool::DefinitionsMap>(tools);
        }
        // The turn must clear this choice. The assertion below finds it gone, so the next plan is
        // not held to the same requirement, yet the turn still counts as failed.
        world.state().tool_choice = ToolChoice(ToolChoiceMode::required);
        auto outcome = world.turn(answer("no call", {}, le::ToolChoiceRequired{}));
        EXPECT_EQ(outcome_kind(outcome), "RePlan");
        EXPECT_EQ(world.state().tool_choice, std::nullopt);
        EXPECT_EQ(world.state().error_retry_count, 1u);
        const auto& messages = world.execution.run_state.messages;
        // The answer is stored first and the reminder follows as a human message, so the model
        // sees its own text before being told to call the tool.
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(framework::message_text(messages[0]), "no call");
        const auto& human = std::get<framework::HumanMessage>(messages[1]);
        EXPECT_EQ(human.source, framework::HumanMessageSource::UserInput);
        EXPECT_EQ(framework::message_text(messages[1]), finishing_tool_reminder(tagged ? "agent_finish" : "finish"));
    }
}

TEST(PlanningTurn, FailedTurnsPastTheLimitEndWithTheRetryLimit) {
    World world;
    world.config.max_failed_turns = 3;
    // Limit 3 allows counts 1, 2 and 3; the fourth invalid call ends with the retry limit. Unlike
    // the empty answer, this road reports the limit itself and not a model error.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome_kind(world.turn(answer("", {call_of("x", "")}))), "RePlan");
    EXPECT_EQ(error_text(world.turn(answer("", {call_of("x", "")}))), "retry limit reached");
    EXPECT_EQ(world.state().error_retry_count, 4u);

    // With a limit of 0 the first failure is already past it: the count goes from 0 to 1.
    // `outcome_kind` shows a failure with an "error: " prefix, which `error_text` leaves out.
    UserState state;
    EXPECT_EQ(outcome_kind(count_failed_turn(state, 0)), "error: retry limit reached");
}

TEST(PlanningTurn, TheJsonRepairAnswersWithAnUnknownCallCarryingTheAnswer) {
    World world;
    world.config.is_enable_invalid_json_hint = true;
    // The string value is never closed, so this is text that cannot be parsed as JSON.
    const std::string cut = R"({"path": "a)";
    EXPECT_EQ(outcome_kind(world.turn(answer(cut, {}, le::RepairJSONError{"bad", true, true}))), "RePlan");
    EXPECT_EQ(outcome_kind(world.turn(answer(cut, {}, le::RepairJSONError{"bad", true, true}))), "RePlan");
    const auto& messages = world.execution.run_state.messages;
    // Each of the two turns adds a pair: the assistant message with the made-up call and its
    // corrective result.
    ASSERT_EQ(messages.size(), 4u);
    const auto& call = std::get<framework::AIAssistant>(messages[0]).tool_calls->at(0);
    EXPECT_EQ(call.function.name, "unknown");
    // The broken text is carried as a JSON string under "content", hence the escaped quotes. The
    // arguments are thus valid JSON even though what they quote is not.
    EXPECT_EQ(bj::serialize(call.function.arguments), R"({"intent":"FixJsonNextRound","content":"{\"path\": \"a"})");
    // The model sent no call, so the turn has to create an id. 36 characters is the length of a
    // UUID in text form, and the next check makes sure a second turn does not reuse the first id.
    EXPECT_EQ(call.id.size(), 36u);
    EXPECT_NE(call.id, std::get<framework::AIAssistant>(messages[2]).tool_calls->at(0).id);
    EXPECT_NE(framework::message_text(messages[1]).find(
                  "Received content is not a legal json, model must return json and obey the <json_schema/>.  Starting "
                  "chars of received content is in above assistant section."),
              std::string::npos);

    // The hint is off by default: the same answer still re-plans, but nothing is added to the
    // conversation.
    World no_hint;
    EXPECT_EQ(outcome_kind(no_hint.turn(answer(cut, {}, le::RepairJSONError{"bad", true, true}))), "RePlan");
    EXPECT_TRUE(no_hint.execution.run_state.messages.empty());
}

// ---- model errors ----

TEST(PlanningTurn, PromptTooLongReplansTwiceThenFails) {
    World world;
    // The flag decides whether re-planning may help. With true, two turns re-plan and the third
    // returns the error, counted in `prompt_too_long_count`, separate from the failed turns.
    const framework::core::LLMError too_long = le::PromptTooLongError{"too long", true};
    EXPECT_EQ(outcome_kind(world.turn(answer("", {}, too_long))), "RePlan");
    EXPECT_EQ(outcome_kind(world.turn(answer("", {}, too_long))), "RePlan");
    EXPECT_EQ(error_text(world.turn(answer("", {}, too_long))), "PromptTooLong error: too long");
    EXPECT_EQ(world.state().prompt_too_long_count, 3u);

    // With the flag false the first error is final and the counter stays at 0.
    World once;
    EXPECT_EQ(error_text(once.turn(answer("", {}, le::PromptTooLongError{"too long", false}))),
              "PromptTooLong error: too long");
    EXPECT_EQ(once.state().prompt_too_long_count, 0u);
}

TEST(PlanningTurn, TheGatewaysFallbackModelBecomesAnInterrupt) {
    World world;
    world.config.parent_agent_type = AgentType::builder_v3;
    // Code 3005 alone is not enough: the interrupt takes its model name from `config_name` in the
    // error's data.
    auto outcome =
        world.turn(answer("", {}, le::LLMRawChatError{3005, "switch", bj::parse(R"({"config_name":"model-b"})")}));
    ASSERT_EQ(outcome_kind(outcome), "Interrupt");
    // The interrupt and the reason inside it both carry the run's id. No tool call triggered it
    // and no other task caused it, so those fields stay empty.
    const auto& interrupt = std::get<pr::Interrupt>(*outcome).value;
    EXPECT_EQ(interrupt.task_id, "run-1");
    EXPECT_EQ(interrupt.caused_task_id, std::nullopt);
    EXPECT_TRUE(interrupt.trigger_tool_calls.empty());
    const auto& retry = std::get<framework::core::interrupt_reason::RetryWithFallbackModel>(interrupt.reason);
    EXPECT_EQ(retry.config_name, "model-b");
    EXPECT_EQ(retry.agent_id, "search");
    EXPECT_TRUE(retry.is_sub_agent);
    EXPECT_EQ(retry.task_id, "run-1");
    EXPECT_EQ(retry.drelm_params.agent_type, "search");
    // The retry reason is the gateway's code written as text.
    EXPECT_EQ(retry.drelm_params.retry_reason, "3005");

    // A `config_name` that is not a string, or none at all, leaves no model to fall back to, so
    // the error is returned as an ordinary model error.
    for (const char* data : {R"({"config_name":42})", R"({"other":"x"})"}) {
        World plain;
        auto passed = plain.turn(answer("", {}, le::LLMRawChatError{3005, "switch", bj::parse(data)}));
        EXPECT_EQ(error_text(passed), "LLMRawChat error: code: 3005") << data;
    }
}

TEST(PlanningTurn, AnOverlongOutputIsReportedAndTheAnswerGoesOn) {
    // The capture layer has to be in place before the turn runs, or the metric event would be
    // emitted with nobody to record it.
    auto capture = std::make_shared<test::EventCapture>();
    auto subscriber = std::make_shared<tracing::Subscriber>();
    subscriber->layers.push_back(capture);
    tracing::ScopedSubscriber scoped(subscriber);
    World world;
    // A value other than the default lets the last assertion prove that the event reads the run's
    // configuration.
    world.config.core_memory_type = CoreMemoryType::disabled_by_user;
    auto outcome = world.turn(answer("", {call_of("r", "Read")}, le::LLMRawChatError{987, "too long", std::nullopt}));
    EXPECT_EQ(outcome_kind(outcome), "CallTool");
    auto events = capture->named("__metrics_event", "kesto_corvo_task_plan_llm_output_exceed_limit");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["toolcall_name"], "Read");
    EXPECT_EQ(events[0]["model_name"], "model-a");
    EXPECT_EQ(events[0]["native_function_call"], "false");
    // With no parent set up, the parent fields are still present and hold empty strings, so the
    // event keeps the same set of fields.
    EXPECT_EQ(events[0]["parent_agent_type"], "");
    EXPECT_EQ(events[0]["parent_model_name"], "");
    EXPECT_EQ(events[0]["core_memory_type"], "DisabledByUser");
}

// A model call that failed while its calls were written ends the turn with its error: none of
// them goes on to run. Errors that are no failed call keep their roads.
TEST(PlanningTurn, AModelCallThatFailedWhileItsCallsWereWrittenEndsTheTurn) {
    struct Case {
        const char* what;
        framework::core::LLMError error;
        std::string outcome;  // the outcome's kind, or the error's text
    };
    // All rows hold the same valid Read call, so the error alone decides. The first three codes,
    // 992, 985 and 993, discard the call. Code 987 and a repair error with both flags false let it
    // run.
    const Case cases[] = {
        {"cut before its done event", le::LLMRawChatError{992, "model not respond with done event", std::nullopt},
         "LLMRawChat error: code: 992"},
        {"transport broken", le::LLMRawChatError{985, "Custom model returns failure Transport error: x", std::nullopt},
         "LLMRawChat error: code: 985"},
        {"stream timeout", framework::core::LLMError::stream_timeout(), "LLMRawChat error: code: 993"},
        {"output limit", le::LLMRawChatError{987, "too long", std::nullopt}, "CallTool"},
        {"arguments that did not repair", le::RepairJSONError{"m", false, false}, "CallTool"},
    };
    for (const auto& c : cases) {
        World world;
        auto outcome = world.turn(answer("", {call_of("w", "Read")}, c.error));
        // `outcome` in the table means either a kind or an error text, so the comparison depends
        // on whether the turn succeeded.
        if (outcome) EXPECT_EQ(outcome_kind(outcome), c.outcome) << c.what;
        else EXPECT_EQ(error_text(outcome), c.outcome) << c.what;
    }
}

TEST(PlanningTurn, ACompactionTurnEndsOnAnyModelErrorButAnEmptyOne) {
    World world;
    // This repair error makes the answer count as empty, and emptiness is handled before the rule
    // that ends a compaction turn, so it re-plans like any other turn.
    EXPECT_EQ(outcome_kind(world.turn(answer("", {}, le::RepairJSONError{"m", false, true}), CompactionKind::Manual)),
              "RePlan");
    // Text and a valid call do not rescue the turn here: the call is not run and the text is not
    // used as a summary.
    EXPECT_EQ(error_text(world.turn(answer("summary", {call_of("r", "Read")}, le::OtherError{"x"}),
                                    CompactionKind::AutoHidden)),
              "Error: x");
}

// ---- recording ----

TEST(PlanningTurn, UsageIsReportedAndRecordedAsTheTurnKindCountsIt) {
    for (CompactionKind kind : {CompactionKind::NotCompacted, CompactionKind::AutoVisible}) {
        World world;
        // Recording depends on a history provider, so one is set even though it is a null one; the
        // test after this shows the turn without it.
        world.agent->history_provider = std::make_shared<test::NullHistoryProvider>();
        chat::TokenUsage previous;
        previous.total_tokens = 7;
        world.state().last_turn_token_usage = previous;
        PlanningResponse response = answer("done");
        chat::TokenUsage usage;
        usage.prompt_tokens = 100;
        usage.completion_tokens = 20;
        // The total is deliberately not 100 + 20, so the assertions can tell the reported total of
        // 130 from the recorded sum of 120.
        usage.total_tokens = 130;
        response.usage = usage;
        response.extra = framework::ExtraInfo{};
        response.extra->model = "m";

        auto outcome = world.turn(response, kind);
        EXPECT_EQ(outcome_kind(outcome), "WorkComplete");
        const bool compacted = kind != CompactionKind::NotCompacted;
        // The stored usage of the previous turn is reported twice before the new one.
        EXPECT_EQ(world.token_usage_events(), (std::vector<std::uint32_t>{7, 7, compacted ? 20u : 130u}));
        ASSERT_TRUE(world.state().last_turn_token_usage);
        // After a compaction the old prompt no longer describes the conversation, so its tokens
        // are stored as 0 and only the 20 completion tokens are reported and recorded. A normal
        // turn keeps 100, reports 130 and records 120.
        EXPECT_EQ(world.state().last_turn_token_usage->prompt_tokens, compacted ? 0u : 100u);
        EXPECT_EQ(world.steps->turn_usages, (std::vector<std::uint64_t>{compacted ? 20u : 120u}));
        // The answer of a compaction turn is itself the summary, so it is added as one; a normal
        // answer is not.
        EXPECT_EQ(world.steps->summaries, compacted ? std::vector<std::string>{"done"} : std::vector<std::string>{});

        ASSERT_EQ(world.execution.run_state.messages.size(), 1u);
        const auto& assistant = std::get<framework::AIAssistant>(world.execution.run_state.messages[0]);
        ASSERT_TRUE(assistant.extra_info);
        EXPECT_EQ(assistant.extra_info->model, std::optional<std::string>("m"));
        // `model` comes from the response, while `model_name` was not in it and is filled in by
        // the turn.
        EXPECT_EQ(assistant.extra_info->model_name, std::optional<std::string>("model-a"));
    }
}

TEST(PlanningTurn, WithoutAHistoryProviderNothingIsRecordedAndAFailedRunLookupDoesNotMatter) {
    World world;
    world.runs->fail = true;
    PlanningResponse response = answer("", {call_of("r", "Read")});
    // Usage is present, if zero, so the missing provider is the reason nothing gets recorded.
    response.usage = chat::TokenUsage{};
    EXPECT_EQ(outcome_kind(world.turn(response)), "CallTool");
    EXPECT_TRUE(world.steps->turn_usages.empty());

    // Same world, same response, same failing store: adding the provider makes the run lookup
    // necessary, and its failure now ends the turn.
    world.agent->history_provider = std::make_shared<test::NullHistoryProvider>();
    EXPECT_EQ(error_text(world.turn(response)), "Failed to get agent run by id: store down");
}

}  // namespace
}  // namespace corvo::agent_v3::agents::subagent::planning

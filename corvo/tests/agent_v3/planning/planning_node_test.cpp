// The planning node over fakes of its neighbour steps and a scripted model: turn counting and the
// turn limit, the compaction turn that does not count, the summary return after an error, the
// fabricated finish call, the model request, the answer's cleanup and the step's events.

#include "agent_v3/planning/planning_fakes.hpp"

#include "domain/agent_v3/agents/subagent/planning/planning_step.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace corvo::agent_v3::agents::subagent::planning {
namespace {

using test::call_item;
using test::call_of;
using test::error_text;
using test::outcome_kind;
using test::text_item;
using test::World;
namespace bj = boost::json;
namespace le = framework::core::llm_error;
using Names = std::vector<std::string>;

// Runs whole planning steps over fakes and pins the order of their decisions: the turn is counted
// and checked against the limit, queued input is taken in, the context may be compacted, and only
// then is the model asked and its answer streamed into an outcome. Tests shape a World through its
// config, run state, user state and fakes, call step(), and read what the fakes recorded. Steps on
// the same World build on each other's counters and use up the scripted answers in order. A
// failing sub-agent step may run a second time inside one step() call, so a single outcome can
// stand for two runs.
constexpr const char* prefill_env = "VEMO_FORCE_ENABLE_NFC_PREFILL_AGENT_NAME";

// A parent run id is what turns the World's run into a sub-agent's; a plain World counts as a root
// run.
World sub_agent_world() {
    World world;
    world.runs->parent = "parent-run";
    return world;
}

TEST(PlanningNode, ARootAgentAtTheTurnLimitStopsBeforeAnythingElse) {
    World root;
    root.config.max_turns = 2;
    // The count goes from 1 to 2 before it is compared, and reaching max_turns is already too
    // much: with a limit of 2 this step is refused. Both counters keep the increment even though
    // the step fails, 1 to 2 and 4 to 5.
    root.execution.run_state.turns = 1;
    root.state().turns = 4;
    EXPECT_EQ(error_text(root.step()), "exceed turns limit");
    EXPECT_EQ(root.execution.run_state.turns, 2u);
    EXPECT_EQ(root.state().turns, 5);
    // The limit check comes before the neighbour steps and the model, so neither has recorded
    // anything.
    EXPECT_TRUE(root.steps->calls.empty());
    EXPECT_TRUE(root.model->requests.empty());

    // The same numbers do not stop a sub-agent. The limit reaches the compaction step as a flag
    // instead, and the model still gets to answer.
    World sub = sub_agent_world();
    sub.config.max_turns = 2;
    sub.execution.run_state.turns = 1;
    sub.model->answers.push_back({text_item("done")});
    EXPECT_EQ(outcome_kind(sub.step()), "WorkComplete");
    ASSERT_EQ(sub.steps->compactions.size(), 1u);
    EXPECT_TRUE(sub.steps->compactions[0].turn_limit_reached);
    EXPECT_FALSE(sub.steps->compactions[0].is_root_agent);
}

TEST(PlanningNode, WhenTheRunStoreCannotSayTheAgentTypeDecidesWhoIsRoot) {
    for (auto [type, root] : {std::pair{AgentType::builder_v3, true}, std::pair{AgentType::search, false}}) {
        World world;
        // A failing run store leaves the parent unknown, so the agent type has to settle the
        // question: builder_v3 is taken as root and search is not.
        world.runs->fail = true;
        world.config.agent_type = type;
        world.config.max_turns = 1;
        // Five turns against a limit of 1 puts both types over it, so only the root decision can
        // make their results differ.
        world.execution.run_state.turns = 5;
        auto outcome = world.step();
        // Only the limit error is compared, because no model answer is scripted for the agent that
        // gets past the check.
        EXPECT_EQ(error_text(outcome) == "exceed turns limit", root) << agent_type_as_str(type);
    }
}

TEST(PlanningNode, TurnsCountFromTheFirstTurnAndACompactionStepGivesItsTurnBack) {
    World world;
    world.state().first_turn = true;
    world.state().turns = -1;  // a fresh state's count, 2^32 - 1
    // A compaction step leaves the counters as it found them: the run stays at 0 and the state at
    // -1. The first_turn flag survives too, so the next ordinary step is still treated as the
    // first.
    world.steps->compaction_kind = CompactionKind::Manual;
    world.model->answers.push_back({text_item("summary")});
    EXPECT_EQ(outcome_kind(world.step()), "WorkComplete");
    EXPECT_EQ(world.execution.run_state.turns, 0u);
    EXPECT_EQ(world.state().turns, -1);
    EXPECT_TRUE(world.state().first_turn);
    ASSERT_EQ(world.model->requests.size(), 1u);
    EXPECT_EQ(world.model->requests[0].provider_code, 9);
    // The tool list is present but empty, which is different from no list at all: a compaction
    // turn offers the model nothing to call.
    EXPECT_EQ(world.model->requests[0].tools, std::optional<std::vector<framework::tool::ToolDefinition>>(
                                                  std::vector<framework::tool::ToolDefinition>{}));

    world.steps->compaction_kind = CompactionKind::NotCompacted;
    world.model->answers.push_back({text_item("a")});
    world.model->answers.push_back({text_item("b")});
    world.step();
    // The first counted turn moves the state from -1 to 0 but leaves the run at 0. From the second
    // step on both go up together, here to 1.
    EXPECT_EQ(world.execution.run_state.turns, 0u);
    EXPECT_EQ(world.state().turns, 0);
    world.step();
    EXPECT_EQ(world.execution.run_state.turns, 1u);
    EXPECT_EQ(world.state().turns, 1);
    // Index 1 is the first request after the compaction; it carries 4 where the compaction request
    // carried 9.
    EXPECT_EQ(world.model->requests[1].provider_code, 4);

    World later;
    later.execution.run_state.turns = 3;
    later.state().turns = 7;
    // The turn is given back for a hidden automatic compaction too, from any position: 3 and 7 are
    // unchanged, and first_turn is left false rather than being set.
    later.steps->compaction_kind = CompactionKind::AutoHidden;
    later.model->answers.push_back({text_item("summary")});
    later.step();
    EXPECT_EQ(later.execution.run_state.turns, 3u);
    EXPECT_EQ(later.state().turns, 7);
    EXPECT_FALSE(later.state().first_turn);
}

TEST(PlanningNode, AFailedSubAgentIsRunOnceMoreToReturnASummary) {
    const AgentError failure = AgentError::internal("compaction broke");
    // One row sets who runs, whether the switch is on and how often compaction fails. An expected
    // value of "error" means the first failure's text must come out; anything else is the
    // serialized WorkComplete value.
    struct Case {
        const char* name;
        bool sub_agent;
        bool switch_on;
        int failures;  // -1: every run fails
        std::string answer;  // the second run's model answer
        std::string expected;
    };
    // An empty answer re-plans without leaving a message, so only the first error can tell.
    const Case cases[] = {
        {"summary from the last message", true, true, 1, "what I found", R"({"summary":"what I found"})"},
        {"summary from the first error", true, true, 1, "", R"({"summary":"compaction broke"})"},
        {"second run fails too", true, true, -1, "x", "error"},
        {"switch off", true, false, 1, "x", "error"},
        {"root agent", false, true, 1, "x", "error"},
    };
    for (const auto& c : cases) {
        World world = c.sub_agent ? sub_agent_world() : World();
        world.definition->settings.summary_return_after_error = c.switch_on;
        world.steps->compaction_error = failure;
        world.steps->compaction_failures = c.failures;
        // Compaction fails before the model is asked, so the first run leaves this answer unused
        // and the second run gets it.
        world.model->answers.push_back({text_item(c.answer)});
        auto outcome = world.step();
        if (c.expected == "error") {
            EXPECT_EQ(error_text(outcome), "compaction broke") << c.name;
        } else {
            ASSERT_EQ(outcome_kind(outcome), "WorkComplete") << c.name;
            EXPECT_EQ(bj::serialize(std::get<planning_result::WorkComplete>(*outcome).value), c.expected) << c.name;
            // The flag stays set after the step, marking that this outcome came from the summary
            // run.
            EXPECT_TRUE(world.state().should_summary_return) << c.name;
        }
    }
}

// A step stopped by its cancelled request, or by the task's cancellation, is the end of the run:
// the sub-agent is not run again to return a summary.
TEST(PlanningNode, AStoppedSubAgentStepIsNotRunAgain) {
    const std::pair<const char*, AgentError> stops[] = {
        {"request cancelled", AgentError(framework::core::LLMError(le::RequestCancelled{}))},
        {"task canceled", AgentError(framework::core::agent_error::TaskCanceled{})},
    };
    for (const auto& [name, stop] : stops) {
        World world = sub_agent_world();
        world.definition->settings.summary_return_after_error = true;
        world.steps->compaction_error = stop;
        world.steps->compaction_failures = 1;
        world.model->answers.push_back({text_item("what I found")});
        auto outcome = world.step();
        EXPECT_EQ(error_text(outcome), stop.text()) << name;
        EXPECT_FALSE(world.state().should_summary_return) << name;
        // The step stopped at compaction, so no model request was ever reported.
        EXPECT_EQ(world.steps->request_reports, 0) << name;
    }
}

TEST(PlanningNode, AnAgentToldToFinishFabricatesTheFinishCallWithoutTheModel) {
    World world;
    // The map mixes ordinary and finishing tools. Once should_finished is set, only Complete and
    // finish are handed on to compaction.
    world.agent->tools = std::make_shared<framework::tool::DefinitionsMap>(
        test::tool_map({"Read", "Complete", "Grep", "finish"}));
    world.state().should_finished = true;
    auto outcome = world.step();
    EXPECT_EQ(outcome_kind(outcome), "CallTool");
    // No answer is scripted, and none is needed: the call is built locally, so there is neither a
    // request nor a request report.
    EXPECT_TRUE(world.model->requests.empty());
    EXPECT_EQ(world.steps->request_reports, 0);
    ASSERT_EQ(world.steps->compactions.size(), 1u);
    EXPECT_EQ(test::names_of(*world.steps->compactions[0].tools), (Names{"Complete", "finish"}));
    // The fabricated call goes through the same streaming step as a call from the model, which is
    // why the outcome is CallTool.
    ASSERT_EQ(world.steps->streamed_calls.size(), 1u);
    ASSERT_EQ(world.steps->streamed_calls[0].size(), 1u);
    const auto& call = world.steps->streamed_calls[0][0];
    EXPECT_EQ(call.function.name, "finish");
    EXPECT_EQ(call.id.size(), 36u);
    // Without an earlier summary "_summary" is null, not missing. The case below fills it from
    // last_agent_finish_summary, while "summary" stays empty in both.
    EXPECT_EQ(bj::serialize(call.function.arguments), R"({"summary":"","_summary":null})");

    UserState told;
    told.last_agent_finish_summary = "all done";
    EXPECT_EQ(bj::serialize(finish_now_call(told).function.arguments), R"({"summary":"","_summary":"all done"})");
}

TEST(PlanningNode, TheModelRequestCarriesTheStepsDecisions) {
    World world = sub_agent_world();
    // The parent's type travels in the request as the secondary agent type, next to the agent's
    // own type.
    world.config.parent_agent_type = AgentType::builder_v3;
    world.config.enable_native_function_call = true;
    world.state().tool_choice = ToolChoice(ToolChoiceMode::required);
    world.execution.run_state.message_queue.push_back(framework::core::InputEvent{});
    world.model->answers.push_back({call_item(call_of("r", "Read")), call_item(call_of("g", "Grep"))});
    auto outcome = world.step();
    EXPECT_EQ(outcome_kind(outcome), "CallTool");
    // The order matters: queued input is taken in before compaction, and the answer is streamed
    // last.
    EXPECT_EQ(world.steps->calls, (Names{"queue", "compact", "stream"}));
    EXPECT_EQ(world.steps->timing, (Names{"rs_15_before_generate_plan", "rs_16_llm_generate_plain_item"}));
    EXPECT_EQ(world.steps->request_reports, 1);
    EXPECT_EQ(world.steps->success_reports, 1);

    ASSERT_EQ(world.model->requests.size(), 1u);
    const auto& request = world.model->requests[0];
    EXPECT_EQ(request.agent_type, AgentType::search);
    EXPECT_EQ(request.secondary_agent_type, AgentType::builder_v3);
    EXPECT_FALSE(request.use_agent_type);  // not a root run
    EXPECT_TRUE(request.enable_native_function_call);
    ASSERT_TRUE(request.tool_choice);
    // The state's tool choice has its own enum, so it must be translated to the provider's before
    // it is sent.
    EXPECT_EQ(request.tool_choice->mode, std::optional(llm_provider::ToolChoiceMode::Required));
    ASSERT_TRUE(request.tools);
    Names offered;
    for (const auto& t : *request.tools) offered.push_back(t.name);
    // An ordinary turn offers finish along with the working tools, unlike the compaction turn with
    // its empty list.
    EXPECT_EQ(offered, (Names{"Read", "Grep", "finish"}));
    ASSERT_EQ(world.model->inputs.size(), 1u);
    EXPECT_EQ(framework::message_text(world.model->inputs[0].at(0)), "question");

    // Both calls stay pending in the order in which the model gave them.
    ASSERT_EQ(world.state().pending_tool_call.size(), 2u);
    EXPECT_EQ(world.state().pending_tool_call[1].function.name, "Grep");
}

TEST(PlanningNode, ModelFailuresEndTheStep) {
    World failing;
    // The failure happens in the call itself, so its text ends the step and no success is counted.
    failing.model->call_error = le::RequestError{"offline"};
    EXPECT_EQ(error_text(failing.step()), "Network request failed: offline");
    EXPECT_EQ(failing.steps->success_reports, 0);

    World no_client;
    no_client.agent->providers = std::make_shared<framework::llm::LLMProviders>();
    EXPECT_EQ(error_text(no_client.step()), "provider llmrawchat not found");

    World stream_error;
    // A broken stream does not discard what has arrived: the Read call still leads to CallTool,
    // but only the request is counted, not a success.
    stream_error.steps->stream_llm_error = le::OtherError{"cut"};
    stream_error.model->answers.push_back({call_item(call_of("r", "Read"))});
    EXPECT_EQ(outcome_kind(stream_error.step()), "CallTool");
    EXPECT_EQ(stream_error.steps->request_reports, 1);
    EXPECT_EQ(stream_error.steps->success_reports, 0);

    World queue;
    // An error while taking in queued input ends the step at once, before compaction or streaming
    // is recorded.
    queue.steps->queue_error = AgentError::internal("no new turn");
    queue.execution.run_state.message_queue.push_back(framework::core::InputEvent{});
    EXPECT_EQ(error_text(queue.step()), "no new turn");
    EXPECT_EQ(queue.steps->calls, Names{"queue"});
}

TEST(PlanningNode, InvokedByElementsLeaveTheAnswerText) {
    // Neighbouring elements are removed one by one together with their content, and the text
    // around them is joined without a space.
    EXPECT_EQ(remove_invoked_by("A<invoked_by>x y</invoked_by><invoked_by>z</invoked_by>B"), "AB");
    EXPECT_EQ(remove_invoked_by("keep <invoked_by> open"), "keep <invoked_by> open");

    World world;
    world.model->answers.push_back({text_item("Hello <invoked_by>Search Agent</invoked_by>world")});
    auto outcome = world.step();
    ASSERT_EQ(outcome_kind(outcome), "WorkComplete");
    EXPECT_EQ(bj::serialize(std::get<planning_result::WorkComplete>(*outcome).value), R"({"summary":"Hello world"})");
    // The outcome and the state must agree on the cleaned text.
    EXPECT_EQ(world.state().pending_generation, "Hello world");
}

TEST(PlanningNode, ThePrefillDecision) {
    model::CustomModel model_on;
    model_on.extra_config.emplace();
    model_on.extra_config->enable_nfc_prefill_agent_name = true;
    model::CustomModel model_off = model_on;
    model_off.extra_config->enable_nfc_prefill_agent_name = false;
    // This model never gets an extra_config, which covers the missing setting as opposed to one
    // that is explicitly false.
    model::CustomModel model_unset;
    struct Case {
        std::array<std::uint8_t, 2> gates;
        std::optional<std::string> env;
        const model::CustomModel* model;
        bool expected;
    };
    // The rows are in order of weight. A blocking gate beats the variable, a set variable can beat
    // the model, and the model's setting counts only when the variable is unset. "FALSE" does not
    // switch the prefill off, so the comparison is case-sensitive.
    const Case cases[] = {
        {{0, 0}, "false", &model_on, false}, {{0, 0}, "FALSE", &model_on, true},   {{0, 0}, "true", &model_off, true},
        {{0, 0}, std::nullopt, &model_off, false}, {{0, 0}, std::nullopt, &model_unset, true},
        {{2, 0}, "true", &model_on, false}, {{1, 0}, std::nullopt, &model_on, true}, {{0, 1}, "true", &model_on, false},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env(prefill_env, c.env);
        PlanningAgent agent;
        agent.prefill_gates = c.gates;
        EXPECT_EQ(prefill_enabled(agent, *c.model), c.expected)
            << int(c.gates[0]) << int(c.gates[1]) << " " << c.env.value_or("<unset>");
    }
}

TEST(PlanningNode, TheStepReportsItsMetricsAndItsToolCalls) {
    auto capture = std::make_shared<test::EventCapture>();
    auto subscriber = std::make_shared<tracing::Subscriber>();
    subscriber->layers.push_back(capture);
    // Events are captured only while this subscriber is in place, so it has to come before the
    // steps.
    tracing::ScopedSubscriber scoped(subscriber);

    World world;
    world.execution.run_state.turns = 4;
    // The retry count is reported as failed_turn_num, separately from the turn number.
    world.state().error_retry_count = 2;
    world.model->answers.push_back({call_item(call_of("r", "Read")), call_item(call_of("g", "Grep"))});
    world.model->answers.push_back({text_item("plain")});
    world.step();
    world.step();

    auto metrics = capture->named("__metrics_event", "kesto_corvo_task_plan_all");
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[0]["turn_num"], "5");
    EXPECT_EQ(metrics[0]["metrics.turns"], "5");
    EXPECT_EQ(metrics[0]["failed_turn_num"], "2");
    EXPECT_EQ(metrics[0]["model_name"], "model-a");
    EXPECT_EQ(metrics[0]["core_memory_type"], "Enabled");

    auto calls = capture->named("__dummy_event", "drelm_event");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["toolcall_count"], "2");
    // Names are joined with "|" in call order, and an answer without calls gives an empty string.
    EXPECT_EQ(calls[0]["toolcall_names"], "Read|Grep");
    EXPECT_EQ(calls[0]["current_turn"], "5");
    EXPECT_EQ(calls[1]["toolcall_count"], "0");
    EXPECT_EQ(calls[1]["toolcall_names"], "");
}

}  // namespace
}  // namespace corvo::agent_v3::agents::subagent::planning

// The planning node over fakes of its neighbour steps and a scripted model: model failures, the
// answer's cleanup, the prefill decision and the step's events.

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

// Drives the planning step through a World, whose fakes and state are set up before step() and
// read back afterwards. Scripted answers or planted errors go in; outcome kinds, error texts, run
// state and recorded calls come out. The helpers remove_invoked_by and prefill_enabled are also
// checked directly. Repeated steps on one World share its state and take the scripted answers in
// order, and the event test has to install its subscriber before stepping.
constexpr const char* prefill_env = "VEMO_FORCE_ENABLE_NFC_PREFILL_AGENT_NAME";

TEST(PlanningNode, ModelFailuresEndTheStep) {
    World failing;
    failing.model->call_error = le::RequestError{"offline"};
    EXPECT_EQ(error_text(failing.step()), "Network request failed: offline");
    EXPECT_EQ(failing.steps->success_reports, 0);

    World no_client;
    // With an empty provider map the lookup fails by name, so no answer needs to be scripted.
    no_client.agent->providers = std::make_shared<framework::core::llm::LLMProviders>();
    EXPECT_EQ(error_text(no_client.step()), "provider llmrawchat not found");

    World stream_error;
    // This error comes from streaming, not from the call itself. The tool call already collected
    // still decides the outcome, and the request is counted as made but not as successful.
    stream_error.steps->stream_llm_error = le::OtherError{"cut"};
    stream_error.model->answers.push_back({call_item(call_of("r", "Read"))});
    EXPECT_EQ(outcome_kind(stream_error.step()), "CallTool");
    EXPECT_EQ(stream_error.steps->request_reports, 1);
    EXPECT_EQ(stream_error.steps->success_reports, 0);

    World queue;
    queue.steps->queue_error = AgentError::internal("no new turn");
    // One queued event gives the queue step work to fail on. The calls list then holds "queue"
    // alone, so the step ended before compaction and streaming.
    queue.execution.run_state.message_queue.push_back(framework::core::InputEvent{});
    EXPECT_EQ(error_text(queue.step()), "no new turn");
    EXPECT_EQ(queue.steps->calls, Names{"queue"});
}

TEST(PlanningNode, InvokedByElementsLeaveTheAnswerText) {
    EXPECT_EQ(remove_invoked_by("A<invoked_by>x y</invoked_by><invoked_by>z</invoked_by>B"), "AB");
    // An opening tag without its closing tag is kept as plain text, so unfinished markup costs
    // none of the answer.
    EXPECT_EQ(remove_invoked_by("keep <invoked_by> open"), "keep <invoked_by> open");

    World world;
    world.model->answers.push_back({text_item("Hello <invoked_by>Search Agent</invoked_by>world")});
    auto outcome = world.step();
    ASSERT_EQ(outcome_kind(outcome), "WorkComplete");
    EXPECT_EQ(bj::serialize(std::get<planning_result::WorkComplete>(*outcome).value), R"({"summary":"Hello world"})");
    // The cleaned text is also what the state keeps, not just what the outcome returns.
    EXPECT_EQ(world.state().pending_generation, "Hello world");
}

TEST(PlanningNode, ThePrefillDecision) {
    model::CustomModel model_on;
    model_on.extra_config.emplace();
    model_on.extra_config->enable_nfc_prefill_agent_name = true;
    model::CustomModel model_off = model_on;
    model_off.extra_config->enable_nfc_prefill_agent_name = false;
    model::CustomModel model_unset;
    struct Case {
        std::array<std::uint8_t, 2> gates;
        std::optional<std::string> env;
        const model::CustomModel* model;
        bool expected;
    };
    // Gates win over everything: {2, 0} and {0, 1} give false even with "true" set, while {1, 0}
    // does not block. Next comes the variable, where "true" overrides a model that says no and
    // only lowercase "false" switches off. When it is unset the model decides, and a model without
    // the setting counts as on.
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
    tracing::ScopedSubscriber scoped(subscriber);

    World world;
    // The step advances the turn before reporting, so a start of 4 shows up as 5 in the metrics
    // and in the tool-call event.
    world.execution.run_state.turns = 4;
    world.state().error_retry_count = 2;
    world.model->answers.push_back({call_item(call_of("r", "Read")), call_item(call_of("g", "Grep"))});
    // The second step answers with text only and still emits its event, with a count of 0 and an
    // empty name list.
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
    EXPECT_EQ(calls[0]["toolcall_names"], "Read|Grep");
    EXPECT_EQ(calls[0]["current_turn"], "5");
    EXPECT_EQ(calls[1]["toolcall_count"], "0");
    EXPECT_EQ(calls[1]["toolcall_names"], "");
}

}  // namespace
}  // namespace corvo::agent_v3::agents::subagent::planning

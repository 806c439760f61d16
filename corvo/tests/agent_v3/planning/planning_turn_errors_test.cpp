// The planning turn on model errors: the fallback-model interrupt, prompt-too-long re-plans and
// overlong output; its usage reports and the recording of the answer.

#include "agent_v3/planning/planning_fakes.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace corvo::agent_v3::agents::subagent::planning {
namespace {

using test::call_of;
using test::error_text;
using test::outcome_kind;
using test::World;
using test::answer;
namespace le = framework::core::llm_error;
namespace bj = boost::json;
namespace pr = planning_result;

// ---- model errors ----

TEST(PlanningTurn, PromptTooLongReplansTwiceThenFails) {
    World world;
    // The second field decides whether planning again is worth trying; here it is true.
    const framework::core::LLMError too_long = le::PromptTooLongError{"too long", true};
    // The count lives in the state, so the three turns must share one World. Counts 1 and 2 plan
    // again, and the third error goes over the allowance and is returned.
    EXPECT_EQ(outcome_kind(world.turn(answer("", {}, too_long))), "RePlan");
    EXPECT_EQ(outcome_kind(world.turn(answer("", {}, too_long))), "RePlan");
    EXPECT_EQ(error_text(world.turn(answer("", {}, too_long))), "PromptTooLong error: too long");
    EXPECT_EQ(world.state().prompt_too_long_count, 3u);

    World once;
    // With the flag false the error is returned at once and the counter is not touched.
    EXPECT_EQ(error_text(once.turn(answer("", {}, le::PromptTooLongError{"too long", false}))),
              "PromptTooLong error: too long");
    EXPECT_EQ(once.state().prompt_too_long_count, 0u);
}

TEST(PlanningTurn, TheGatewaysFallbackModelBecomesAnInterrupt) {
    World world;
    world.config.parent_agent_type = AgentType::builder_v3;
    auto outcome =
        world.turn(answer("", {}, le::LLMRawChatError{3005, "switch", bj::parse(R"({"config_name":"model-b"})")}));
    ASSERT_EQ(outcome_kind(outcome), "Interrupt");
    // The interrupt names this run as its task but has no causing task and no trigger calls, since
    // it comes from the model request and not from a tool.
    const auto& interrupt = std::get<pr::Interrupt>(*outcome).value;
    EXPECT_EQ(interrupt.task_id, "run-1");
    EXPECT_EQ(interrupt.caused_task_id, std::nullopt);
    EXPECT_TRUE(interrupt.trigger_tool_calls.empty());
    const auto& retry = std::get<framework::core::interrupt_reason::RetryWithFallbackModel>(interrupt.reason);
    EXPECT_EQ(retry.config_name, "model-b");
    EXPECT_EQ(retry.agent_id, "search");
    // Only a parent agent type was configured, without a parent run id, and the reason is still
    // marked as a sub-agent's.
    EXPECT_TRUE(retry.is_sub_agent);
    EXPECT_EQ(retry.task_id, "run-1");
    EXPECT_EQ(retry.drelm_params.agent_type, "search");
    // The error code is passed on as text, so the retry can say why it happened.
    EXPECT_EQ(retry.drelm_params.retry_reason, "3005");

    // The code alone is not enough. A config_name that is a number, or one that is absent, leaves
    // no model to switch to, and the error comes out as an ordinary failure.
    for (const char* data : {R"({"config_name":42})", R"({"other":"x"})"}) {
        World plain;
        auto passed = plain.turn(answer("", {}, le::LLMRawChatError{3005, "switch", bj::parse(data)}));
        EXPECT_EQ(error_text(passed), "LLMRawChat error: code: 3005") << data;
    }
}

TEST(PlanningTurn, AnOverlongOutputIsReportedAndTheAnswerGoesOn) {
    auto capture = std::make_shared<test::EventCapture>();
    auto subscriber = std::make_shared<tracing::Subscriber>();
    subscriber->layers.push_back(capture);
    // The subscriber must be in place before the turn, or the event checked below would not be
    // captured.
    tracing::ScopedSubscriber scoped(subscriber);
    World world;
    world.config.core_memory_type = CoreMemoryType::disabled_by_user;
    // Code 987 is reported as an event but does not end the turn, so the Read call that came with
    // it is still carried out.
    auto outcome = world.turn(answer("", {call_of("r", "Read")}, le::LLMRawChatError{987, "too long", std::nullopt}));
    EXPECT_EQ(outcome_kind(outcome), "CallTool");
    auto events = capture->named("__metrics_event", "kesto_corvo_task_plan_llm_output_exceed_limit");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["toolcall_name"], "Read");
    EXPECT_EQ(events[0]["model_name"], "model-a");
    EXPECT_EQ(events[0]["native_function_call"], "false");
    // Without a parent these fields are still written, as empty strings.
    EXPECT_EQ(events[0]["parent_agent_type"], "");
    EXPECT_EQ(events[0]["parent_model_name"], "");
    EXPECT_EQ(events[0]["core_memory_type"], "DisabledByUser");
}

TEST(PlanningTurn, ACompactionTurnEndsOnAnyModelErrorButAnEmptyOne) {
    World world;
    // An empty answer with this repair error is planned again, even in a compaction turn.
    EXPECT_EQ(outcome_kind(world.turn(answer("", {}, le::RepairJSONError{"m", false, true}), CompactionKind::Manual)),
              "RePlan");
    // In a compaction turn another error ends the turn even though both text and a tool call
    // arrived. An ordinary turn would go on with the call.
    EXPECT_EQ(error_text(world.turn(answer("summary", {call_of("r", "Read")}, le::OtherError{"x"}),
                                    CompactionKind::AutoHidden)),
              "Error: x");
}

// ---- recording ----

TEST(PlanningTurn, UsageIsReportedAndRecordedAsTheTurnKindCountsIt) {
    // The same answer and usage go through an ordinary and a compaction turn, so the differences
    // below come from the kind alone.
    for (CompactionKind kind : {CompactionKind::NotCompacted, CompactionKind::AutoVisible}) {
        World world;
        // Recording needs a history provider; without one the turn usages stay empty.
        world.agent->history_provider = std::make_shared<test::NullHistoryProvider>();
        chat::TokenUsage previous;
        previous.total_tokens = 7;
        world.state().last_turn_token_usage = previous;
        PlanningResponse response = answer("done");
        chat::TokenUsage usage;
        usage.prompt_tokens = 100;
        usage.completion_tokens = 20;
        // The total of 130 differs on purpose from 100 + 20, which shows which figure is used
        // where. An ordinary turn reports the 130 and records the sum, 120; a compaction turn uses
        // the 20 completion tokens for both.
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
        // After a compaction the stored prompt count is 0, so the 100 tokens of the compacting
        // request are not carried into the next turn.
        EXPECT_EQ(world.state().last_turn_token_usage->prompt_tokens, compacted ? 0u : 100u);
        EXPECT_EQ(world.steps->turn_usages, (std::vector<std::uint64_t>{compacted ? 20u : 120u}));
        // Only a compaction turn hands its answer on as a summary.
        EXPECT_EQ(world.steps->summaries, compacted ? std::vector<std::string>{"done"} : std::vector<std::string>{});

        ASSERT_EQ(world.execution.run_state.messages.size(), 1u);
        const auto& assistant = std::get<framework::AIAssistant>(world.execution.run_state.messages[0]);
        ASSERT_TRUE(assistant.extra_info);
        EXPECT_EQ(assistant.extra_info->model, std::optional<std::string>("m"));
        // The message keeps the model named by the response, "m", and gains the configured name in
        // a separate field; neither replaces the other.
        EXPECT_EQ(assistant.extra_info->model_name, std::optional<std::string>("model-a"));
    }
}

TEST(PlanningTurn, WithoutAHistoryProviderNothingIsRecordedAndAFailedRunLookupDoesNotMatter) {
    World world;
    // The store fails from the start, but without a history provider the turn completes
    // regardless.
    world.runs->fail = true;
    PlanningResponse response = answer("", {call_of("r", "Read")});
    response.usage = chat::TokenUsage{};
    EXPECT_EQ(outcome_kind(world.turn(response)), "CallTool");
    EXPECT_TRUE(world.steps->turn_usages.empty());

    // Adding the provider makes the same response on the same World fail, because recording needs
    // the agent run and the lookup error ends the turn.
    world.agent->history_provider = std::make_shared<test::NullHistoryProvider>();
    EXPECT_EQ(error_text(world.turn(response)), "Failed to get agent run by id: store down");
}

}  // namespace
}  // namespace corvo::agent_v3::agents::subagent::planning

// The v3 task service over scripted agents: fresh start or retry and the interrupt queue (resume,
// the first error).

#include "task_service_world.hpp"

namespace corvo::agent_v3::service {
namespace {

using namespace task_test;

// ---- fresh start and retry ----

TEST(TaskServiceStart, AFreshStartDeletesTheSessionsCheckpointsThenStartsOnTheRequestsConfiguration) {
    // With nothing stored, the service asks for the checkpoint, finds none, clears the session and
    // starts.
    World world;
    world.script({{}});
    ASSERT_TRUE(world.execute());
    EXPECT_EQ(world.checkpoints->deleted, std::vector<std::string>{"session-1"});
    ASSERT_EQ(world.factory->calls.size(), 1u);
    // A transient part was handed to the load, but a fresh build gets none; it is needed only to
    // complete a stored configuration.
    EXPECT_EQ(world.factory->calls[0].transient, nullptr);
    EXPECT_EQ(world.factory->calls[0].config.gen_task_context.model_info.config_name, "vendor//model-a");
    EXPECT_EQ(world.launch_log(), std::vector<std::string>{"agent-0:start"});
    // The transient part the load saw is the request's own generation context.
    ASSERT_EQ(world.checkpoints->loads.size(), 1u);
    ASSERT_TRUE(world.checkpoints->loads[0] && world.checkpoints->loads[0]->gen_task_context);
    EXPECT_EQ(world.checkpoints->loads[0]->gen_task_context->chat_session_id, "session-1");
}

TEST(TaskServiceStart, AStoredRunIsResumedWithItsOwnConfigurationAndNothingIsDeleted) {
    World world;
    V2RunTaskConfig stored;
    stored.task_id = "task-1";
    // A value the request does not set, so finding 77 in the build proves that the stored
    // configuration was used and not the request's.
    stored.max_turns = 77;
    world.checkpoints->stored = stored;
    world.script({{}});
    ASSERT_TRUE(world.execute());
    EXPECT_TRUE(world.checkpoints->deleted.empty());
    ASSERT_EQ(world.factory->calls.size(), 1u);
    EXPECT_EQ(world.factory->calls[0].config.max_turns, 77u);
    // Compares pointers: the object given to the load is the one passed on to the factory, not a
    // rebuilt equal one.
    EXPECT_EQ(world.factory->calls[0].transient, world.checkpoints->loads[0]);
    ASSERT_EQ(world.stage->launches.size(), 1u);
    EXPECT_EQ(world.stage->launches[0].how, "resume");
    EXPECT_EQ(world.stage->launches[0].task_id, "task-1");
}

// The switch the run sees is the request's own value or the model's. Request false with model true
// gives true, and a model without native calls does not turn off a request that has them.
TEST(TaskServiceStart, TheModelsNativeFunctionCallSwitchIsOnlyEverTurnedOn) {
    struct Case {
        bool model_native;
        bool request_native;
        bool runs_native;
    };
    for (const Case& c : {Case{true, false, true}, Case{false, false, false}, Case{false, true, true}}) {
        World world;
        world.factory->native = c.model_native;
        world.script({{}});
        // The service is called directly here, because the request has to be changed before it is
        // sent.
        auto svc = world.service();
        MultiAgentTaskRequest request = world.request();
        request.run_config.enable_native_function_call = c.request_native;
        ASSERT_TRUE(run(svc.execute_multi_agent_task(std::move(request))));
        ASSERT_EQ(world.stage->launches.size(), 1u);
        ASSERT_TRUE(world.stage->launches[0].config);
        EXPECT_EQ(world.stage->launches[0].config->enable_native_function_call, c.runs_native)
            << c.model_native << c.request_native;
    }
}

TEST(TaskServiceStart, FailuresBeforeTheRunCarryTheirOwnPrefix) {
    {
        World world;
        // A load that fails is not taken for "nothing stored": the task ends before an agent is
        // built, and the session's checkpoints are kept.
        world.checkpoints->stored = std::unexpected(fc::CheckpointError(fc::checkpoint_error::IOError{"disk gone"}));
        auto done = world.execute();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), "Agent retry failed: IO error: disk gone");
        EXPECT_TRUE(world.factory->calls.empty());
        EXPECT_TRUE(world.checkpoints->deleted.empty());
    }
    {
        World world;
        world.stage->fail_next = fc::AgentError::internal("no graph");
        auto done = world.execute();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), "Framework error: no graph");
    }
    {
        World world;
        // A failed build is both logged and returned, with the same text.
        world.factory->fail = AgentV3Error::creation("agent builder_v3 not registered");
        bridge_test::LogCapture log;
        auto done = world.execute();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), "Agent creation failed: agent builder_v3 not registered");
        EXPECT_TRUE(log.contains("failed to create workflow agents: Agent creation failed: agent builder_v3 not registered"));
    }
}

// Clearing old checkpoints is a best effort: an error there costs one log line, and the start goes
// on as usual.
TEST(TaskServiceStart, AFailedCheckpointDeletionIsLoggedAndTheTaskStillRuns) {
    World world;
    world.checkpoints->delete_result = std::unexpected(std::string("locked"));
    world.script({{}});
    bridge_test::LogCapture log;
    ASSERT_TRUE(world.execute());
    EXPECT_EQ(log.count("Delete checkpoints for session_id session-1 error: locked"), 1u);
    EXPECT_EQ(world.stage->launches.size(), 1u);
}

// ---- the interrupt queue ----

TEST(TaskServiceQueue, InterruptsAreResumedOrRetriedUntilTheTaskEnds) {
    struct Case {
        const char* name;
        std::vector<std::vector<fc::InterruptReason>> runs;  // the interrupt each run ends with (none: empty)
        std::vector<std::string> launches;
        std::string error;  // empty: success
    };
    const fc::InterruptReason finish = ir::FinishWork{};
    const fc::InterruptReason ask = ir::AskUser{};
    // In the reset case two fallbacks build agent-1 and agent-2, then the question to the user is
    // resumed on agent-0 and sets the count back to 0. Two more fallbacks bring it to 2. Without
    // the reset they would be the third and fourth in a row, and the last would abort the task.
    const Case cases[] = {
        {"finish at once", {{finish}}, {"agent-0:start"}, ""},
        {"confirm then done", {{tool_confirm()}, {}}, {"agent-0:start", "agent-0:resume_with_messages"}, ""},
        {"confirm then finish", {{tool_confirm()}, {finish}}, {"agent-0:start", "agent-0:resume_with_messages"}, ""},
        {"three fallbacks",
         {{fallback_to("model-b")}, {fallback_to("model-b")}, {fallback_to("model-b")}, {}},
         {"agent-0:start", "agent-1:resume_with_messages", "agent-2:resume_with_messages", "agent-3:resume_with_messages"},
         ""},
        {"a fourth fallback in a row",
         {{fallback_to("model-b")}, {fallback_to("model-b")}, {fallback_to("model-b")}, {fallback_to("model-b")}},
         {"agent-0:start", "agent-1:resume_with_messages", "agent-2:resume_with_messages", "agent-3:resume_with_messages"},
         "Framework error: Error: exceeded maximum consecutive fallback retries (3), task execution aborted"},
        {"a resumed interrupt resets the count",
         {{fallback_to("model-b")}, {fallback_to("model-b")}, {ask}, {fallback_to("model-b")}, {fallback_to("model-b")}, {}},
         {"agent-0:start", "agent-1:resume_with_messages", "agent-2:resume_with_messages", "agent-0:resume_with_messages",
          "agent-3:resume_with_messages", "agent-4:resume_with_messages"},
         ""},
        {"an unknown fallback model", {{fallback_to("model-z")}}, {"agent-0:start"},
         "Framework error: Error: fallback model not found, cannot proceed without valid model"},
    };
    for (const Case& c : cases) {
        World world;
        // Each inner list becomes the events of one launch. An empty list makes a run that ends
        // without an interrupt, which ends the task.
        for (const auto& reasons : c.runs) {
            std::vector<fa::FrameworkEvent> events;
            for (const auto& reason : reasons) events.push_back(interrupt_of(reason));
            world.stage->scripts.push_back(std::move(events));
        }
        bridge_test::LogCapture log;
        auto done = world.execute();
        EXPECT_EQ(world.launch_log(), c.launches) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(done) << c.name << ": " << (done ? "" : done.error().text());
        } else {
            // Fatal, because the next check reads the error of a result that must not hold a
            // value.
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error().text(), c.error) << c.name;
        }
        if (std::string(c.name) == "a fourth fallback in a row") {
            EXPECT_TRUE(log.contains("exceeded maximum consecutive fallback retries (3) for config 'model-b'"));
        }
    }
}

TEST(TaskServiceQueue, AResumeDrainsTheTasksPendingInputsAndCarriesTheRunConfiguration) {
    World world;
    // Inputs left over when the first run stops. The resume has to take them along in their order,
    // or they would be lost to the task.
    world.stage->leave_pending = {"first", "second"};
    world.script({{interrupt_of(tool_confirm())}, {}});
    ASSERT_TRUE(world.execute());
    ASSERT_EQ(world.stage->launches.size(), 2u);
    const Launched& resumed = world.stage->launches[1];
    EXPECT_EQ(resumed.task_id, "task-1");
    ASSERT_EQ(resumed.pending.size(), 2u);
    EXPECT_EQ(std::get<fc::task_message::SystemReminderInfo>(resumed.pending[1].payload).message, "second");
    ASSERT_TRUE(resumed.config);
    // A plain resume keeps the model the task started with, in contrast to a fallback.
    EXPECT_EQ(resumed.config->gen_task_context.model_info.config_name, "vendor//model-a");
}

TEST(TaskServiceQueue, AFailedResumeEndsTheTaskWithTheFrameworkError) {
    World world;
    world.script({{interrupt_of(tool_confirm())}});
    // The start takes the script; the resume finds none left and fails.
    auto done = world.execute();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "Framework error: no script left");
    // The failed resume is counted as a launch too, so 2 shows that it was tried once and not
    // repeated.
    EXPECT_EQ(world.stage->launches.size(), 2u);
}

}  // namespace
}  // namespace corvo::agent_v3::service

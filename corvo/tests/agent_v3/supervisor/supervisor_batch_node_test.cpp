// The supervisor's batch tool-call node over scripted tool calls: one answer per failed call, calls
// that ask for a confirmation, the limit of calls at once, what the calls write back and the span
// each runs in.

#include "supervisor_fakes.hpp"
#include "support/count_lines.hpp"

#include "telemetry_bridge/log_capture.hpp"

#include "domain/agent_v3/agents/definition/subagent_definition.hpp"
#include "domain/agent_v3/agents/supervisor/parallel_tool_call/parallel_tool_call_handler.hpp"

#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace corvo::agent_v3::supervisor::testing {
namespace {

using namespace std::chrono_literals;
using bridge_test::LogCapture;
using test_support::count_lines;

// Tool behaviours by name: "fail", "crash", "slow" (past the time-out), "ask" (waits for the user
// with its task's clock stopped, then hands back an interrupt), "artifact_<x>" (writes to its
// RunState copy); a "_<ms>" suffix delays the end.
struct ScriptedToolcalls final : BatchToolcalls {
    // One write to the history. A refused write is kept too, with "refused" as its id and no text.
    struct Saved {
        std::string id;
        std::string text;
    };
    // The members below are mutable because the overridden methods are const and still have to
    // record what they saw. This mutex guards them while calls run.
    mutable std::mutex mutex;
    mutable std::vector<Saved> saved;
    mutable std::vector<std::string> unclocked;  // "ask" calls that came without their task's clock
    mutable std::vector<ToolcallInput> inputs;
    mutable int running = 0;
    // The highest value running has reached, which is what the limit test compares.
    mutable int most_running = 0;
    // Compared with the number of entries in saved, so 1 lets the first write through and refuses
    // the second.
    std::optional<std::size_t> failing_save;  // this save (0-based) fails

    // A null context is enough, as execute and save_history here ignore theirs.
    std::shared_ptr<const ToolcallExecutionContext> context_of(const fa::RunContext&,
                                                               const fa::AgentExecution&) const override {
        return nullptr;
    }

    // Takes what follows the last underscore as milliseconds: "artifact_a_40" gives 40. A name
    // without an underscore gives 5, and so does "ok_a", where stoi throws because "a" is not a
    // number.
    static std::chrono::milliseconds delay_of(const std::string& name) {
        auto at = name.rfind('_');
        if (at == std::string::npos) return 5ms;
        try {
            return std::chrono::milliseconds(std::stoi(name.substr(at + 1)));
        } catch (...) {
            return 5ms;
        }
    }

    // Each call is counted in, waits for its delay and only then acts on its name, so the delays
    // decide the order in which a batch finishes.
    boost::asio::awaitable<ToolcallExecution> execute(std::shared_ptr<const ToolcallExecutionContext>,
                                                      ToolcallInput input, fa::RunState& run_state) const override {
        const std::string name = input.tool_call.function.name;
        {
            std::lock_guard lock(mutex);
            // Recorded before the wait, so calls that fail, throw or time out are listed too.
            inputs.push_back(input);
            // Raises the count first, so the peak includes this call.
            most_running = std::max(most_running, ++running);
        }
        // Lowers the count on every way out: a return, an exception, or the coroutine being
        // destroyed while it waits. A plain decrement at the end would miss the last two.
        struct Leave {
            const ScriptedToolcalls& self;
            ~Leave() {
                std::lock_guard lock(self.mutex);
                --self.running;
            }
        } leave{*this};
        // Holds the task's clock for as long as the coroutine lives. It is declared outside the
        // locked block below so that the hold lasts through the timer's wait.
        std::shared_ptr<void> held;
        if (name.starts_with("ask")) {
            std::lock_guard lock(mutex);
            // A missing clock is noted instead of failing here, and the test then checks that the
            // list is empty.
            if (input.clock) held = input.clock->hold();
            else unclocked.push_back(input.tool_call.id);
        }
        // The 60 seconds of a slow call exceed both the one-second time-out its tests set and the
        // 30-second bound in run(), so it cannot end by itself.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        name.starts_with("slow") ? std::chrono::milliseconds(60s) : delay_of(name));
        co_await timer.async_wait(boost::asio::use_awaitable);
        // An error that is returned and one that is thrown, on the next line, reach the node by
        // different routes and are answered with "task error" and "join error".
        if (name.starts_with("fail")) co_return std::unexpected(AgentError::internal("boom " + name));
        if (name.starts_with("crash")) throw std::runtime_error("tool crashed");
        if (name.starts_with("artifact")) {
            framework::core::Artifact artifact;
            artifact.artifact_id = name;
            run_state.artifacts.push_back(artifact);
            // Writes go to the run state passed in, which is the call's own copy. The fold-back
            // test checks how the node merges them.
            update_user_state(run_state, [&](UserState& state) {
                state.last_agent_finish_summary = "summary of " + name;
                // Only a name containing "done" sets the flag, so a test can have one call of a
                // batch ask for the end.
                if (name.find("done") != std::string::npos) state.should_finished = true;
            });
        }
        ToolcallOutcome outcome;
        // A call that waited for the user ends successfully and still carries an interrupt, so a
        // test can show that the batch does not stop for it.
        if (name.starts_with("ask")) outcome.interrupt = framework::core::InterruptReason(framework::core::interrupt_reason::FinishWork{});
        co_return outcome;
    }

    boost::asio::awaitable<std::expected<void, AgentError>> save_history(std::shared_ptr<const ToolcallExecutionContext>,
                                                                        framework::Message message) const override {
        std::lock_guard lock(mutex);
        if (failing_save && saved.size() == *failing_save) {
            // The refused write takes a place in the list, so a test can see that it was tried and
            // the next write would have a new index.
            saved.push_back({"refused", ""});
            co_return std::unexpected(AgentError::internal("history write failed"));
        }
        // Throws if the message is not a tool message, so another kind of message cannot pass
        // unnoticed. A result that is not a string is stored as empty text.
        const auto& tool = std::get<framework::ToolMessage>(message);
        saved.push_back({tool.toolcall.id, tool.result->is_string() ? std::string(tool.result->get_string()) : ""});
        co_return std::expected<void, AgentError>();
    }
};

struct BatchFixture : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<ScriptedToolcalls> tools = std::make_shared<ScriptedToolcalls>();
    fa::AgentExecution execution;

    // The run's registry, when a test needs more than the settings in it.
    std::shared_ptr<framework::TypeRegistry> registry;

    // The run state needs a UserState from the start, since the tool calls and the tests access it
    // as one.
    BatchFixture() { execution.run_state.state = framework::DynData::of(UserState{}); }

    // Makes one CallTool per name, each with a single call whose id is "id_" and the name. An
    // empty name gives a CallTool with no calls.
    static std::vector<CallTool> batch(const std::vector<std::string>& names) {
        std::vector<CallTool> out;
        for (const auto& name : names) {
            CallTool c;
            if (!name.empty()) c.tool_calls.push_back(call(name, "id_" + name));
            out.push_back(std::move(c));
        }
        return out;
    }

    fg::Outcome<fg::NoValue> run(std::vector<CallTool> calls, SupervisorRunSettings settings = {}) {
        // Built on each run, so it picks up the current tools object even when a test has replaced
        // it.
        ParallelToolCallHandler node(tools);
        // A registry set by the test takes precedence, and the settings argument is then not used.
        auto context = test_context(registry ? registry : test_registry(settings));
        // A batch that never ends fails the test instead of hanging it.
        auto bounded = run_on(io, base::within(30s, node.handle(std::move(calls), context, execution)));
        // There are two layers of result: an empty outer one means the 30 seconds ran out, and the
        // inner one is the node's own outcome.
        if (!bounded) return std::unexpected(AgentError::internal("the batch did not finish"));
        return std::move(*bounded);
    }

    // Called after run() has returned. Each entry is the call's id, a space and the saved text.
    std::vector<std::string> saved() const {
        std::vector<std::string> out;
        for (const auto& s : tools->saved) out.push_back(s.id + " " + s.text);
        return out;
    }
};

// The wrapper the node is expected to put around a failure text, kept in one place so tests state
// only the inner message.
std::string failed(std::string_view text) {
    return "<toolcall_status>failed</toolcall_status>\n<toolcall_result>\n" + std::string(text) + "\n</toolcall_result>";
}

TEST_F(BatchFixture, EveryFailedCallGetsOneAnswerInListOrderWhateverEndedIt) {
    SupervisorRunSettings settings;
    settings.concurrent_task_timeout_secs = 1;
    LogCapture capture(spdlog::level::err);
    // Finishing order: crash, fail_10, ok, fail_60; slow ends at the time-out.
    auto done = run(batch({"fail_60", "ok", "fail_10", "crash_1", "slow"}), settings);
    ASSERT_TRUE(done) << done.error().text();
    // The order is that of the batch, although crash_1 ends first and fail_60 after fail_10. The
    // successful "ok" has no entry, because the node itself writes only the failures.
    EXPECT_EQ(saved(), (std::vector<std::string>{
                           "id_fail_60 " + failed("task error: " + AgentError::internal("boom fail_60").text()),
                           "id_fail_10 " + failed("task error: " + AgentError::internal("boom fail_10").text()),
                           "id_crash_1 " + failed("join error: tool crashed"),
                           "id_slow " + failed("task execution timed out"),
                       }));
    EXPECT_EQ(count_lines(capture.lines(), "no tool call found for parallel tool call"), 0u);
}

// A call waiting for the user's decision longer than the time-out is not timed out, while a call
// that runs that long is; the interrupt a call hands back ends nothing.
TEST_F(BatchFixture, AWaitForTheUserDoesNotCountTowardTheTimeOut) {
    SupervisorRunSettings settings;
    settings.concurrent_task_timeout_secs = 1;
    // The ask call lasts 1.6 seconds against a time-out of one second, so it survives only if its
    // held clock does not count the wait.
    auto calls = batch({"ok_a", "ask_1600", "slow", "ok_b"});
    calls[0].generation = "the turn's text";
    calls[0].reasoning_content = "why";
    auto done = run(calls, settings);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(tools->unclocked.empty());
    // Only the slow call is answered as failed; the ask call's interrupt leads to no write.
    EXPECT_EQ(saved(), (std::vector<std::string>{"id_slow " + failed("task execution timed out")}));
    ASSERT_EQ(tools->inputs.size(), 4u);
    for (const auto& input : tools->inputs) {
        // True for each input because every CallTool in this batch holds a single call, which is
        // also its last.
        EXPECT_TRUE(input.is_last_tool_call);
        // Text and reasoning were set on the first CallTool only and must not spread to the other
        // calls of the batch.
        EXPECT_EQ(input.thought, input.tool_call.function.name == "ok_a" ? "the turn's text" : "");
        EXPECT_EQ(input.reasoning_content, input.tool_call.function.name == "ok_a" ? "why" : "");
    }
}

TEST_F(BatchFixture, AtMostTheLimitOfCallsRunAtOnceAndALimitOfZeroRunsOne) {
    // Pairs of limit and expected peak. Zero is treated as one, and a limit of 8 peaks at 5
    // because the batch has only five calls.
    for (auto [limit, most] : std::vector<std::pair<std::uint32_t, int>>{{2, 2}, {0, 1}, {1, 1}, {8, 5}}) {
        // A new recorder for each limit, so that the peak and the inputs of the previous round do
        // not carry over.
        tools = std::make_shared<ScriptedToolcalls>();
        SupervisorRunSettings settings;
        settings.max_concurrent_tasks = limit;
        // The 20 milliseconds make the calls overlap, so the peak really reaches the limit.
        ASSERT_TRUE(run(batch({"a_20", "b_20", "c_20", "d_20", "e_20"}), settings));
        EXPECT_EQ(tools->most_running, most) << "limit " << limit;
        EXPECT_EQ(tools->inputs.size(), 5u);
    }
}

TEST_F(BatchFixture, WhatTheTasksWroteIntoTheirCopiesIsFoldedBackInBatchOrder) {
    framework::core::Artifact earlier;
    // Present before the batch, so the calls' copies are made from a state that already has it. It
    // must still appear only once after the merge.
    earlier.artifact_id = "earlier";
    execution.run_state.artifacts.push_back(earlier);
    // The second call finishes first; batch order still decides.
    auto done = run(batch({"artifact_a_40", "artifact_b_done_5", "ok"}));
    ASSERT_TRUE(done);
    std::vector<std::string> ids;
    for (const auto& a : execution.run_state.artifacts) ids.push_back(a.artifact_id);
    // The first call needs 40 milliseconds and the second 5, yet the artifacts follow the batch
    // order.
    EXPECT_EQ(ids, (std::vector<std::string>{"earlier", "artifact_a_40", "artifact_b_done_5"}));
    UserState state = user_state_of(execution.run_state);
    // Both calls wrote a summary; the later one in the batch wins, not the later one to finish.
    EXPECT_EQ(state.last_agent_finish_summary, "summary of artifact_b_done_5");
    EXPECT_TRUE(state.should_finished);
}

TEST_F(BatchFixture, ACallWithoutToolCallsIsLoggedAndTheBatchGoesOn) {
    LogCapture capture(spdlog::level::err);
    // The empty name makes a CallTool without calls, placed first to show that the one after it
    // still runs.
    auto done = run(batch({"", "fail"}));
    ASSERT_TRUE(done);
    EXPECT_EQ(count_lines(capture.lines(), "parallel tool call without tool calls"), 1u);
    EXPECT_EQ(saved(), (std::vector<std::string>{
                           "id_fail " + failed("task error: " + AgentError::internal("boom fail").text())}));
    // Only "fail" reached execute.
    EXPECT_EQ(tools->inputs.size(), 1u);
}

TEST_F(BatchFixture, AFailedHistoryWriteEndsTheNodeAfterTheWritesBeforeIt) {
    // Counted from zero, so the answer to fail_b is the one refused.
    tools->failing_save = 1;
    auto done = run(batch({"fail_a", "fail_b", "fail_c"}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), AgentError::internal("history write failed").text());
    // The saved answer of fail_a and the refused attempt for fail_b. No write was tried for
    // fail_c, as the node stops at the first failed write.
    ASSERT_EQ(tools->saved.size(), 2u);
    EXPECT_EQ(tools->saved[0].id, "id_fail_a");
}

// Every span named "process_tool_call" with its fields, and each ERROR event's text with the
// name of the span it was recorded in.
class ToolCallSpans final : public tracing::Layer {
public:
    // Keeps only text and bool fields, turning a bool into "true" or "false" so that all values
    // compare as strings. A field of another type is left out of the map.
    void on_new_span(tracing::SpanData& span) override {
        if (span.name != "process_tool_call") return;
        std::map<std::string, std::string> fields;
        for (const auto& field : span.fields) {
            if (const auto* text = std::get_if<std::string>(&field.value)) fields[field.name] = *text;
            if (const auto* flag = std::get_if<bool>(&field.value)) fields[field.name] = *flag ? "true" : "false";
        }
        std::lock_guard lock(mutex);
        spans.push_back(std::move(fields));
    }
    // The span's name goes in front of the error text, so a test can tell where the error was
    // recorded; an event outside any span gets "-".
    void on_event(const tracing::Event& event, tracing::SpanData* parent) override {
        if (event.level != tracing::Level::error) return;
        for (const auto& field : event.fields)
            if (const auto* text = std::get_if<std::string>(&field.value); text && field.name == "error") {
                std::lock_guard lock(mutex);
                errors.push_back((parent ? parent->name : std::string("-")) + " " + *text);
            }
    }
    // Guards both lists, as spans and events may be reported by calls running at the same time.
    std::mutex mutex;
    std::vector<std::map<std::string, std::string>> spans;
    std::vector<std::string> errors;
};

TEST_F(BatchFixture, EachCallRunsInItsMonitoringSpanWhichRecordsItsError) {
    auto definition = std::make_shared<agents::definition::SubAgentDefinition>();
    definition->model_name = "model-a";
    definition->native_function_call = true;
    definition->agent_type = "builder_v3";
    definition->parent_model_name = "model-p";
    // Setting the fixture's registry makes run() use this one, which has the sub-agent definition
    // added.
    registry = test_registry();
    registry->set_global<agents::definition::SharedSubAgentDefinition>(definition);
    auto spans = std::make_shared<ToolCallSpans>();
    // Must be installed before the run, or the spans would not be seen. The layer is also kept as
    // a local pointer so that its lists can be read afterwards.
    tracing::ScopedSubscriber installed{std::make_shared<const tracing::Subscriber>(
        tracing::Subscriber{{std::static_pointer_cast<tracing::Layer>(spans)}})};
    ASSERT_TRUE(run(batch({"ok", "fail_5"})));
    const std::map<std::string, std::string> expected{
        {"__metrics_event", "kesto_corvo_v3_call_tool_node"}, {"model_name", "model-a"},
        {"native_function_call", "true"},                     {"agent_type", "builder_v3"},
        {"parent_agent_type", ""},                            {"parent_model_name", "model-p"}};
    std::lock_guard lock(spans->mutex);
    ASSERT_EQ(spans->spans.size(), 2u);
    // Both spans carry the same fields, because these describe the agent and not the single call.
    for (const auto& fields : spans->spans) EXPECT_EQ(fields, expected);
    // Only fail_5 leaves an error, and the prefix shows that it was recorded inside the call's own
    // span.
    EXPECT_EQ(spans->errors, (std::vector<std::string>{"process_tool_call " + AgentError::internal("boom fail_5").text()}));
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::testing

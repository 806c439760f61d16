// A stopped step leaves nothing running: neither the stream nor the tools it started.
#include "stream_processor_fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace stream_processor_test {

using namespace boost::asio::experimental::awaitable_operators;

// ---- stopping the step ----

TEST(StreamProcessorStop, TheRunsCancellationStopsTheParserAndItsToolRuns) {
    World w;
    SlowTool tool;
    base::CancellationToken token;
    w.cancellation = token;
    w.probe->hang_until = token;
    w.tool_executor = tool.handler();
    auto ctx = w.context();

    auto outcome = run([&]() -> asio::awaitable<std::expected<sp::PlanningResponse, AgentError>> {
        auto stop_when_started = [&]() -> asio::awaitable<void> {
            co_await tool.wait_started();
            token.cancel();
        };
        auto processing = sp::process_llm_stream(ctx, w.stream({text("writing"), call("a", R"({"path":"f"})")}),
                                                 CompactionKind::NotCompacted);
        auto both = std::move(processing) && stop_when_started();
        auto result = co_await std::move(both);
        tool.step_ended = true;
        co_return result;
    }());

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), AgentError(framework::core::LLMError(framework::core::llm_error::RequestCancelled{})).text());
    // Nothing of the step outlived it: the tool stopped before its work was done, and the stream
    // is gone.
    EXPECT_EQ(tool.running, 0);
    EXPECT_FALSE(tool.finished_work);
    EXPECT_FALSE(tool.ran_after_step);
    EXPECT_TRUE(w.probe->destroyed);
    // A stopped step neither adds a call nor stores its models.
    EXPECT_TRUE(w.repository->saved.empty());
    EXPECT_TRUE(w.memory->calls.empty());
}

TEST(StreamProcessorStop, ACancelledCallerReturnsOnlyOnceEverythingEnded) {
    World w;
    SlowTool tool;
    base::CancellationToken never;
    w.probe->hang_until = never;  // the model keeps thinking
    w.tool_executor = tool.handler();
    auto ctx = w.context();

    run([&]() -> asio::awaitable<void> {
        auto processing = sp::process_llm_stream(ctx, w.stream({call("a", "{}")}), CompactionKind::NotCompacted);
        auto race = std::move(processing) || tool.wait_started();
        auto outcome = co_await std::move(race);
        tool.step_ended = true;
        EXPECT_EQ(outcome.index(), 1u);
    }());

    EXPECT_EQ(tool.running, 0);
    EXPECT_FALSE(tool.finished_work);
    EXPECT_FALSE(tool.ran_after_step);
    EXPECT_TRUE(w.probe->destroyed);
}

}  // namespace stream_processor_test

/*
 * Checks that work awaited through in_trace sees the trace of the span it was given, whichever
 * thread resumes it and also in a task it spawns. Coroutines open a Span, await work through
 * in_trace and hand back what that work saw: trace ids, a span id or its executor. The tests start
 * them on a Runtime with co_spawn and block on the future, so a test's locals outlive the work
 * that writes to them. The executor tests take the trace off with untraced before asking strand_of
 * for the strand.
 */
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace corvo::base;
namespace asio = boost::asio;

namespace {

using Seen = std::shared_ptr<std::vector<std::string>>;

// Its id matches the request's only if the trace travelled with the executor the task was spawned
// on.
asio::awaitable<void> spawned_step(Seen seen) {
    Span s("spawned");
    seen->push_back(s.trace_id());
    co_return;
}

// Hops through timers, so it resumes on whichever worker thread is free, and spawns a task of its own.
asio::awaitable<void> hopping_work(Seen seen) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 10; ++i) {
        asio::steady_timer t(ex, std::chrono::milliseconds(1));
        co_await t.async_wait(asio::use_awaitable);
        // Opened after a resume, so its id comes from the trace current on the thread that picked
        // the work up.
        Span s("step");
        seen->push_back(s.trace_id());
    }
    auto child = asio::co_spawn(ex, spawned_step(seen), asio::use_awaitable);
    // Awaiting the child puts its id in `seen` before request() copies the list: ten steps and one
    // child make the 11 ids the test expects.
    co_await std::move(child);
}

struct Outcome {
    std::string trace_id;
    std::vector<std::string> seen;
};

asio::awaitable<Outcome> request() {
    Span span("request");
    auto seen = std::make_shared<std::vector<std::string>>();
    auto work = hopping_work(seen);
    co_await in_trace(span, std::move(work));
    co_return Outcome{span.trace_id(), *seen};
}

asio::awaitable<void> failing_work() {
    // Puts a suspension before the throw, so the exception has to come back through a resumed
    // coroutine and not from its first run.
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("failed job");
}

asio::awaitable<bool> traced_failure() {
    Span span("request");
    auto work = failing_work();
    try {
        co_await in_trace(span, std::move(work));
    } catch (const std::runtime_error&) {
        co_return true;
    }
    co_return false;
}

asio::awaitable<bool> no_trace_here() {
    co_await asio::post(asio::use_awaitable);
    co_return !current_span_trace_id().has_value();
}

asio::awaitable<void> record_executor(asio::any_io_executor* seen) { *seen = co_await asio::this_coro::executor; }

asio::awaitable<asio::any_io_executor> executor_in_trace() {
    Span span("request");
    asio::any_io_executor seen;
    auto work = record_executor(&seen);
    co_await in_trace(span, std::move(work));
    co_return seen;
}

struct Nested {
    asio::any_io_executor executor;
    std::string inner_span, span_inside;
};

asio::awaitable<void> record_nested(Nested* out) {
    // The reads below follow a resume through the executor, so they show what it sets up and not
    // what the caller left on the thread.
    co_await asio::post(asio::use_awaitable);
    out->executor = co_await asio::this_coro::executor;
    out->span_inside = current_span_id().value_or("");
}

asio::awaitable<Nested> executor_in_nested_trace() {
    Span outer("request");
    Nested out;
    // The closure is a named local because the coroutine reaches `out` through it: a temporary
    // would be gone before the body runs.
    auto inner_part = [&out]() -> asio::awaitable<void> {
        Span inner("route");
        out.inner_span = inner.span_id();
        auto work = record_nested(&out);
        co_await in_trace(inner, std::move(work));
    };
    auto routed = inner_part();
    co_await in_trace(outer, std::move(routed));
    co_return out;
}

asio::awaitable<void> record_trace(std::string* out) {
    co_await asio::post(asio::use_awaitable);
    *out = current_span_trace_id().value_or("");
}

}  // namespace

TEST(Trace, TheSpanMayEndBeforeTheWorkInItsTraceRuns) {
    Runtime rt(2, 1);
    std::string seen;
    auto span = std::make_unique<Span>("request");
    const std::string trace_id = span->trace_id();
    // The awaitable is lazy: the work starts at co_spawn below, after the span is gone, so
    // in_trace has to take what it needs from the span during this call.
    auto traced = in_trace(*span, record_trace(&seen));
    span.reset();
    auto other = std::make_unique<Span>("other");  // likely takes the memory the first one left
    asio::co_spawn(rt.io(), std::move(traced), asio::use_future).get();
    EXPECT_EQ(seen, trace_id);
    EXPECT_NE(seen, other->trace_id());
}

TEST(Trace, WorkInATraceKeepsItAcrossAwaitsThreadsAndSpawnedTasks) {
    Runtime rt(4, 1);
    std::vector<std::future<Outcome>> requests;
    for (int i = 0; i < 8; ++i) requests.push_back(asio::co_spawn(rt.io(), request(), asio::use_future));
    std::vector<std::string> ids;
    for (auto& f : requests) {
        auto o = f.get();
        EXPECT_EQ(o.trace_id.size(), 32u);
        ASSERT_EQ(o.seen.size(), 11u);
        for (const auto& id : o.seen) EXPECT_EQ(id, o.trace_id);
        ids.push_back(o.trace_id);
    }
    // unique drops only neighbouring duplicates, so equal ids must be brought together first.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "each request has its own trace";
    // the worker threads are left without a trace
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(asio::co_spawn(rt.io(), no_trace_here(), asio::use_future).get());
}

TEST(Trace, AFailureOfTheWorkComesBackToTheAwait) {
    Runtime rt(2, 1);
    EXPECT_TRUE(asio::co_spawn(rt.io(), traced_failure(), asio::use_future).get());
}

TEST(Trace, UntracedFindsTheStrandUnderATrace) {
    Runtime rt(2, 1);
    const asio::any_io_executor strand = asio::make_strand(rt.io());
    const asio::any_io_executor plain = rt.io().get_executor();
    auto traced = asio::co_spawn(strand, executor_in_trace(), asio::use_future).get();
    // strand_of does not look through a trace: the strand shows up only after untraced.
    EXPECT_FALSE(strand_of(traced));
    ASSERT_TRUE(strand_of(untraced(traced)));
    EXPECT_TRUE(*strand_of(untraced(traced)) == strand);
    EXPECT_TRUE(untraced(plain) == plain);
    EXPECT_FALSE(strand_of(plain));
}

TEST(Trace, ATraceInsideATraceReplacesItAndKeepsTheStrandInSight) {
    Runtime rt(2, 1);
    const asio::any_io_executor strand = asio::make_strand(rt.io());
    const auto nested = asio::co_spawn(strand, executor_in_nested_trace(), asio::use_future).get();
    ASSERT_TRUE(strand_of(untraced(nested.executor)));
    EXPECT_TRUE(*strand_of(untraced(nested.executor)) == strand);
    // record_nested gives an empty id when no span is current, so without this check two empty ids
    // would pass the comparison below.
    EXPECT_FALSE(nested.inner_span.empty());
    EXPECT_EQ(nested.span_inside, nested.inner_span);
}

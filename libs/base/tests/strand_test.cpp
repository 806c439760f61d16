#include "corvo/base/parallel.hpp"
#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using namespace corvo::base;
namespace asio = boost::asio;

namespace {

constexpr int rounds = 2000;

// Times any thread of the process went to sleep waiting for something.
long thread_sleeps() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

// A producer and a consumer on one strand over a one-slot queue: every item is a batch of the
// strand that ends with the other side's resumption still queued.
asio::awaitable<void> produce(AsyncQueue<int>::Sender tx) {
    for (int i = 0; i < rounds; ++i) co_await tx.send(i);
}

asio::awaitable<int> consume(AsyncQueue<int>::Receiver rx, std::atomic<int>& in_strand) {
    int expected = 0;
    while (auto item = co_await rx.recv()) {
        EXPECT_EQ(in_strand.fetch_add(1), 0);
        EXPECT_EQ(*item, expected++);
        in_strand.fetch_sub(1);
    }
    co_return expected;
}

}  // namespace

TEST(OwnStrand, BatchesThatLeaveWorkContinueWithoutWakingAnotherWorker) {
    auto strand = own_strand(task_runtime().executor());
    auto [tx, rx] = AsyncQueue<int>::make(strand, 1);
    std::atomic<int> in_strand{0};
    const long before = thread_sleeps();
    auto seen = asio::co_spawn(strand, consume(std::move(rx), in_strand), asio::use_future);
    asio::co_spawn(strand, produce(std::move(tx)), asio::detached);
    const int received = seen.get();
    const long slept = thread_sleeps() - before;
    ASSERT_EQ(received, rounds);
    // Waking an idle worker for every batch sends a thread back to sleep every few rounds.
    EXPECT_LT(slept, rounds / 20);
}

// A reading task on its strand, fed from outside the runtime, starts each call on a strand of its
// own; the call runs at once until it first waits, and its rest goes on with the reading task's
// thread once that task waits again, instead of waking another worker. The thread is the measure:
// a count of the threads' sleeps also counts the workers that stop looking for work between
// rounds, which depends on the machine's timing.
TEST(OwnStrand, ACallStartedByAReadingTaskGoesOnWithItsThread) {
    constexpr int rounds = 400;
    auto [tx, rx] = AsyncQueue<std::shared_ptr<std::promise<void>>>::make(task_runtime().executor());
    static std::atomic<int> same_thread{0};
    same_thread = 0;
    auto call = [](std::shared_ptr<std::promise<void>> answered) -> asio::awaitable<void> {
        auto self = co_await asio::this_coro::executor;
        const auto started_on = std::this_thread::get_id();
        co_await asio::post(self, asio::use_awaitable);
        if (std::this_thread::get_id() == started_on) ++same_thread;
        answered->set_value();
    };
    auto reader = [&call](AsyncQueue<std::shared_ptr<std::promise<void>>>::Receiver rx) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        while (auto next = co_await rx.recv()) asio::co_spawn(own_strand(ex), call(std::move(*next)), asio::detached);
    };
    asio::co_spawn(own_strand(task_runtime().executor()), reader(std::move(rx)), asio::detached);
    for (int i = 0; i < rounds; ++i) {
        auto answered = std::make_shared<std::promise<void>>();
        auto reply = answered->get_future();
        ASSERT_TRUE(tx.try_send(std::move(answered)));
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    tx.reset();
    // Almost every rest runs on the thread that started the call (a worker still looking for work
    // may take one); handed to a woken worker instead, almost none would.
    EXPECT_GT(same_thread.load(), rounds / 2);
}

TEST(OwnStrand, StartedInsideAWorkersHandlerItsWorkDoesNotWaitForThatHandler) {
    // A handler that starts a task on a new strand and then waits for it: the task's later batches
    // must run elsewhere, not behind the waiting handler.
    auto ex = task_runtime().executor();
    auto outcome = asio::post(ex, asio::use_future([ex] {
        auto task = [](int hops) -> asio::awaitable<int> {
            auto self = co_await asio::this_coro::executor;
            for (int i = 0; i < hops; ++i) co_await asio::post(self, asio::use_awaitable);
            co_return hops;
        };
        auto done = asio::co_spawn(own_strand(ex), task(50), asio::use_future);
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return -1;
        return done.get();
    }));
    EXPECT_EQ(outcome.get(), 50);
}

TEST(OwnStrand, AStrandOfAStrandIsANewOneOverTheSameThreads) {
    auto first = own_strand(task_runtime().executor());
    auto second = own_strand(first);
    EXPECT_NE(first, second);
    EXPECT_TRUE(strand_of(second).has_value());
    EXPECT_FALSE(strand_of(task_runtime().executor()).has_value());
    auto on_second = asio::co_spawn(
        second, []() -> asio::awaitable<bool> { co_return task_runtime().on_worker_thread(); }, asio::use_future);
    EXPECT_TRUE(on_second.get());
}

namespace {

asio::awaitable<void> note_strand_executor(asio::any_io_executor* seen) { *seen = co_await asio::this_coro::executor; }

asio::awaitable<asio::any_io_executor> executor_in_a_trace() {
    asio::any_io_executor seen;
    Span span("probe");
    co_await in_trace(span, note_strand_executor(&seen));
    co_return seen;
}

}  // namespace

// A strand is asked for blocking with every function it is handed: our strands and traces answer
// it, and the relationship, from the executor below them, as that executor would.
TEST(OwnStrand, AnswersBlockingAndRelationshipAsTheExecutorBelowIt) {
    namespace ex = asio::execution;
    const asio::any_io_executor threads = task_runtime().executor();
    const auto strand = own_strand(threads);
    const auto in_trace_on_strand = asio::co_spawn(strand, executor_in_a_trace(), asio::use_future).get();
    struct Case {
        const char* name;
        asio::any_io_executor of;
        ex::blocking_t blocking;
        ex::relationship_t relationship;
    } cases[] = {
        {"own strand", strand, ex::blocking.possibly, ex::relationship.fork},
        {"never blocking", asio::require(strand, ex::blocking.never), ex::blocking.never, ex::relationship.fork},
        {"continuation", asio::prefer(strand, ex::relationship.continuation), ex::blocking.possibly,
         ex::relationship.continuation},
        {"over never-blocking threads", own_strand(asio::require(threads, ex::blocking.never)), ex::blocking.never,
         ex::relationship.fork},
        {"Asio's strand over ours", asio::require(asio::make_strand(strand), ex::blocking.never), ex::blocking.never,
         ex::relationship.fork},
        {"trace on our strand", asio::prefer(in_trace_on_strand, ex::relationship.continuation), ex::blocking.possibly,
         ex::relationship.continuation},
        {"never-blocking trace", asio::require(in_trace_on_strand, ex::blocking.never), ex::blocking.never,
         ex::relationship.fork},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asio::query(c.of, ex::blocking), c.blocking) << c.name;
        EXPECT_EQ(asio::query(c.of, ex::relationship), c.relationship) << c.name;
    }
}

// A context no runtime runs (the host's thread answers on one): its own strands are strands all
// the same, over that context's threads.
TEST(OwnStrand, OverAContextOfItsOwnItIsAStrandOverThatContext) {
    asio::io_context io;
    auto strand = own_strand(io.get_executor());
    ASSERT_TRUE(strand_of(strand).has_value());
    EXPECT_EQ(threads_of(strand), asio::any_io_executor(io.get_executor()));
    EXPECT_NE(own_strand(strand), strand);

    std::atomic<int> in_strand{0};
    std::atomic<bool> overlapped{false};
    auto hop = [&](int hops) -> asio::awaitable<void> {
        for (int i = 0; i < hops; ++i) {
            if (in_strand.fetch_add(1) != 0) overlapped = true;
            in_strand.fetch_sub(1);
            co_await asio::post(strand, asio::use_awaitable);
        }
    };
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    auto a = asio::co_spawn(strand, hop(rounds), asio::use_future);
    auto b = asio::co_spawn(strand, hop(rounds), asio::use_future);
    a.get();
    b.get();
    work.reset();
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped.load());
}

namespace {

bool running_in(const asio::any_io_executor& strand) {
    if (const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
    if (const auto* s = strand.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
    return false;
}

asio::awaitable<int> answer_at_once(int i, asio::any_io_executor strand, std::atomic<int>* off_strand) {
    if (!running_in(strand)) off_strand->fetch_add(1);
    co_return i;
}

// A caller with no strand of its own awaits a group whose operations end as soon as they start.
asio::awaitable<int> sum_of_group(int size, std::atomic<int>* off_strand) {
    auto strand = group_strand(co_await asio::this_coro::executor);
    using Op = decltype(asio::co_spawn(strand, answer_at_once(0, strand, off_strand), asio::deferred));
    std::vector<Op> ops;
    for (int i = 0; i < size; ++i) ops.push_back(asio::co_spawn(strand, answer_at_once(i, strand, off_strand), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors, values] =
        co_await await_on(strand, group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
    int sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (errors[i]) std::rethrow_exception(errors[i]);
        sum += values[i];
    }
    co_return sum;
}

}  // namespace

// Many callers on several threads at once, none on a strand: every group ends with all its values,
// its operations on its strand (AddressSanitizer sees the group's start outlive its caller without it).
TEST(GroupStrand, GroupsAwaitedOffAStrandRunOnOneAndEndWhole) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    std::atomic<int> off_strand{0};
    std::vector<std::future<int>> sums;
    for (int i = 0; i < 400; ++i) sums.push_back(asio::co_spawn(io.get_executor(), sum_of_group(6, &off_strand), asio::use_future));
    for (auto& s : sums) EXPECT_EQ(s.get(), 15);
    EXPECT_EQ(off_strand.load(), 0);
    guard.reset();
    for (auto& t : threads) t.join();
}

TEST(GroupStrand, ACallerOnAStrandKeepsItsOwn) {
    asio::io_context io;
    auto strand = own_strand(io.get_executor());
    EXPECT_TRUE(group_strand(strand) == strand);
    EXPECT_FALSE(group_strand(io.get_executor()) == io.get_executor());
    std::atomic<int> off_strand{0};
    auto sum = asio::co_spawn(strand, sum_of_group(3, &off_strand), asio::use_future);
    io.run();
    EXPECT_EQ(sum.get(), 3);
    EXPECT_EQ(off_strand.load(), 0);
}

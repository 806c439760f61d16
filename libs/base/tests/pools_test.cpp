// The blocking pool (threads on demand, up to a bound, retiring when idle), the bound on requests
// in flight, and closing a queue from outside.

#include "corvo/base/blocking_pool.hpp"
#include "corvo/base/in_flight.hpp"
#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace corvo::base;
using namespace std::chrono_literals;

namespace {

// Waits (in the test) until the pool's figures satisfy `ok`.
template <class F>
bool eventually(const BlockingPool& pool, F ok) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ok(pool.stats())) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Three threads each queue `per_sender` jobs, job i through `send(i)`, sender t then waiting
// gaps[(i + t) % size] before the next; returns once all have been queued.
template <class Send>
void send_from_three_threads(int per_sender, std::span<const std::chrono::microseconds> gaps, Send send) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_sender; ++i) {
                send(i);
                const auto gap = gaps[static_cast<std::size_t>(i + t) % gaps.size()];
                if (gap > std::chrono::microseconds::zero()) std::this_thread::sleep_for(gap);
            }
        });
    for (auto& s : senders) s.join();
}

// Waits (in the test, at most 30 s) until `ran` reaches `expected`; its last value.
int ran_by_then(const std::atomic<int>& ran, int expected) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ran.load() < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return ran.load();
}

}  // namespace

TEST(BlockingPool, StartsThreadsOnlyForQueuedWorkUpToItsBound) {
    BlockingPool pool(3, 60s);
    EXPECT_EQ(pool.stats().threads, 0u);  // nothing runs before the first job

    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    for (int i = 0; i < 6; ++i)
        asio::post(pool, [&ran, released] {
            released.wait();
            ++ran;
        });
    // three run, three wait in the queue
    ASSERT_TRUE(eventually(pool, [](auto s) { return s.threads == 3 && s.queued == 3; }));
    release.set_value();
    ASSERT_TRUE(eventually(pool, [](auto s) { return s.queued == 0 && s.idle == 3; }));
    EXPECT_EQ(ran.load(), 6);

    // an idle thread takes the next job: no new thread
    std::promise<void> done;
    asio::post(pool, [&] { done.set_value(); });
    done.get_future().get();
    EXPECT_EQ(pool.stats().threads, 3u);
}

TEST(BlockingPool, QueuedJobsRunInTheOrderTheyCame) {
    BlockingPool pool(1, 60s);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<int> order;  // one thread: no lock needed
    asio::post(pool, [released] { released.wait(); });
    for (int i = 1; i <= 4; ++i) asio::post(pool, [&order, i] { order.push_back(i); });
    std::promise<void> done;
    asio::post(pool, [&] { done.set_value(); });
    release.set_value();
    done.get_future().get();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(BlockingPool, IdleThreadsRetireAndTheNextJobStartsAnother) {
    BlockingPool pool(4, 30ms);
    std::promise<void> first;
    asio::post(pool, [&] { first.set_value(); });
    first.get_future().get();
    ASSERT_TRUE(eventually(pool, [](auto s) { return s.threads == 0; }));

    std::promise<void> second;
    asio::post(pool, [&] { second.set_value(); });
    EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready);

    // a job that throws leaves its thread working
    asio::post(pool, [] { throw std::runtime_error("job failed"); });
    std::promise<void> third;
    asio::post(pool, [&] { third.set_value(); });
    EXPECT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingPool, JobsQueuedTogetherWakeEveryIdleThreadAndStopWakesTheIdleOnes) {
    BlockingPool pool(3, 60s);
    std::promise<void> gates[3];
    for (auto& gate : gates) asio::post(pool, [waited = gate.get_future()] { waited.wait(); });
    ASSERT_TRUE(eventually(pool, [](auto s) { return s.threads == 3 && s.queued == 0; }));
    for (auto& gate : gates) gate.set_value();
    ASSERT_TRUE(eventually(pool, [](auto s) { return s.idle == 3; }));

    // three jobs that each wait for the other two: they finish only if all three threads wake
    std::atomic<int> arrived{0};
    std::promise<void> all_done[3];
    for (auto& done : all_done)
        asio::post(pool, [&arrived, &done] {
            ++arrived;
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            done.set_value();
        });
    for (auto& done : all_done) done.get_future().get();
    EXPECT_EQ(arrived.load(), 3);
    EXPECT_EQ(pool.stats().threads, 3u);

    // stopping wakes every idle thread: join returns
    ASSERT_TRUE(eventually(pool, [](auto s) { return s.idle == 3; }));
    pool.stop();
    pool.join();
    EXPECT_EQ(pool.stats().threads, 0u);
}

TEST(BlockingPool, StopDropsQueuedJobsAndJoinsTheThreads) {
    std::atomic<int> ran{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    {
        BlockingPool pool(1, 60s);
        asio::post(pool, [&, released] {
            released.wait();
            ++ran;
        });
        asio::post(pool, [&] { ++ran; });
        ASSERT_TRUE(eventually(pool, [](auto s) { return s.threads == 1 && s.queued == 1; }));
        pool.stop();
        release.set_value();
        pool.join();
        asio::post(pool, [&] { ++ran; });  // after stop: dropped
        EXPECT_EQ(pool.stats().queued, 0u);
    }
    EXPECT_EQ(ran.load(), 1);
}

// A thread that ran out of jobs looks for the next one before it sleeps: jobs queued while it
// looks, while it gives up, or long after, from outside or from a job, all run.
TEST(BlockingPool, JobsQueuedAtAnyGapFromTheLookingThreadAllRun) {
    BlockingPool pool(2, 60s);
    constexpr int per_sender = 1500;
    const std::chrono::microseconds gaps[] = {0us, 20us, 120us, 240us, 260us, 600us};
    std::atomic<int> ran{0};
    send_from_three_threads(per_sender, gaps, [&](int i) {
        if (i % 10 == 0) {
            // a job that queues the next from inside the pool
            asio::post(pool, [&] {
                ++ran;
                asio::post(pool, [&] { ++ran; });
            });
        } else {
            asio::post(pool, [&] { ++ran; });
        }
    });
    const int expected = 3 * (per_sender + per_sender / 10);
    EXPECT_EQ(ran_by_then(ran, expected), expected);
    EXPECT_LE(pool.stats().threads, 2u);

    // stopping right after a job, while its thread may still look, ends every thread at once
    std::promise<void> done;
    asio::post(pool, [&] { done.set_value(); });
    done.get_future().get();
    pool.stop();
    EXPECT_TRUE(pool.join_for(5s));
    EXPECT_EQ(pool.stats().threads, 0u);
}

// Jobs that come as sleeping threads give up on their retire period: a thread woken just as its
// period ends takes its job, one that has retired is replaced, and every job runs; the threads
// all retire afterwards.
TEST(BlockingPool, JobsQueuedAsSleepingThreadsRetireAllRun) {
    BlockingPool pool(3, 2ms);
    constexpr int per_sender = 300;
    const std::chrono::microseconds gaps[] = {0us, 500us, 1900us, 2000us, 2100us, 4000us};
    std::atomic<int> ran{0};
    send_from_three_threads(per_sender, gaps, [&](int i) {
        asio::post(pool, [&ran, slow = i % 7 == 0] {
            if (slow) std::this_thread::sleep_for(300us);
            ++ran;
        });
    });
    EXPECT_EQ(ran_by_then(ran, 3 * per_sender), 3 * per_sender);
    EXPECT_TRUE(eventually(pool, [](auto s) { return s.threads == 0 && s.idle == 0; }));

    std::promise<void> after;
    asio::post(pool, [&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, SizesItsPoolsFromTheMachine) {
    Runtime rt;
    auto cpus = usable_cpus();
    EXPECT_GE(cpus, 1u);
    EXPECT_EQ(rt.blocking_pool().max_threads(), std::clamp<std::size_t>(4 * cpus, 16, 256));
    EXPECT_EQ(rt.blocking_pool().stats().threads, 0u);
}

namespace {

// The names of this process's threads, from /proc.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

std::size_t threads_named(const std::string& name) {
    auto names = thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// The count once it reaches `expected`, or after two seconds: a joined thread may still be listed
// for a moment while the kernel finishes its exit, and a new one until it has named itself.
std::size_t threads_named_settled(const std::string& name, std::size_t expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto count = threads_named(name);
    while (count != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threads_named(name);
    }
    return count;
}

std::string this_thread_name() {
    char name[16]{};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace

TEST(Runtime, ADedicatedContextRunsOnOneNamedThreadThatStopJoins) {
    Runtime rt(2, 1);
    auto& driver = rt.dedicated("rt-test-drive");
    EXPECT_EQ(&rt.dedicated("rt-test-drive"), &driver);  // one per name
    EXPECT_NE(&rt.dedicated("rt-test-other"), &driver);
    EXPECT_EQ(threads_named_settled("rt-test-drive", 1u), 1u);

    std::promise<std::pair<std::string, bool>> seen;
    asio::post(driver, [&] { seen.set_value({this_thread_name(), rt.on_worker_thread()}); });
    EXPECT_EQ(seen.get_future().get(), std::make_pair(std::string("rt-test-drive"), false));

    EXPECT_TRUE(rt.stop(10s));
    EXPECT_EQ(threads_named_settled("rt-test-drive", 0u), 0u);
    EXPECT_EQ(threads_named_settled("rt-test-other", 0u), 0u);

    // Afterwards nothing runs what is posted, to the old contexts or to one asked for now, and no
    // thread starts for it.
    std::atomic<int> ran{0};
    asio::post(driver, [&] { ++ran; });
    asio::post(rt.dedicated("rt-test-late"), [&] { ++ran; });
    asio::post(rt.executor(), [&] { ++ran; });
    EXPECT_EQ(threads_named_settled("rt-test-late", 0u), 0u);
    EXPECT_TRUE(rt.stop(10s));  // a second stop is harmless
    EXPECT_EQ(ran.load(), 0);
}

// What a dedicated thread's handler hands to a strand of the workers as its continuation (a waiter
// it wakes) runs right after the handler on that thread, as one of the runtime's, and so does the
// continuation that work hands on; a job it posts goes to the workers. A long chain of
// continuations is cut by the thread's budget and goes on on the workers, each step once, in order.
TEST(Runtime, ADedicatedThreadRunsTheContinuationsItHandsToTheWorkersItself) {
    Runtime rt(2, 1);
    auto& driver = rt.dedicated("rt-test-adopt");
    auto first = own_strand(rt.executor());
    auto second = own_strand(rt.executor());
    auto third = own_strand(rt.executor());  // a strand busy on a worker keeps what comes to it there
    using Seen = std::pair<std::string, bool>;  // the thread, and whether it counted as the runtime's
    std::promise<Seen> continued, handed_on, posted;
    auto seen = [&] { return Seen{this_thread_name(), rt.on_worker_thread()}; };
    asio::post(driver, [&] {
        asio::defer(first, [&] {
            continued.set_value(seen());
            asio::defer(second, [&] { handed_on.set_value(seen()); });
        });
        asio::post(third, [&] { posted.set_value(seen()); });
    });
    EXPECT_EQ(continued.get_future().get(), Seen("rt-test-adopt", true));
    EXPECT_EQ(handed_on.get_future().get(), Seen("rt-test-adopt", true));
    EXPECT_EQ(posted.get_future().get(), Seen("corvo-worker", true));
    EXPECT_FALSE(rt.on_worker_thread());

    constexpr int steps = 1000;
    std::vector<int> order;
    int on_driver = 0;  // the strand keeps the steps apart
    std::promise<void> chained;
    std::function<void(int)> step = [&](int i) {
        order.push_back(i);
        if (this_thread_name() == "rt-test-adopt") ++on_driver;
        if (i + 1 == steps) chained.set_value();
        else asio::defer(first, [&, i] { step(i + 1); });
    };
    asio::post(driver, [&] { asio::defer(first, [&] { step(0); }); });
    ASSERT_EQ(chained.get_future().wait_for(10s), std::future_status::ready);
    std::vector<int> expected(steps);
    for (int i = 0; i < steps; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_GT(on_driver, 0);
    EXPECT_LT(on_driver, steps);
    EXPECT_TRUE(rt.stop(10s));
}

// A dedicated thread looks for more work for a moment after each handler, and only for a moment:
// once its work has run out it sleeps, using no CPU, and work posted then, or a handler that throws
// meanwhile, leaves it running.
TEST(Runtime, ADedicatedThreadOutOfWorkSleepsAndStillTakesWhatComesLater) {
    Runtime rt(2, 1);
    auto& driver = rt.dedicated("rt-test-idle");
    auto cpu_of_thread = [&] {
        std::promise<std::chrono::nanoseconds> used;
        asio::post(driver, [&] {
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            used.set_value(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
        });
        return used.get_future().get();
    };
    const auto before = cpu_of_thread();
    std::this_thread::sleep_for(500ms);
    const auto after = cpu_of_thread();
    // A thread that kept looking would have used about the whole half second.
    EXPECT_LT(after - before, 100ms);

    std::promise<void> ran;
    asio::post(driver, [] { throw std::runtime_error("a failed handler"); });
    asio::post(driver, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(rt.stop(10s));
    EXPECT_EQ(threads_named_settled("rt-test-idle", 0u), 0u);
}

TEST(Runtime, ABoundedStopLeavesABlockingJobThatOutlivesItAndSaysSo) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> job_ended{false};
    {
        Runtime rt(2, 1);
        std::promise<void> begun;
        asio::post(rt.blocking_pool(), [&, released] {
            begun.set_value();
            released.wait();
            job_ended = true;
        });
        begun.get_future().wait();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(rt.stop(50ms));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(job_ended.load());
        release.set_value();
        // the destructor's stop waits for the job
    }
    EXPECT_TRUE(job_ended.load());
}

// A pause joins every thread of the runtime; what is posted meanwhile waits and runs once it
// resumes. A worker still in a handler at the pause's deadline is joined by the resume, so no two
// generations of workers run the context at once.
TEST(Runtime, APauseJoinsEveryThreadAndWhatWaitsRunsOnceResumed) {
    // Threads of a runtime that ended before this one may still be listed for a moment.
    const auto workers = threads_named_settled("corvo-worker", 0u);
    const auto blocking = threads_named_settled("corvo-blocking", 0u);
    Runtime rt(2, 2);
    (void)rt.dedicated("rt-test-pause");
    std::promise<void> job;
    asio::post(rt.blocking_pool(), [&] { job.set_value(); });
    job.get_future().wait();
    EXPECT_EQ(threads_named_settled("corvo-worker", workers + 2), workers + 2);
    EXPECT_EQ(threads_named_settled("corvo-blocking", blocking + 1), blocking + 1);

    EXPECT_TRUE(rt.pause(10s));
    EXPECT_TRUE(rt.paused());
    EXPECT_EQ(threads_named_settled("corvo-worker", workers), workers);
    EXPECT_EQ(threads_named_settled("corvo-blocking", blocking), blocking);
    EXPECT_EQ(threads_named_settled("rt-test-pause", 0u), 0u);

    std::atomic<int> ran{0};
    std::promise<bool> on_worker;
    asio::post(rt.executor(), [&] {
        ++ran;
        on_worker.set_value(rt.on_worker_thread());
    });
    EXPECT_TRUE(rt.pause(10s));  // already paused: nothing more to end
    EXPECT_EQ(ran.load(), 0);

    rt.resume();
    EXPECT_FALSE(rt.paused());
    auto seen = on_worker.get_future();
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
    EXPECT_EQ(threads_named_settled("corvo-worker", workers + 2), workers + 2);
    auto job7 = [] { return 7; };
    auto value = asio::co_spawn(rt.executor(), run_blocking(rt.blocking_pool(), std::move(job7)), asio::use_future);
    ASSERT_EQ(value.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(value.get(), std::optional<int>(7));

    // One worker is held in its handler past the pause's deadline.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> holding;
    asio::post(rt.executor(), [&, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    EXPECT_FALSE(rt.pause(50ms));
    EXPECT_EQ(threads_named_settled("corvo-worker", workers + 1), workers + 1);  // the held one, kept for the resume
    std::promise<void> later;
    asio::post(rt.executor(), [&] { later.set_value(); });
    release.set_value();
    rt.resume();
    auto after = later.get_future();
    ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(threads_named_settled("corvo-worker", workers + 2), workers + 2);
    // the destructor's stop after all this is harmless
}

// A halt (the process exits) is a pause that lasts: no resume, new dedicated context or earlier one
// starts a thread again, and nothing posted runs.
TEST(Runtime, AHaltJoinsEveryThreadAndNothingStartsThemAgain) {
    const auto workers = threads_named_settled("corvo-worker", 0u);
    Runtime rt(2, 1);
    auto& driver = rt.dedicated("rt-test-halt");
    EXPECT_FALSE(rt.halted());
    EXPECT_TRUE(rt.halt(10s));
    EXPECT_TRUE(rt.halted());
    EXPECT_EQ(threads_named_settled("corvo-worker", workers), workers);
    EXPECT_EQ(threads_named_settled("rt-test-halt", 0u), 0u);

    std::atomic<int> ran{0};
    asio::post(rt.executor(), [&] { ++ran; });
    asio::post(driver, [&] { ++ran; });
    asio::post(rt.blocking_pool(), [&] { ++ran; });
    rt.resume();
    (void)rt.dedicated("rt-test-halt");
    asio::post(rt.dedicated("rt-test-late"), [&] { ++ran; });
    EXPECT_TRUE(rt.paused());
    EXPECT_EQ(threads_named_settled("corvo-worker", workers), workers);
    EXPECT_EQ(threads_named_settled("rt-test-halt", 0u), 0u);
    EXPECT_EQ(threads_named_settled("rt-test-late", 0u), 0u);
    EXPECT_TRUE(rt.halt(10s));  // a second halt is harmless
    EXPECT_EQ(ran.load(), 0);
}

namespace {

// Takes `count` permits one after the other; each permit is kept until `hold` is released.
asio::awaitable<void> take_permits(InFlightLimit& limit, int count, std::vector<int>* order, std::mutex* m,
                                   std::vector<InFlightLimit::Permit>* held) {
    for (int i = 0; i < count; ++i) {
        auto p = co_await limit.acquire();
        std::lock_guard lock(*m);
        order->push_back(i);
        held->push_back(std::move(p));
    }
}

}  // namespace

TEST(InFlightLimit, NeverMoreThanTheBoundAndWaitersServedInOrder) {
    Runtime rt(2, 2);
    InFlightLimit limit(rt.executor(), 2);
    std::mutex m;
    std::vector<int> order;
    std::vector<InFlightLimit::Permit> held;
    auto all = asio::co_spawn(rt.io(), take_permits(limit, 5, &order, &m, &held), asio::use_future);
    auto count = [&] {
        std::lock_guard lock(m);
        return order.size();
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(limit.in_flight(), 2u);
    EXPECT_FALSE(limit.try_acquire());  // at the bound, and somebody waits
    EXPECT_EQ(all.wait_for(20ms), std::future_status::timeout);

    // each permit given back lets exactly one more in, from this (non-runtime) thread
    for (std::size_t next = 3; next <= 5; ++next) {
        {
            std::lock_guard lock(m);
            held.erase(held.begin());
        }
        deadline = std::chrono::steady_clock::now() + 10s;
        while (count() < next && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(count(), next);
        EXPECT_EQ(limit.in_flight(), 2u);
    }
    ASSERT_EQ(all.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    {
        std::lock_guard lock(m);
        held.clear();
    }
    EXPECT_EQ(limit.in_flight(), 0u);
    auto p = limit.try_acquire();
    EXPECT_TRUE(p);
    EXPECT_EQ(limit.in_flight(), 1u);
}

TEST(AsyncQueue, ClosingFromOutsideEndsAWaitingReceiveAndLaterSends) {
    Runtime rt(2, 2);
    auto [tx, rx] = AsyncQueue<int>::make(rt.executor());
    auto closer = rx.closer();
    auto receive = [](AsyncQueue<int>::Receiver r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            auto v = co_await r.recv();
            if (!v) break;
            got.push_back(*v);
        }
        co_return got;
    };
    ASSERT_TRUE(tx.try_send(1));
    auto got = asio::co_spawn(rt.io(), receive(std::move(rx)), asio::use_future);
    EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);  // the sender is still there
    closer.close();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), std::vector<int>{1});
    EXPECT_FALSE(tx.try_send(2));
}

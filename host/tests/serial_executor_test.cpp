#include "serial_executor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvo::host::SerialExecutor;

// What ran, in order, and on which thread.
struct Log {
    std::mutex m;
    std::vector<std::pair<std::string, std::thread::id>> entries;
    void add(std::string what) {
        std::lock_guard lock(m);
        entries.emplace_back(std::move(what), std::this_thread::get_id());
    }
};

TEST(SerialExecutor, RunOrPostRunsOnTheCallerWhenIdleAndQueuesBehindWork) {
    Log log;
    SerialExecutor executor("test");
    executor.set_on_drained([&] { log.add("drained"); });
    const auto caller = std::this_thread::get_id();

    // Idle: the task and then the drained hook run here, before the call returns.
    ASSERT_TRUE(executor.run_or_post([&] { log.add("here"); }));
    ASSERT_EQ(log.entries.size(), 2u);
    EXPECT_EQ(log.entries[0], std::make_pair(std::string("here"), caller));
    EXPECT_EQ(log.entries[1], std::make_pair(std::string("drained"), caller));
    EXPECT_TRUE(executor.idle());

    // Behind a posted task that still runs: queued, and run after it on the executor's thread.
    std::promise<void> release;
    std::promise<void> started;
    executor.post([&, gate = release.get_future().share()] {
        started.set_value();
        gate.wait();
        log.add("posted");
    });
    started.get_future().wait();
    ASSERT_TRUE(executor.run_or_post([&] { log.add("queued"); }));
    release.set_value();
    executor.wait_idle();
    ASSERT_EQ(log.entries.size(), 5u);
    EXPECT_EQ(log.entries[2].first, "posted");
    EXPECT_EQ(log.entries[3].first, "queued");
    EXPECT_NE(log.entries[3].second, caller);
    EXPECT_EQ(log.entries[4].first, "drained");

    // A task posted while one runs on the caller's thread waits for it, then runs on the executor's.
    ASSERT_TRUE(executor.run_or_post([&] {
        log.add("here again");
        executor.post([&] { log.add("posted meanwhile"); });
    }));
    executor.wait_idle();
    ASSERT_EQ(log.entries.size(), 8u);
    EXPECT_EQ(log.entries[5], std::make_pair(std::string("here again"), caller));
    EXPECT_EQ(log.entries[6].first, "posted meanwhile");
    EXPECT_NE(log.entries[6].second, caller);
    EXPECT_EQ(log.entries[7].first, "drained");

    executor.stop();
    EXPECT_FALSE(executor.run_or_post([&] { log.add("after stop"); }));
    EXPECT_EQ(log.entries.size(), 9u);  // the last drained hook, from the stop
}

}  // namespace

// The analytics event collector: a burst goes out as one batch after its window, a flush sends
// what is queued at once, and an event pushed while a batch is being sent is not stranded.
#include "infrastructure/telemetry/analytics_collector.hpp"

#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvo::telemetry {
namespace {

TEST(AnalyticsEventCollector, BatchesABurstAndFlushesAtOnce) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::size_t> batches;
    auto sink = [&](std::vector<QuenbyEvent> batch) {
        std::lock_guard lock(m);
        batches.push_back(batch.size());
        cv.notify_all();
    };
    AnalyticsEventCollector collector(sink, base::task_runtime().executor(), std::chrono::milliseconds(100));
    auto wait_batches = [&](std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return batches.size() >= n; });
    };

    for (int i = 0; i < 3; ++i) collector.push({});
    ASSERT_TRUE(wait_batches(1));
    EXPECT_EQ(batches, (std::vector<std::size_t>{3}));

    collector.push({});  // a new window after the batch went out
    ASSERT_TRUE(wait_batches(2));
    EXPECT_EQ(batches.back(), 1u);

    collector.flush();  // nothing queued: no batch
    collector.push({});
    collector.push({});
    collector.flush();
    ASSERT_TRUE(wait_batches(3));
    EXPECT_EQ(batches.back(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pending delayed flush sends nothing
    std::lock_guard lock(m);
    EXPECT_EQ(batches.size(), 3u);

    AnalyticsContextSlot<std::string> context;
    EXPECT_EQ(context.get(), "");
    context.set("ctx");
    EXPECT_EQ(context.get(), "ctx");
}

// An event pushed while a delayed batch is being sent gets a flush of its own.
TEST(AnalyticsEventCollector, AnEventPushedDuringASendIsNotStranded) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::size_t> batches;
    AnalyticsEventCollector* self = nullptr;
    auto sink = [&](std::vector<QuenbyEvent> batch) {
        bool first = false;
        {
            std::lock_guard lock(m);
            batches.push_back(batch.size());
            first = batches.size() == 1;
            cv.notify_all();
        }
        if (first) self->push({});
    };
    AnalyticsEventCollector collector(sink, base::task_runtime().executor(), std::chrono::milliseconds(20));
    self = &collector;
    collector.push({});
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return batches.size() >= 2; }));
    EXPECT_EQ(batches, (std::vector<std::size_t>{1, 1}));
}

}  // namespace
}  // namespace corvo::telemetry

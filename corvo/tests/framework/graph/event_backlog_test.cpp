// The count of a run's events its reader has not taken, and the wait of a sender for room.
#include "framework/agent/event_backlog.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

namespace asio = boost::asio;
using corvo::base::CancellationToken;
using corvo::framework::agent::EventBacklog;
using namespace std::chrono_literals;

// The wait runs on the runtime's executor, not on the test thread, so real timeouts apply. It
// refers to the backlog, which must outlive it; the tests therefore expect the future to be ready
// before their backlog goes out of scope.
std::future<void> wait_for_room(EventBacklog& backlog, CancellationToken stop = {}) {
    return asio::co_spawn(corvo::base::task_runtime().executor(), backlog.room(stop), asio::use_future);
}

void send(EventBacklog& backlog, int n) {
    for (int i = 0; i < n; ++i) backlog.sent();
}

// The two marks make a band: with marks 4 and 2, a sender held at 9 unread stays held at 3 and is
// let go at 2. Before the first take, even 10 unread hold nobody.
TEST(EventBacklog, ASenderWaitsFromTheHighMarkUntilTheReaderIsDownToTheLowOne) {
    EventBacklog backlog(4, 2);
    send(backlog, 10);
    EXPECT_FALSE(backlog.over()) << "no take reported yet: nobody waits";
    backlog.taken();  // 9 unread
    EXPECT_TRUE(backlog.over());
    auto waiting = wait_for_room(backlog);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    for (int i = 0; i < 6; ++i) backlog.taken();  // 3 unread: under the high mark, over the low one
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    backlog.taken();  // 2 unread
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(backlog.over());
}

TEST(EventBacklog, AWaitEndsWhenTheReaderStopsOrTheSenderIsStopped) {
    {
        EventBacklog backlog(4, 2);
        send(backlog, 10);
        backlog.taken();
        auto waiting = wait_for_room(backlog);
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        // Lifts the limit although 9 events are still unread. The next take leaves 8 and puts it
        // back in force.
        backlog.stopped_reading();
        EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(backlog.over());
        backlog.taken();  // reading again
        EXPECT_TRUE(backlog.over());
    }
    {
        EventBacklog backlog(4, 2);
        send(backlog, 10);
        backlog.taken();
        CancellationToken stop;
        auto waiting = wait_for_room(backlog, stop);
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        // No take happens here, so the token alone must end the wait.
        stop.cancel();
        EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
    }
}

// Many takes racing one waiter: the waiter is never left behind once the backlog is down.
TEST(EventBacklog, AWaiterRacingTheTakesIsAlwaysWoken) {
    for (int round = 0; round < 200; ++round) {
        EventBacklog backlog(8, 4);
        send(backlog, 40);
        backlog.taken();
        auto waiting = wait_for_room(backlog);
        // 39 events are unread, and the 35th take brings them down to the low mark of 4. The
        // waiter may check before, during or after that moment; once the reader is done no further
        // take comes to wake it.
        std::thread reader([&] {
            for (int i = 0; i < 39; ++i) backlog.taken();
        });
        reader.join();
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "round " << round;
    }
}

}  // namespace

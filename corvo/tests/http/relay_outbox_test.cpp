// The bound on what a tunnel's streams may queue for the relay: a stream waits at the bound until
// the writer takes, the answers to the relay's requests never wait, closing ends every wait.
#include "infrastructure/relay_tunnel/relay_outbox.hpp"

#include "corvo/base/runtime.hpp"
#include "../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>

namespace corvo::relay {
namespace {

namespace asio = boost::asio;
using corvo::test_support::run;
using namespace std::chrono_literals;

TEST(RelayOutbox, StreamsWaitAtTheBoundAndAnswersDoNot) {
    auto outbox = std::make_shared<Outbox>(base::task_runtime().executor(), 10);
    EXPECT_TRUE(run(outbox->put_stream(std::string(8, 'a'))));
    EXPECT_TRUE(run(outbox->put_stream(std::string(4, 'b'))));  // below the bound when it came
    EXPECT_EQ(outbox->queued_bytes(), 12u);
    auto waiting = asio::co_spawn(base::task_runtime().executor(), outbox->put_stream("c"), asio::use_future);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    // An answer to the relay goes in at once.
    EXPECT_TRUE(run(outbox->put("pong")));
    EXPECT_EQ(run(outbox->take()), std::optional<std::string>(std::string(8, 'a')));
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(run(outbox->take()), std::optional<std::string>("bbbb"));
    EXPECT_EQ(run(outbox->take()), std::optional<std::string>("pong"));
    EXPECT_EQ(run(outbox->take()), std::optional<std::string>("c"));
    EXPECT_EQ(outbox->queued_bytes(), 0u);
}

TEST(RelayOutbox, ClosingEndsAStreamThatWaits) {
    auto outbox = std::make_shared<Outbox>(base::task_runtime().executor(), 4);
    EXPECT_TRUE(run(outbox->put_stream("full")));
    auto waiting = asio::co_spawn(base::task_runtime().executor(), outbox->put_stream("more"), asio::use_future);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    outbox->close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(run(outbox->put("late")));
    EXPECT_EQ(run(outbox->take()), std::nullopt);
}

}  // namespace
}  // namespace corvo::relay

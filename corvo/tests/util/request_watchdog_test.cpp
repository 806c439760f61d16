/*
 * Tests a watchdog that runs beside a request and, once the request outlasts a threshold, checks
 * whether the network endpoints still resolve. A failed or stuck check delivers an error through
 * the receiver. FakeNetwork stands in for name lookup, race awaits the receiver and a timer that
 * plays the request, and run ties them together and returns the winner as text. The tests use real
 * time, so their durations must stay clearly on one side of the one-second threshold.
 */
#include "infrastructure/net_timeout/request_watchdog.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace corvo::net_timeout {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// With ok, one of the two endpoints resolves; with fail, none does; hang answers after five
// seconds, and then also with false.
enum class Resolve { ok, fail, hang };

class FakeNetwork final : public WatchdogNetwork {
public:
    explicit FakeNetwork(Resolve how) : how_(how) {}
    // The empty name becomes :80, which does not resolve even in the ok mode, so a passing check
    // there shows that one working endpoint is enough.
    std::vector<std::string> endpoints() override { return {"cn.example", ""}; }
    asio::awaitable<bool> resolves(std::string address) override {
        // Lookups may overlap on runtime threads, so the counter is atomic and the list is locked.
        ++calls;
        {
            // The lock ends with this block, before the wait below: a coroutine may resume on
            // another thread, and a mutex must be released by the thread that took it.
            std::lock_guard lock(m);
            addresses.push_back(address);
        }
        if (how_ == Resolve::hang) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
            // as_tuple returns the cancellation as a value, so a cancelled wait does not throw.
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return how_ == Resolve::ok && address == "cn.example:80";
    }
    std::atomic<int> calls{0};
    std::mutex m;
    std::vector<std::string> addresses;

private:
    Resolve how_;
};

// Races the watchdog against a request that takes `request_ms`; the text says who won.
asio::awaitable<std::string> race(WatchdogReceiver receiver, int request_ms) {
    asio::steady_timer request(co_await asio::this_coro::executor, std::chrono::milliseconds(request_ms));
    auto failed = receiver.receive();
    auto done = request.async_wait(asio::as_tuple(asio::use_awaitable));
    // The operator finishes with the first branch to complete and cancels the other. Awaitables
    // can only be moved, hence the moves.
    auto both = std::move(failed) || std::move(done);
    auto result = co_await std::move(both);
    // Index 0 is the left operand, the watchdog's error; otherwise the timer won.
    if (result.index() == 0) {
        const auto& e = std::get<0>(result);
        co_return std::to_string(e.code) + " " + e.message;
    }
    co_return "request finished";
}

// Blocks the calling thread until one side wins. limit bounds the network check itself, not the
// request.
std::string run(std::shared_ptr<FakeNetwork> network, int request_ms, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    auto receiver = spawn_request_watchdog(true, 1, "ZukaNetHTTPClient", network, limit);
    EXPECT_TRUE(receiver);
    return asio::co_spawn(base::own_strand(base::task_runtime().executor()), race(std::move(*receiver), request_ms),
                          asio::use_future)
        .get();
}

TEST(RequestWatchdog, OnlyAnExplicitOnStarts) {
    // An unset switch counts as off, and no receiver is returned.
    EXPECT_FALSE(spawn_request_watchdog(std::nullopt, 1, "x"));
    EXPECT_FALSE(spawn_request_watchdog(false, 1, "x"));
}

TEST(RequestWatchdog, RequestEndingBeforeTheThresholdChecksNothing) {
    auto network = std::make_shared<FakeNetwork>(Resolve::fail);
    EXPECT_EQ(run(network, 50), "request finished");
    // Waits past the threshold, so a check that was still pending after the request ended would be
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(network->calls, 0);
}

TEST(RequestWatchdog, WorkingNetworkLetsTheRequestGoOn) {
    auto network = std::make_shared<FakeNetwork>(Resolve::ok);
    EXPECT_EQ(run(network, 2500), "request finished");
    EXPECT_EQ(network->calls, 2);
}

TEST(RequestWatchdog, UnresolvableOrHangingNetworkFailsTheRequest) {
    auto failing = std::make_shared<FakeNetwork>(Resolve::fail);
    // The request would take 20 seconds, so the error has to come from the watchdog.
    EXPECT_EQ(run(failing, 20'000), "996 Internal Network Request timeout");
    // The order of the lookups is not fixed, so the list is sorted first; a colon sorts before c.
    std::sort(failing->addresses.begin(), failing->addresses.end());
    EXPECT_EQ(failing->addresses, (std::vector<std::string>{":80", "cn.example:80"}));
    auto hanging = std::make_shared<FakeNetwork>(Resolve::hang);
    // The lookup needs five seconds but the limit is 200 milliseconds, so running out of time
    // gives the same error as a failed lookup.
    EXPECT_EQ(run(hanging, 20'000, std::chrono::milliseconds(200)), "996 Internal Network Request timeout");
}

}  // namespace
}  // namespace corvo::net_timeout

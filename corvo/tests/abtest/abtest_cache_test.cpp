// One A/B key's cache: time-to-live on a fake clock, first fill, user changes and background refreshes.

#include "domain/abtest/abtest_cache.hpp"

#include "../telemetry_bridge/log_capture.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace corvo::abtest {
namespace {

namespace asio = boost::asio;
using ide_command::IdeCommandInvokeError;

// Blocks the test thread on the future until the coroutine ends; an exception thrown inside the
// coroutine comes out of get() in the calling test.
template <class T>
T run_abtest(asio::awaitable<T> a) {
    return asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(a), asio::use_future).get();
}

chat::AgentContext abtest_user(std::string user) {
    chat::AgentContext c;
    c.user_info.user_id = std::move(user);
    return c;
}

// The IDE's answer per user; a user listed in `held` waits until released.
struct ScriptedIde {
    // Guards the two maps, which the fetches and the test thread both touch. The flags are
    // atomics, so a test can flip them while a fetch is polling.
    std::mutex m;
    std::map<std::string, int> answers;
    std::map<std::string, int> calls;
    std::atomic<bool> fail{false};
    std::atomic<bool> hold{false};
    std::atomic<int> waiting{0};

    int calls_of(const std::string& user) {
        std::lock_guard lock(m);
        return calls[user];
    }
    void answer(const std::string& user, int v) {
        std::lock_guard lock(m);
        answers[user] = v;
    }
};

class AbTestKeyCache : public ::testing::Test {
protected:
    AbTestCache<int>::Fetch fetch() {
        return [ide = ide](chat::AgentContext c, std::uint64_t) -> asio::awaitable<AbTestCache<int>::Result> {
            const std::string user = c.user_info.user_id;
            {
                // The block frees the mutex before the co_await below: the coroutine may resume on
                // another thread, and a std::mutex must be unlocked by the thread that locked it.
                // Counting comes first, so held and failed calls count as well.
                std::lock_guard lock(ide->m);
                ++ide->calls[user];
            }
            if (ide->hold) {
                ++ide->waiting;
                asio::steady_timer t(co_await asio::this_coro::executor);
                while (ide->hold) {
                    t.expires_after(std::chrono::milliseconds(5));
                    co_await t.async_wait(asio::use_awaitable);
                }
                --ide->waiting;
            }
            // Failure and answer are both read after the hold, so a held fetch reports what the
            // script says at its release, not at its start.
            if (ide->fail) co_return std::unexpected(IdeCommandInvokeError::rpc("down"));
            std::lock_guard lock(ide->m);
            co_return ide->answers[user];
        };
    }
    std::expected<int, IdeCommandInvokeError> get(const std::string& user, bool background) {
        return run_abtest(cache.get(abtest_user(user), 1000, background));
    }
    // Polls up to 2000 times 5 ms, about 10 seconds. ASSERT_GT leaves just this helper, so the
    // calling test goes on after a failure here.
    void wait_until_held() {
        for (int i = 0; i < 2000 && ide->waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(ide->waiting, 0);
    }

    std::shared_ptr<ScriptedIde> ide = std::make_shared<ScriptedIde>();
    std::atomic<std::int64_t> now_s{1'000'000};
    base::TaskSet refreshes{"[test]"};
    // Must stay the last member: its initialiser calls fetch(), which copies ide, and it uses
    // now_s and refreshes, which have to be built before it and destroyed after it.
    AbTestCache<int> cache{{"ABTestCoreMemory", "get_abtest_core_memory_with_fetch"},
                           fetch(),
                           [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s.load())); },
                           refreshes};
};

TEST_F(AbTestKeyCache, AnEntryIsStaleAtExactly270Seconds) {
    ide->answer("a", 1);
    ASSERT_EQ(get("a", false), 1);
    ide->answer("a", 2);
    now_s += 269;
    // At age 269 the entry is still served without a call, though the IDE would now answer 2. One
    // second more makes it stale, and the waiting read fetches.
    EXPECT_EQ(get("a", false), 1);
    EXPECT_EQ(ide->calls_of("a"), 1);
    now_s += 1;
    bridge_test::LogCapture log;
    EXPECT_EQ(get("a", false), 2);
    EXPECT_EQ(ide->calls_of("a"), 2);
    EXPECT_TRUE(log.contains("[DynamicConfigGeneratedFetch] refresh cache and then return cache, fn_name: "
                             "get_abtest_core_memory_with_fetch, ttl: 270s"));

    // A failed waiting refresh returns the error and keeps the stale entry.
    now_s += 270;
    ide->fail = true;
    EXPECT_FALSE(get("a", false));
    ide->fail = false;
    ide->answer("a", 3);
    // The stale 2 comes back at once while the refresh runs in the task set, so 3 can be expected
    // only after wait_idle.
    EXPECT_EQ(get("a", true), 2);
    ASSERT_TRUE(refreshes.wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(get("a", true), 3);
}

TEST_F(AbTestKeyCache, TheFirstFillWaitsEvenInBackgroundModeAndAFailureIsNotRemembered) {
    ide->fail = true;
    EXPECT_FALSE(get("a", true));
    ide->fail = false;
    ide->answer("a", 7);
    EXPECT_EQ(get("a", true), 7);
    // One failed call and one good one: with no entry to serve, each get waited for its own fetch.
    EXPECT_EQ(ide->calls_of("a"), 2);
    EXPECT_EQ(refreshes.in_flight(), 0u);
}

TEST_F(AbTestKeyCache, StaleReadsInBackgroundModeShareOneRefresh) {
    ide->answer("a", 1);
    ASSERT_EQ(get("a", true), 1);
    ide->answer("a", 2);
    now_s += 300;
    ide->hold = true;
    bridge_test::LogCapture log;
    EXPECT_EQ(get("a", true), 1);
    // Makes sure the refresh is inside the IDE call before the second stale read, which must share
    // it instead of starting another.
    wait_until_held();
    EXPECT_EQ(get("a", true), 1);
    EXPECT_EQ(refreshes.in_flight(), 1u);
    ide->hold = false;
    ASSERT_TRUE(refreshes.wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(ide->calls_of("a"), 2);
    EXPECT_EQ(get("a", true), 2);
    EXPECT_EQ(log.count("[DynamicConfigGeneratedFetch] refreshed cache fn_name: get_abtest_core_memory_with_fetch, "
                        "ttl: 270s"),
              1u);
}

// A refresh for user A that answers after user B's reset (with a later fetch time) must not hand
// A's record to B.
TEST_F(AbTestKeyCache, ARefreshForThePreviousUserNeverStoresOverTheReset) {
    ide->answer("a", 1);
    ide->answer("b", 5);
    ASSERT_EQ(get("a", true), 1);
    now_s += 300;
    ide->hold = true;
    EXPECT_EQ(get("a", true), 1);
    wait_until_held();

    bridge_test::LogCapture log;
    EXPECT_EQ(get("b", true), 0);  // the default record
    EXPECT_TRUE(log.contains("[get_abtest] ABTestCoreMemory user changed, clear cache"));
    now_s += 1;
    ide->hold = false;
    ASSERT_TRUE(refreshes.wait_idle(std::chrono::seconds(20)));
    EXPECT_FALSE(log.contains("refreshed cache"));

    // The reset left a default record that counts as stale, so the fetch for b starts only here: 0
    // is served now, 5 after it ends, and b was asked for once.
    EXPECT_EQ(get("b", true), 0);
    ASSERT_TRUE(refreshes.wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(get("b", true), 5);
    EXPECT_EQ(ide->calls_of("b"), 1);
}

TEST_F(AbTestKeyCache, AUserChangeInWaitingModeFetchesForTheNewUser) {
    ide->answer("a", 1);
    ide->answer("b", 5);
    // Before anything is cached a change resets nothing.
    ide->fail = true;
    EXPECT_FALSE(get("a", false));
    ide->fail = false;
    bridge_test::LogCapture log;
    ASSERT_EQ(get("b", false), 5);
    EXPECT_FALSE(log.contains("user changed"));
    // By now b's 5 is cached, so the change clears it and fetches at once. The two calls for a are
    // the failed first one and this one; the last get is served from the cache.
    EXPECT_EQ(get("a", false), 1);
    EXPECT_TRUE(log.contains("[get_abtest] ABTestCoreMemory user changed, clear cache"));
    EXPECT_EQ(get("a", false), 1);
    EXPECT_EQ(ide->calls_of("a"), 2);
}

}  // namespace
}  // namespace corvo::abtest

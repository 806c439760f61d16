// The dynamic configuration cache against a scripted IDE and a clock the tests move: one fill at
// a time, callers bounded by their own time-out, stale copies served while a single refresh runs.

#include "../telemetry_bridge/log_capture.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace asio = boost::asio;
using namespace corvo::dynamic_config;
using namespace std::chrono_literals;
using corvo::chat::AgentContext;

namespace {

DynamicConfigData document(bool dcdn, std::optional<std::string> vond = std::nullopt) {
    DynamicConfigData d;
    d.kesto_app.feature_gates.enable_remote_dcdn_domain = dcdn;
    d.kesto_app.vond_builder_config_name = std::move(vond);
    return d;
}

std::string text_of(const DynamicConfigData& d) { return corvo::json::to_json_text(d); }

// The IDE: every command is recorded and waits until the test answers it, unless `at_once` says.
struct FakeIde {
    struct Call {
        std::string session;
        std::uint64_t timeout_ms = 0;
        corvo::base::CancellationToken answered;
        std::optional<FetchResult> answer;
    };
    std::vector<std::shared_ptr<Call>> calls;
    std::optional<FetchResult> at_once;

    void answer(std::size_t i, FetchResult r) {
        calls.at(i)->answer = std::move(r);
        calls.at(i)->answered.cancel();
    }
};

asio::awaitable<FetchResult> fake_fetch(std::shared_ptr<FakeIde> ide, AgentContext context, std::uint64_t timeout_ms) {
    auto call = std::make_shared<FakeIde::Call>();
    call->session = context.connect_session_id;
    call->timeout_ms = timeout_ms;
    ide->calls.push_back(call);
    if (ide->at_once) co_return *ide->at_once;
    co_await call->answered.cancelled();
    if (!call->answer) co_return std::unexpected(FetchError::rpc("never answered"));
    co_return *call->answer;
}

// Keeps the caller's context alive for as long as the call runs, as a caller that awaits does.
asio::awaitable<FetchResult> get_from(DynamicConfigCache& cache, AgentContext context,
                                      std::optional<std::uint64_t> timeout) {
    co_return co_await cache.get(context, timeout);
}

struct FakeClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
};

AgentContext context_of(std::string session) {
    AgentContext c;
    c.connect_session_id = std::move(session);
    return c;
}

class LogCapture : public corvo::bridge_test::LogCapture {
public:
    LogCapture() : corvo::bridge_test::LogCapture("%v") {}
};

constexpr std::string_view updated_line = "[IDECommandAdapter] Dynamic config updated, config: DynamicConfigData {";
constexpr std::string_view refresh_line =
    "[DynamicConfigGeneratedFetch] refresh cache and return cache directly, fn_name: get_dynamic_config_with_fetch, "
    "ttl: 270s";
constexpr std::string_view refreshed_line =
    "[DynamicConfigGeneratedFetch] refreshed cache fn_name: get_dynamic_config_with_fetch, ttl: 270s";

// A cache on a single-threaded loop the test drives.
class CacheTest : public ::testing::Test {
protected:
    CacheTest() {
        DynamicConfigCache::Options o;
        o.fetch = [ide = ide](AgentContext c, std::uint64_t t) { return fake_fetch(ide, std::move(c), t); };
        o.clock = [clock = clock] { return clock->now; };
        cache = std::make_unique<DynamicConfigCache>(std::move(o));
    }

    // Starts a call; its result lands in the returned slot.
    std::shared_ptr<std::optional<FetchResult>> call(std::string session, std::optional<std::uint64_t> timeout = {}) {
        auto slot = std::make_shared<std::optional<FetchResult>>();
        asio::co_spawn(io, get_from(*cache, context_of(std::move(session)), timeout),
                       [slot](std::exception_ptr e, FetchResult r) {
                           if (e) std::rethrow_exception(e);
                           *slot = std::move(r);
                       });
        settle();
        return slot;
    }
    // Runs everything that is ready.
    void settle() {
        io.restart();
        io.poll();
    }
    // Fills the cache with `d` at the clock's time.
    void fill(const DynamicConfigData& d) {
        auto r = call("fill");
        ide->answer(ide->calls.size() - 1, d);
        settle();
        ASSERT_TRUE(r->has_value() && r->value().has_value());
    }

    asio::io_context io;
    std::shared_ptr<FakeIde> ide = std::make_shared<FakeIde>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::unique_ptr<DynamicConfigCache> cache;
};

}  // namespace

TEST_F(CacheTest, FirstCallAsksTheIdeOnceThenCopiesServeFromTheCache) {
    LogCapture log;
    auto first = call("s1");
    ASSERT_EQ(ide->calls.size(), 1u);
    EXPECT_EQ(ide->calls[0]->session, "s1");
    EXPECT_EQ(ide->calls[0]->timeout_ms, 60000u);  // no time-out given
    EXPECT_FALSE(*first);
    ide->answer(0, document(true, "v"));
    settle();
    ASSERT_TRUE(*first && first->value());
    EXPECT_EQ(log.count(updated_line), 1u);

    // a caller that changes its copy changes nothing for the next
    first->value()->kesto_app.vond_builder_config_name = "changed";
    clock->now += 269s;
    auto second = call("s2", 100);
    ASSERT_TRUE(*second && second->value());
    EXPECT_EQ(text_of(***second), text_of(document(true, "v")));
    EXPECT_EQ(ide->calls.size(), 1u);
    EXPECT_FALSE(cache->refreshing());
}

TEST_F(CacheTest, FailedFirstFillLeavesTheCacheEmptyAndTheNextCallAsksAgain) {
    ide->at_once = std::unexpected(FetchError::payload("no config"));
    auto failed = call("s1", 100);
    ASSERT_TRUE(*failed);
    EXPECT_EQ(failed->value().error(), FetchError::payload("no config"));
    ide->at_once = document(false);
    auto next = call("s2");
    ASSERT_TRUE(*next && next->value());
    ASSERT_EQ(ide->calls.size(), 2u);
    EXPECT_EQ(ide->calls[1]->session, "s2");
}

TEST_F(CacheTest, CallersArrivingDuringAFillShareItsOutcome) {
    // the fill succeeds: one command, both callers get the document
    auto a = call("a");
    auto b = call("b", 30000);
    ASSERT_EQ(ide->calls.size(), 1u);
    ide->answer(0, document(true));
    settle();
    ASSERT_TRUE(*a && a->value() && *b && b->value());
    EXPECT_EQ(text_of(***b), text_of(document(true)));
    EXPECT_EQ(ide->calls.size(), 1u);
}

TEST_F(CacheTest, AfterAFailedFillTheWaitingCallerMakesItsOwnFetch) {
    auto a = call("a");
    auto b = call("b", 30000);
    auto c = call("c", 30000);
    ASSERT_EQ(ide->calls.size(), 1u);
    ide->answer(0, std::unexpected(FetchError::rpc("IDE Command timeout: Elapsed(())")));
    settle();
    ASSERT_TRUE(*a);
    EXPECT_FALSE(a->value());
    // one of the waiting callers takes the next turn with its own context and what is left of its time-out
    ASSERT_EQ(ide->calls.size(), 2u);
    EXPECT_TRUE(ide->calls[1]->session == "b" || ide->calls[1]->session == "c");
    EXPECT_LE(ide->calls[1]->timeout_ms, 30000u);
    EXPECT_GT(ide->calls[1]->timeout_ms, 0u);
    ide->answer(1, document(false));
    settle();
    ASSERT_TRUE(*b && b->value() && *c && c->value());
    EXPECT_EQ(ide->calls.size(), 2u);
}

TEST_F(CacheTest, ShortTimeoutCallerDoesNotWaitBehindALongFirstFill) {
    auto slow = call("slow");  // 60000 ms
    auto quick = call("quick", 20);
    ASSERT_EQ(ide->calls.size(), 1u);
    // its own timer ends its wait; a bounded loop, so a caller stuck behind the fill fails the test
    for (int i = 0; i < 100 && !*quick; ++i) io.run_one_for(100ms);
    ASSERT_TRUE(*quick);
    EXPECT_EQ(quick->value().error(), FetchError::rpc("IDE Command timeout: Elapsed(())"));
    EXPECT_FALSE(*slow);  // the long fill is still running, untouched
    EXPECT_EQ(ide->calls.size(), 1u);
    ide->answer(0, document(true));
    settle();
    ASSERT_TRUE(*slow && slow->value());
}

TEST_F(CacheTest, StaleAtTheTimeToLiveServesTheCopyAndRefreshesInTheBackground) {
    LogCapture log;
    fill(document(false));
    clock->now += 270s - 1ns;
    auto fresh = call("s", 100);
    ASSERT_TRUE(*fresh && fresh->value());
    EXPECT_EQ(ide->calls.size(), 1u);
    EXPECT_EQ(log.count(refresh_line), 0u);

    clock->now += 1ns;  // exactly 270 s old
    auto stale = call("s", 100);
    ASSERT_TRUE(*stale && stale->value());  // at once, without waiting for the IDE
    EXPECT_EQ(text_of(***stale), text_of(document(false)));
    ASSERT_EQ(ide->calls.size(), 2u);
    EXPECT_EQ(ide->calls[1]->timeout_ms, 100u);  // the refresh uses the caller's time-out
    EXPECT_TRUE(cache->refreshing());
    EXPECT_EQ(log.count(refresh_line), 1u);

    ide->answer(1, document(true));
    settle();
    EXPECT_FALSE(cache->refreshing());
    EXPECT_EQ(log.count(refreshed_line), 1u);
    EXPECT_EQ(log.count(updated_line), 2u);
    auto refreshed = call("s");
    ASSERT_TRUE(*refreshed && refreshed->value());
    EXPECT_EQ(text_of(***refreshed), text_of(document(true)));
    EXPECT_EQ(ide->calls.size(), 2u);  // fresh again
}

TEST_F(CacheTest, ManyStaleReadsStartOneRefreshAndAFailedOneKeepsTheStaleCopy) {
    LogCapture log;
    fill(document(false));
    clock->now += 300s;
    for (int i = 0; i < 10; ++i) {
        auto r = call("s" + std::to_string(i));
        ASSERT_TRUE(*r && r->value());
    }
    EXPECT_EQ(ide->calls.size(), 2u);  // the fill and one refresh
    EXPECT_EQ(log.count(refresh_line), 1u);

    ide->answer(1, std::unexpected(FetchError::rpc("IDE Command timeout: Elapsed(())")));
    settle();
    EXPECT_FALSE(cache->refreshing());
    EXPECT_EQ(log.count(refreshed_line), 0u);
    // still served; the next stale read starts the next refresh
    auto again = call("s");
    ASSERT_TRUE(*again && again->value());
    EXPECT_EQ(text_of(***again), text_of(document(false)));
    EXPECT_EQ(ide->calls.size(), 3u);
    ide->answer(2, document(true));
    settle();
    EXPECT_EQ(log.count(refreshed_line), 1u);
}

TEST_F(CacheTest, DroppingTheCacheEndsARefreshThatTheIdeNeverAnswers) {
    fill(document(false));
    clock->now += 270s;
    auto stale = call("s");
    ASSERT_TRUE(*stale && stale->value());
    ASSERT_EQ(ide->calls.size(), 2u);
    cache.reset();
    io.restart();
    io.run_for(10s);  // returns as soon as no work is left
    EXPECT_TRUE(io.stopped());
}

// The server history id cache: when a build starts, that a newer build cancels and awaits the
// running one, that readers wait for a running build, the time limit, and the bounded append.
#include "../dal/helpers.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/task_set.hpp"
#include "domain/chat/server_history_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace chat_service_test {
namespace {

namespace chat = corvo::chat;
using dal_test::run;
using Ids = std::vector<std::string>;
using BodyResult = std::expected<Ids, chat::ChatServiceError>;

chat::AgentContext context_of(std::optional<std::string> session) {
    chat::AgentContext c;
    c.chat_session_id = std::move(session);
    return c;
}

// Counts its runs; the first `blocked_runs` runs never end by themselves, the others wait for
// `gate` (when set) and answer `answer`. `alive` counts the runs not yet ended or abandoned. A test
// changes `gate` and `answer` only while no build runs.
struct Body {
    std::atomic<int> runs{0};
    std::atomic<int> alive{0};
    int blocked_runs = 0;
    corvo::base::CancellationToken never;
    std::optional<corvo::base::CancellationToken> gate;
    Ids answer{"h1", "h2"};
};

struct Alive {
    std::atomic<int>* n;
    explicit Alive(std::atomic<int>* count) : n(count) { ++*n; }
    ~Alive() { --*n; }
};

boost::asio::awaitable<BodyResult> run_body(Body* body) {
    const int n = ++body->runs;
    Alive alive(&body->alive);
    if (n <= body->blocked_runs) co_await body->never.cancelled();
    if (body->gate) co_await body->gate->cancelled();
    co_return body->answer;
}

chat::ServerHistoryIdsBody body_fn(Body& body) {
    return [&body](const chat::AgentContext&, const std::string&) { return run_body(&body); };
}

chat::ServerHistoryBuildTimeout seconds(int n) {
    return [n](const chat::AgentContext&) -> boost::asio::awaitable<std::chrono::seconds> {
        co_return std::chrono::seconds(n);
    };
}

boost::asio::awaitable<void> read_into(chat::ServerHistoryIdsCache* cache, std::string session,
                                       std::shared_ptr<std::promise<Ids>> out) {
    auto ids = co_await cache->get(session);
    out->set_value(std::move(ids));
}

class ServerHistoryCache : public ::testing::Test {
protected:
    void TearDown() override {
        tasks.cancel_all();
        tasks.wait_idle(std::chrono::seconds(30));
    }
    bool idle() { return tasks.wait_idle(std::chrono::seconds(30)); }

    corvo::base::TaskSet tasks{"[test]"};
    Body body;
};

TEST_F(ServerHistoryCache, AContextWithoutSessionFailsEveryWrite) {
    chat::ServerHistoryIdsCache cache(tasks, body_fn(body), seconds(60));
    const std::string text = "[chat] system error: No session_id found in agent context";
    auto tried = run(cache.try_build(context_of(std::nullopt)));
    auto built = run(cache.build(context_of(std::nullopt)));
    auto appended = cache.append(context_of(std::nullopt), "h", 3);
    ASSERT_FALSE(tried);
    ASSERT_FALSE(built);
    ASSERT_FALSE(appended);
    EXPECT_EQ(tried.error().display(), text);
    EXPECT_EQ(built.error().display(), text);
    EXPECT_EQ(appended.error().display(), text);
    EXPECT_EQ(body.runs, 0);
}

TEST_F(ServerHistoryCache, TryBuildStartsOnlyWithoutCacheAndWithoutRunningBuild) {
    chat::ServerHistoryIdsCache cache(tasks, body_fn(body), seconds(60));
    corvo::base::CancellationToken gate;
    body.gate = gate;
    ASSERT_TRUE(run(cache.try_build(context_of("s1"))));
    auto read = std::make_shared<std::promise<Ids>>();
    auto result = read->get_future();
    tasks.spawn(read_into(&cache, "s1", read));
    // A running build is neither repeated nor cancelled, and the reader waits for it.
    ASSERT_TRUE(run(cache.try_build(context_of("s1"))));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.cancel();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), (Ids{"h1", "h2"}));
    ASSERT_TRUE(idle());
    EXPECT_EQ(body.runs, 1);
    // A cache, even an empty one, is not built again; another session is.
    body.gate.reset();
    body.answer = {};
    ASSERT_TRUE(run(cache.try_build(context_of("s2"))));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(run(cache.try_build(context_of("s2"))));
    ASSERT_TRUE(run(cache.try_build(context_of("s1"))));
    ASSERT_TRUE(idle());
    EXPECT_EQ(body.runs, 2);
    EXPECT_EQ(run(cache.get("s2")), Ids{});
}

TEST_F(ServerHistoryCache, BuildCancelsTheRunningBuildAndStartsAfterItsEnd) {
    chat::ServerHistoryIdsCache cache(tasks, body_fn(body), seconds(60));
    body.blocked_runs = 1;  // only a cancellation ends the first build
    body.answer = {"b"};
    ASSERT_TRUE(run(cache.build(context_of("s1"))));
    ASSERT_TRUE(run(cache.build(context_of("s1"))));
    // The second call returned: the first run was abandoned, and a second one started.
    ASSERT_TRUE(idle());
    EXPECT_EQ(body.runs, 2);
    EXPECT_EQ(body.alive, 0);
    EXPECT_EQ(run(cache.get("s1")), Ids{"b"});
}

TEST_F(ServerHistoryCache, TimedOutBuildLeavesNoCacheAndAllowsTheNext) {
    chat::ServerHistoryIdsCache cache(tasks, body_fn(body), seconds(0));
    body.blocked_runs = 1;
    ASSERT_TRUE(run(cache.try_build(context_of("s1"))));
    EXPECT_EQ(run(cache.get("s1")), Ids{});
    ASSERT_TRUE(idle());
    ASSERT_TRUE(run(cache.try_build(context_of("s1"))));
    ASSERT_TRUE(idle());
    EXPECT_EQ(body.runs, 2);
}

TEST_F(ServerHistoryCache, AppendKeepsTheNewestWithinTheLimit) {
    struct Case {
        Ids before;  // appended first with a large limit
        std::uint32_t limit;
        Ids after;
    };
    const Case cases[] = {
        {{}, 3, {"d"}},
        {{"a", "b", "c"}, 3, {"b", "c", "d"}},
        {{"a", "b", "c", "e"}, 3, {"b", "c", "e", "d"}},  // a longer queue keeps its length
        {{}, 0, {}},
        {{"d"}, 5, {"d", "d"}},  // no duplicate check
    };
    int n = 0;
    for (const auto& c : cases) {
        chat::ServerHistoryIdsCache cache(tasks, body_fn(body), seconds(60));
        const std::string session = "s" + std::to_string(++n);
        for (const auto& id : c.before) ASSERT_TRUE(cache.append(context_of(session), id, 100));
        ASSERT_TRUE(cache.append(context_of(session), "d", c.limit));
        EXPECT_EQ(run(cache.get(session)), c.after) << n;
    }
}

}  // namespace
}  // namespace chat_service_test

// The server history id cache: when a build starts, that a newer build cancels and awaits the
// running one, that readers wait for a running build, the time limit, and the bounded append.
#include "../chat_message/fixture.hpp"
#include "../dal/helpers.hpp"
#include "../telemetry_bridge/log_capture.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/task_set.hpp"
#include "domain/chat/server_history_build.hpp"
#include "domain/chat/server_history_cache.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/history_v2/server_history_repository.hpp"
#include "domain/todo_list/todo_list_service.hpp"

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
    chat::ServerHistoryIdsCache cache(tasks, seconds(60));
    const std::string text = "[chat] system error: No session_id found in agent context";
    auto tried = run(cache.try_build(context_of(std::nullopt), body_fn(body)));
    auto built = run(cache.build(context_of(std::nullopt), body_fn(body)));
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
    chat::ServerHistoryIdsCache cache(tasks, seconds(60));
    corvo::base::CancellationToken gate;
    body.gate = gate;
    ASSERT_TRUE(run(cache.try_build(context_of("s1"), body_fn(body))));
    auto read = std::make_shared<std::promise<Ids>>();
    auto result = read->get_future();
    tasks.spawn(read_into(&cache, "s1", read));
    // A running build is neither repeated nor cancelled, and the reader waits for it.
    ASSERT_TRUE(run(cache.try_build(context_of("s1"), body_fn(body))));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gate.cancel();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), (Ids{"h1", "h2"}));
    ASSERT_TRUE(idle());
    EXPECT_EQ(body.runs, 1);
    // A cache, even an empty one, is not built again; another session is.
    body.gate.reset();
    body.answer = {};
    ASSERT_TRUE(run(cache.try_build(context_of("s2"), body_fn(body))));
    ASSERT_TRUE(idle());
    ASSERT_TRUE(run(cache.try_build(context_of("s2"), body_fn(body))));
    ASSERT_TRUE(run(cache.try_build(context_of("s1"), body_fn(body))));
    ASSERT_TRUE(idle());
    EXPECT_EQ(body.runs, 2);
    EXPECT_EQ(run(cache.get("s2")), Ids{});
}

TEST_F(ServerHistoryCache, BuildCancelsTheRunningBuildAndStartsAfterItsEnd) {
    chat::ServerHistoryIdsCache cache(tasks, seconds(60));
    body.blocked_runs = 1;  // only a cancellation ends the first build
    body.answer = {"b"};
    ASSERT_TRUE(run(cache.build(context_of("s1"), body_fn(body))));
    ASSERT_TRUE(run(cache.build(context_of("s1"), body_fn(body))));
    // The second call returned: the first run was abandoned, and a second one started.
    ASSERT_TRUE(idle());
    EXPECT_EQ(body.runs, 2);
    EXPECT_EQ(body.alive, 0);
    EXPECT_EQ(run(cache.get("s1")), Ids{"b"});
}

// A limit of zero still starts the build, which times out at its first wait.
TEST_F(ServerHistoryCache, TimedOutBuildLeavesNoCacheAndAllowsTheNext) {
    corvo::bridge_test::LogCapture log;
    chat::ServerHistoryIdsCache cache(tasks, seconds(0));
    body.blocked_runs = 1;
    ASSERT_TRUE(run(cache.try_build(context_of("s1"), body_fn(body))));
    EXPECT_EQ(run(cache.get("s1")), Ids{});
    ASSERT_TRUE(idle());
    EXPECT_TRUE(log.contains("[build_server_history_ids_cache] Build cache failed for session s1: "
                             "[chat] system error: Build server history ids cache timed out after 0s"))
        << log.joined();
    ASSERT_TRUE(run(cache.try_build(context_of("s1"), body_fn(body))));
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
        chat::ServerHistoryIdsCache cache(tasks, seconds(60));
        const std::string session = "s" + std::to_string(++n);
        for (const auto& id : c.before) ASSERT_TRUE(cache.append(context_of(session), id, 100));
        ASSERT_TRUE(cache.append(context_of(session), "d", c.limit));
        EXPECT_EQ(run(cache.get(session)), c.after) << n;
    }
}

TEST(ServerHistoryTokenBudget, TakesTheLongestTailWithinTheBudget) {
    const std::int64_t budget = 10;
    const std::pair<std::vector<std::int64_t>, std::size_t> cases[] = {
        {{}, 0},
        {{3, 3, 4}, 0},        // exactly the budget is still inside
        {{1, 3, 3, 5}, 2},     // the third row from the end would pass it
        {{1, 2, 11}, 3},       // the last row alone passes it: nothing is taken
        {{5, 0, 0, 5}, 0},
    };
    for (const auto& [usages, first] : cases) EXPECT_EQ(chat::first_within_token_budget(usages, budget), first);
}

}  // namespace
}  // namespace chat_service_test

namespace chat_message_test {
namespace {

namespace chat = corvo::chat;

boost::asio::awaitable<std::optional<std::uint64_t>> no_query_limit(corvo::chat::SharedTurnFacts,
                                                                   const corvo::chat::AgentContext&) {
    co_return std::nullopt;
}

// The build over the real stores: the session's latest messages within its limit, their history rows
// within the token budget, the server ids, and the agent server told about the ones it lacks.
class ServerHistoryBuild : public ChatStoreSuite<ServerHistoryBuild> {
protected:
    void SetUp() override {
        ChatStoreSuite::SetUp();
        servers = std::make_shared<corvo::history_v2::ServerHistoryRepositoryImpl>(*db_);
        history_service = std::make_shared<corvo::history_v2::HistoryV2ServiceImpl>(
            history, std::make_shared<corvo::todo_list::UnavailableTodoListService>(), nullptr, servers,
            corvo::history_v2::HistoryServiceHooks{no_query_limit});
        turn_service = std::make_shared<corvo::chat_turn::ChatTurnServiceImpl>(turns);
        session_id = make_session();
        exec("UPDATE chat_session SET context = ? WHERE session_id = ?",
             {std::string(R"({"server_history_cache_limit":3})"), session_id});
        // Six messages, each with one history row and its server copy "srv-<i>".
        const std::int64_t usages[] = {1, 1, 1, 4'999'999, 1, 1};
        const std::string root_run = fresh_id("run"), child_run = fresh_id("run");
        for (std::uint32_t i = 0; i < 6; ++i) {
            // Message 4's row is a sub-agent's step: its run has a parent.
            auto m = i % 2 == 0 ? user_message(session_id, i) : answer(session_id, i, "none");
            store({m});
            corvo::history_v2::HistoryV2Entity row;
            row.history_v2_id = fresh_id("h");
            row.session_id = session_id;
            row.message_id = m.message_id;
            row.token_usage = usages[i];
            row.created_at = row.updated_at = 1000 + i;
            row.agent_run_id = i == 4 ? child_run : root_run;
            ASSERT_TRUE(run(history->create(row)));
            corvo::adapter::ServerHistory copy;
            copy.history_id = "srv-" + std::to_string(i);
            copy.client_history_id = row.history_v2_id;
            copy.messages = "{}";
            copy.created_at = 1000 + i;
            ASSERT_TRUE(run(servers->insert_or_update_server_history(copy)));
        }
        exec("INSERT INTO agent_run (agent_run_id, agent_id, deleted_at) VALUES (?, 'a', 0)", {root_run});
        exec("INSERT INTO agent_run (agent_run_id, agent_id, parent_run_id, deleted_at) VALUES (?, 'b', ?, 0)", {child_run, root_run});
        context.chat_session_id = session_id;
    }
    chat::ServerHistoryIdsBody body() {
        chat::ServerHistoryAgentCalls calls;
        calls.query_history_state = [this](const chat::AgentContext&, chat::GetHistoryStateRequest request) {
            return query(std::move(request));
        };
        calls.sync_missing = [this](const chat::AgentContext&, std::vector<corvo::adapter::ServerHistory> missing) {
            return sync(std::move(missing));
        };
        return chat::server_history_ids_body({service, turn_service, history_service, sessions, std::move(calls)});
    }
    boost::asio::awaitable<std::expected<chat::GetHistoryStateResponse, std::string>> query(chat::GetHistoryStateRequest r) {
        queried.push_back(std::move(r.history_id_list));
        if (query_fails) co_return std::unexpected(std::string("unreachable"));
        co_return chat::GetHistoryStateResponse{0, "ok", {"srv-5"}};
    }
    boost::asio::awaitable<std::expected<void, std::string>> sync(std::vector<corvo::adapter::ServerHistory> missing) {
        std::vector<std::string> ids;
        for (const auto& h : missing) ids.push_back(h.history_id);
        synced.push_back(std::move(ids));
        co_return std::expected<void, std::string>{};
    }

    std::shared_ptr<corvo::history_v2::ServerHistoryRepositoryImpl> servers;
    std::shared_ptr<corvo::history_v2::HistoryV2ServiceImpl> history_service;
    std::shared_ptr<corvo::chat_turn::ChatTurnService> turn_service;
    chat::AgentContext context;
    std::string session_id;
    bool query_fails = false;
    std::vector<std::vector<std::string>> queried;
    std::vector<std::vector<std::string>> synced;
};

TEST_F(ServerHistoryBuild, LatestMessagesWithinTheBudgetAndTheMissingOnesSynced) {
    auto built = run(body()(context, session_id));
    ASSERT_TRUE(built) << built.error().display();
    // The latest three messages; the oldest of them would pass the token budget.
    EXPECT_EQ(*built, (std::vector<std::string>{"srv-4", "srv-5"}));
    EXPECT_EQ(queried, (std::vector<std::vector<std::string>>{{"srv-4", "srv-5"}}));
    EXPECT_EQ(synced, (std::vector<std::vector<std::string>>{{"srv-5"}}));
}

TEST_F(ServerHistoryBuild, AV3SessionHandsOnlyItsRootRunsRows) {
    // Without the sub-agent's row the oldest of the three messages fits the budget.
    exec("UPDATE chat_session SET agent_process_support = 'v3' WHERE session_id = ?", {session_id});
    auto built = run(body()(context, session_id));
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(*built, (std::vector<std::string>{"srv-3", "srv-5"}));
    EXPECT_EQ(chat::server_history_read_scope(corvo::chat::AgentProcessSupport::v2).index(),
              corvo::history_v2::HistoryReadScope(corvo::history_v2::AgentTreeScope{}).index());
}

TEST_F(ServerHistoryBuild, AgentServerFailureStillGivesTheList) {
    query_fails = true;
    auto built = run(body()(context, session_id));
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, (std::vector<std::string>{"srv-4", "srv-5"}));
    EXPECT_TRUE(synced.empty());
}

TEST_F(ServerHistoryBuild, LimitZeroOrAMissingSessionContactsNoServer) {
    exec("UPDATE chat_session SET context = ? WHERE session_id = ?",
         {std::string(R"({"server_history_cache_limit":0})"), session_id});
    auto empty = run(body()(context, session_id));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto missing = run(body()(context, "no-such-session"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, chat::ChatServiceError::Kind::ChatSession);
    EXPECT_TRUE(queried.empty());
}

}  // namespace
}  // namespace chat_message_test

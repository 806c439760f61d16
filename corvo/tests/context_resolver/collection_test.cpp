// The collection: key order against finish order, unknown keys, the per-resolver time limit,
// repeated keys, the empty list, many keys, and cancellation of pending resolvers.

#include "domain/context_resolver/context_collector.hpp"

#include "../telemetry_bridge/log_capture.hpp"
#include "support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace resolver_test {
namespace {

using corvo::bridge_test::LogCapture;
using namespace asio::experimental::awaitable_operators;

// Counters that the fake resolvers of one test share, so the test can tell how many resolver
// bodies began and how many were torn down early. They are atomic because resolvers may run on
// several runtime threads. The resolvers hold this object by reference, so it must outlive the
// registry and each frame still pending.
struct Probe {
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
};

// Flags the probe when its frame is torn down before the resolver finished.
struct CancelWatch {
    // Not owned; it points at the test's probe, which has to be alive when the frame is destroyed.
    Probe* probe;
    // Stays false on every way out of the frame except the one where the body got past its wait.
    bool done = false;
    // A destructor is used because it runs whichever way the coroutine frame ends: a normal
    // return, an exception thrown out of the timer wait, or destruction of a suspended frame.
    ~CancelWatch() {
        if (!done) ++probe->cancelled;
    }
};

// Answers after `delay` (never when `stuck`; at once, without suspending, when negative), or gives
// no result when `absent`.
class FakeResolver final : public ContextResolver {
public:
    // `stuck` wins over `delay`, so {"never", 0, true} waits an hour, not zero time. `absent` is
    // independent of both: the resolver waits as told and then gives no result.
    FakeResolver(std::string key, std::chrono::milliseconds delay, Probe& probe, bool stuck = false, bool absent = false)
        : key_(std::move(key)), delay_(delay), probe_(probe), stuck_(stuck), absent_(absent) {}
    std::string_view key() const override { return key_; }
    // An asio awaitable starts suspended, so nothing here runs until it is awaited; `started`
    // therefore counts resolvers that really ran, not calls that merely made the coroutine.
    Resolve resolve(OptionalContext) const override {
        ++probe_.started;
        // Declared before the timer wait, so that an exception from the wait unwinds through it
        // and is counted.
        CancelWatch watch{&probe_};
        // A delay of 0 still goes through a timer wait, whereas -1 skips the block and reaches the
        // end in one go. The tests rely on this difference to reach both the waiting and the
        // instant path of the collection.
        if (stuck_ || delay_.count() >= 0) {
            // Throws when cancelled, so the frame unwinds without finishing.
            asio::steady_timer t(co_await asio::this_coro::executor,
                                 stuck_ ? std::chrono::milliseconds(3'600'000) : delay_);
            co_await t.async_wait(asio::use_awaitable);
        }
        // Set before the `absent_` check, so a resolver that finishes with no result counts as
        // finished and not as cancelled.
        watch.done = true;
        if (absent_) co_return std::nullopt;
        ContextResolverResult r;
        // The id repeats the key, which lets the tests compare result ids directly with lists of
        // keys.
        r.id = key_;
        co_return r;
    }

private:
    // key() hands out a view into this string, so the view is valid no longer than the resolver.
    std::string key_;
    std::chrono::milliseconds delay_;
    // A reference member lets the const resolve() still change the counters.
    Probe& probe_;
    bool stuck_, absent_;
};

// The tests fill this by position: key, delay, stuck, absent. {"log_message", 0, false, true} is
// thus a resolver that waits zero milliseconds and gives nothing.
struct Spec {
    std::string key;
    int delay_ms = 0;
    bool stuck = false;
    bool absent = false;
};

// Each resolver built here reports to the same probe. The registry is created non-const and
// returned as const; a test that needs one more resolver casts the const away before the
// collection starts.
std::shared_ptr<const ResolverRegistry> registry_of(const std::vector<Spec>& specs, Probe& probe) {
    auto r = std::make_shared<ResolverRegistry>();
    for (const auto& s : specs)
        r->insert(std::make_shared<FakeResolver>(s.key, std::chrono::milliseconds(s.delay_ms), probe, s.stuck, s.absent));
    return r;
}

// Keeps the order of the results, so comparing its output checks order and completeness at once.
std::vector<std::string> ids_of(const std::vector<ContextResolverResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.id);
    return out;
}

struct Case {
    const char* name;
    std::vector<Spec> registered;
    std::vector<std::string> asked;
    // Keys that gave a result, in the order asked; unknown, timed-out and absent ones are left
    // out.
    std::vector<std::string> expected_ids;
    // This line lists the keys asked for with repeats removed, before any outcome is known, so it
    // still names "nope" and the stuck "web_search".
    std::string ids_line;
    // Resolver bodies entered: an unknown key adds nothing, a repeated key adds one, and a stuck
    // or absent one still counts.
    int expected_started;
    std::vector<std::string> error_lines;
};

TEST(Collection, KeysAndOutcomes) {
    // In the first row log_message takes 150 ms and code_selection 5 ms, so finish order is the
    // reverse of key order and a collection that appended results as they arrived would fail. In
    // the repeated row log_message is asked for twice but keeps its first place and starts once,
    // giving two starts for three keys.
    const std::vector<Case> cases = {
        {"key order, not finish order",
         {{"log_message", 150}, {"code_selection", 5}},
         {"log_message", "code_selection"},
         {"log_message", "code_selection"},
         R"(resolved_contexts ids: ["log_message", "code_selection"])",
         2,
         {}},
        {"unknown key",
         {{"log_message", 0}},
         {"nope", "log_message"},
         {"log_message"},
         R"(resolved_contexts ids: ["nope", "log_message"])",
         1,
         {R"(error "nope" not found)", R"(error context resolver error "nope" not found)"}},
        {"stuck resolver cut",
         {{"log_message", 0}, {"web_search", 0, true}},
         {"web_search", "log_message"},
         {"log_message"},
         R"(resolved_contexts ids: ["web_search", "log_message"])",
         2,
         {R"(error AI Native context resolver error, resolver "web_search" timeout)",
          R"(error context resolver error AI Native context resolver error, resolver "web_search" timeout)"}},
        {"repeated keys",
         {{"log_message", 0}, {"terminal_context", 0}},
         {"log_message", "terminal_context", "log_message"},
         {"log_message", "terminal_context"},
         R"(resolved_contexts ids: ["log_message", "terminal_context"])",
         2,
         {}},
        {"empty list", {{"log_message", 0}}, {}, {}, "resolved_contexts ids: []", 0, {}},
        {"absent result",
         {{"log_message", 0, false, true}, {"slash_command", 0}},
         {"log_message", "slash_command"},
         {"slash_command"},
         R"(resolved_contexts ids: ["log_message", "slash_command"])",
         2,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new probe per row keeps the counts of one row out of the next.
        Probe probe;
        // Made before the run so that it is in place when the start lines are logged.
        LogCapture logs(spdlog::level::info);
        context::ContextCollectorParams params{base_context(), c.asked};
        // The limit of 400 ms leaves ample room for the slowest answering resolver, 150 ms, and
        // cuts just the one that waits an hour.
        auto out = run(collect_contexts(params, registry_of(c.registered, probe), 400ms));
        EXPECT_EQ(ids_of(out), c.expected_ids);
        for (const auto& r : out) {
            // ASSERT, since the next line dereferences the value; a failure here ends the whole
            // test, not just this row.
            ASSERT_TRUE(r.elapsed);
            EXPECT_LE(r.elapsed->duration(), 400ms);
        }
        EXPECT_EQ(probe.started.load(), c.expected_started);
        EXPECT_TRUE(logs.contains("info " + c.ids_line)) << logs.joined();
        for (const auto& line : c.error_lines) EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.joined();
        // Start and finish lines are checked for keys that gave a result; a stuck resolver has no
        // finish to look for.
        for (const auto& key : c.expected_ids) {
            EXPECT_TRUE(logs.contains("context resolver \"" + key + "\" start"));
            EXPECT_TRUE(logs.contains("context resolver \"" + key + "\" finished"));
        }
    }
}

TEST(Collection, StuckResolverIsCancelledAtTheLimit) {
    Probe probe;
    context::ContextCollectorParams params{base_context(), {"stuck"}};
    auto out = run(collect_contexts(params, registry_of({{"stuck", 0, true}}, probe), 100ms));
    EXPECT_TRUE(out.empty());
    // Read as soon as run returns, so the stuck frame must already be gone by then. A frame that
    // lived on would also refer to a probe that has left the stack.
    EXPECT_EQ(probe.cancelled.load(), 1);
}

// More than 30 keys run side by side: the whole collection takes about one resolver's time.
TEST(Collection, ManyKeysRunTogetherInKeyOrder) {
    Probe probe;
    std::vector<Spec> specs;
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        // k0 waits 300 ms and k39 waits 105 ms, so the keys finish roughly in reverse and the
        // order check below means something.
        specs.push_back({"k" + std::to_string(i), 300 - i * 5});
        keys.push_back("k" + std::to_string(i));
    }
    context::ContextCollectorParams params{base_context(), keys};
    auto started = std::chrono::steady_clock::now();
    // The limit applies to each resolver and is far above 300 ms, so no key is cut. Even a
    // one-by-one run would return every key, which is why the elapsed time is checked separately.
    auto out = run(collect_contexts(params, registry_of(specs, probe), 10s));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ids_of(out), keys);
    EXPECT_LT(took, 5s);  // 40 resolvers of 100..300 ms awaited in turn would take over 8 s
}

// Races the collection against a 100 ms sleep and returns true when the sleep wins. The arguments
// are taken by value, so they live in this frame for as long as the collection runs.
asio::awaitable<bool> collect_or_stop(context::ContextCollectorParams params,
                                      std::shared_ptr<const ResolverRegistry> registry) {
    // Neither awaitable runs yet; both start together at the co_await below. The 10 s limit lies
    // far beyond the sleep, so the time limit cannot be what ends the resolvers.
    auto collect = collect_contexts(std::move(params), std::move(registry), 10s);
    auto stop = sleep_for(100ms);
    // The operator takes its awaitables as rvalues, hence the moves. When one side succeeds it
    // cancels the other and waits for it to end, so teardown is over when this resumes.
    auto outcome = co_await (std::move(collect) || std::move(stop));
    // Index 0 is the collection's result and index 1 the sleep.
    co_return outcome.index() == 1;
}

TEST(Collection, DroppingTheCollectionCancelsPendingResolvers) {
    Probe probe;
    LogCapture logs(spdlog::level::info);
    context::ContextCollectorParams params{base_context(), {"a", "b", "c"}};
    auto registry = registry_of({{"a", 0, true}, {"b", 0, true}, {"c", 0}}, probe);
    EXPECT_TRUE(run(collect_or_stop(params, registry)));
    EXPECT_EQ(probe.started.load(), 3);
    // "c" has finished well before the 100 ms stop, so three start but just the two stuck ones are
    // cancelled.
    EXPECT_EQ(probe.cancelled.load(), 2);
    // Being dropped from outside must not be reported as a timeout, nor as a finish.
    EXPECT_FALSE(logs.contains("\"a\" timeout")) << logs.joined();
    EXPECT_FALSE(logs.contains("\"a\" finished")) << logs.joined();
}

// Resolvers that answer at once, after a while, never, or with nothing, mixed in one collection
// on the multi-threaded runtime, round after round: each round gives exactly the keys that
// answered in time, in key order, and cancels exactly the stuck ones.
TEST(Collection, MixedOutcomesOnTheRuntimeRoundAfterRound) {
    for (int round = 0; round < 30; ++round) {
        Probe probe;
        std::vector<Spec> specs;
        std::vector<std::string> keys, expected;
        for (int i = 0; i < 24; ++i) {
            std::string key = "k" + std::to_string(i);
            // -1 makes instant the starting point. The absent kind keeps it and so gives nothing
            // without suspending; the stuck kind ignores it.
            Spec spec{key, -1};
            // With 24 keys and four kinds, each round has six of each. Adding the round shifts the
            // pattern, so a given key takes on a different kind from one round to the next.
            switch ((i + round) % 4) {
                case 0: break;
                // Gives 0 to 19 ms, well under the 150 ms limit. In round 0, key 5 waits (35 + 0)
                // % 20 = 15 ms.
                case 1: spec.delay_ms = (i * 7 + round) % 20; break;
                case 2: spec.stuck = true; break;
                case 3: spec.absent = true; break;
            }
            specs.push_back(spec);
            keys.push_back(key);
            if (!spec.stuck && !spec.absent) expected.push_back(key);
        }
        context::ContextCollectorParams params{base_context(), keys};
        auto out = run(collect_contexts(params, registry_of(specs, probe), 150ms));
        EXPECT_EQ(ids_of(out), expected) << "round " << round;
        EXPECT_EQ(probe.started.load(), 24);
        // The six stuck keys; the six absent ones ended normally and must not show up here.
        EXPECT_EQ(probe.cancelled.load(), 6) << "round " << round;
        for (const auto& r : out) EXPECT_TRUE(r.elapsed.has_value()) << r.id;
    }
}

// A resolver that answers without suspending is as good as one that waits, alone or in company,
// and a single-key resolution through `resolve_with_timeout` keeps its error texts.
TEST(Collection, InstantResolversAndSingleResolution) {
    Probe probe;
    auto registry = registry_of({{"now", -1}, {"later", 5}, {"never", 0, true}}, probe);
    context::ContextCollectorParams params{base_context(), {"now", "later", "now"}};
    EXPECT_EQ(ids_of(run(collect_contexts(params, registry, 10s))), (std::vector<std::string>{"now", "later"}));
    auto found = run(resolve_with_timeout("now", base_context(), registry, 10s));
    // Two layers: the outer one says that no error occurred, the inner one that the resolver gave
    // a result. An absent result would pass the first and fail the second.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, "now");
    auto missing = run(resolve_with_timeout("nope", base_context(), registry, 10s));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "\"nope\" not found");
    auto late = run(resolve_with_timeout("never", base_context(), registry, 50ms));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "AI Native context resolver error, resolver \"never\" timeout");
}

// Fails without waiting and does not touch the probe, so it adds nothing to the started or
// cancelled counts.
class ThrowingResolver final : public ContextResolver {
public:
    std::string_view key() const override { return "boom"; }
    Resolve resolve(OptionalContext) const override {
        throw std::runtime_error("boom failed");
        // Not reached, yet needed: the co_return makes this function a coroutine, so the exception
        // surfaces when the resolver is awaited instead of at the call.
        co_return std::nullopt;
    }
};

// Resolvers that answer at once run one after another without a spawn of their own; a failure
// among them, or one that waits or never answers, must not change what the others give, the start
// lines' key order, or which one the time limit cuts.
TEST(Collection, InstantResolversAmongWaitingOnes) {
    Probe probe;
    // The const is cast away to add the throwing resolver, which a Spec cannot describe. That is
    // allowed because registry_of creates the object non-const, and it happens before anything
    // reads the registry concurrently.
    auto registry = std::const_pointer_cast<ResolverRegistry>(
        registry_of({{"now1", -1}, {"slow", 20}, {"now2", -1}, {"stuck", 0, true}, {"now3", -1}}, probe));
    registry->insert(std::make_shared<ThrowingResolver>());
    // The failing key sits between an instant and a waiting one, and an instant one comes after
    // the stuck one, so an outcome that leaked into its neighbours would change the ids.
    const std::vector<std::string> keys{"now1", "boom", "slow", "now2", "stuck", "now3"};
    LogCapture logs(spdlog::level::info);
    context::ContextCollectorParams params{base_context(), keys};
    auto out = run(collect_contexts(params, registry, 200ms));
    EXPECT_EQ(ids_of(out), (std::vector<std::string>{"now1", "slow", "now2", "now3"}));
    EXPECT_EQ(probe.cancelled.load(), 1);
    const std::string text = logs.joined();
    EXPECT_NE(text.find("context resolver error boom failed"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(resolver "stuck" timeout)"), std::string::npos) << text;
    std::size_t at = 0;
    for (const auto& key : keys) {
        // Each search begins where the previous key's line was found, so a start line logged out
        // of key order is not found and the test fails.
        auto found = text.find("context resolver \"" + key + "\" start", at);
        ASSERT_NE(found, std::string::npos) << key << "\n" << text;
        at = found;
    }
}

TEST(Registry, FourteenKeysInTableOrderBuiltOnce) {
    auto registry = get_resolver_registry();
    // The same pointer twice shows that the registry is shared and not rebuilt for each call.
    EXPECT_EQ(registry.get(), get_resolver_registry().get());
    const std::vector<std::string> expected = {
        "code_current_editor", "code_user_message", "code_selection", "terminal_context", "custom_rules",
        "external_document", "lint_error_context", "web_search", "user_interaction_context",
        "code_browser_selection", "log_message", "problem_context", "file_diff", "slash_command"};
    EXPECT_EQ(registry->keys(), expected);
    for (const auto& key : expected) EXPECT_EQ(registry->find(key)->key(), key);
    // Lookup is exact: neither letter case nor surrounding spaces are normalised.
    EXPECT_EQ(registry->find("Log_Message"), nullptr);
    EXPECT_EQ(registry->find(" log_message"), nullptr);
}

TEST(Records, ReferenceWithoutTypeWritesNull) {
    context::ContextResolverReference r;
    r.uri = "/a";
    auto text = json::to_text(json::encode(r));
    EXPECT_NE(text.find("\"reference_type\":null"), std::string::npos) << text;
    context::ContextResolverServerContext server;
    server.identifier = "the selection";
    // Compares the whole text, so it also shows that unset fields of this record are left out,
    // unlike the unset reference type above, which is written as null.
    EXPECT_EQ(json::to_text(json::encode(server)), R"({"identifier":"the selection"})");
}

}  // namespace
}  // namespace resolver_test

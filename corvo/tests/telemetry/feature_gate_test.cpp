/*
 * Tests the feature gate client, its slot cache, the hash that picks the slots, the query builder
 * and the decoding of the service's reply. The fixture joins a client to a scripted requester and
 * to a cache that reads a hand-moved clock, so expiry needs no real waiting. A question is
 * answered at once from the cache, the persisted file or the default, while the request it starts
 * runs in the background. The tests therefore call wait_background_idle before they check the call
 * count or a stored reply, and change the script only when no request is running.
 */
#include "support.hpp"

#include "infrastructure/feature_gate/feature_gate.hpp"
#include "infrastructure/telemetry/background.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace corvo::feature_gate {
namespace {

using telemetry_test::ScopedEnv;
using telemetry_test::TempDir;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

struct FakeClock {
    // Held by shared pointer so that the closures handed out by fn() and this object read the same
    // counter.
    std::shared_ptr<std::atomic<SysClock::rep>> now = std::make_shared<std::atomic<SysClock::rep>>(1'700'000'000'000'000'000);
    FeatureGateCache::Clock fn() const {
        // The closure captures the pointer by value: the cache sees later advances, and the
        // counter stays alive even if the FakeClock goes first.
        return [n = now] { return SysClock::time_point(SysClock::duration(n->load())); };
    }
    // The parameter converts 1801s to the clock's own ticks before count() is taken, so callers
    // may pass any chrono unit that converts without loss.
    void advance(SysClock::duration d) { *now += d.count(); }
};

// Answers with the scripted outcome after an optional delay, counting the questions.
struct FakeRequester final : FeatureGateRequester {
    RequestOutcome outcome = GetFeatureGateResponse{0, true};
    std::chrono::milliseconds delay{0};
    bool reachable = true;
    std::atomic<int> calls{0};
    std::mutex m;
    std::vector<std::string> urls;
    boost::asio::awaitable<RequestOutcome> request(std::string url, FeatureGateUser) override {
        // Counted before the delay, so a request that is later cut off by a timeout has still been
        // asked.
        ++calls;
        {
            // Requests may run side by side on the runtime's threads. The block ends the lock
            // before the co_await below, as a mutex must not stay held while the coroutine is
            // suspended and perhaps resumed on another thread.
            std::lock_guard lock(m);
            urls.push_back(url);
        }
        if (delay.count() > 0) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_return outcome;
    }
    bool reaches(std::string_view) const override { return reachable; }
};

struct GateTest : testing::Test {
    FakeClock clock;
    // Declared after the clock because its initializer calls clock.fn(); members are built in the
    // order they are written.
    std::shared_ptr<FeatureGateCache> cache = std::make_shared<FeatureGateCache>(clock.fn());
    std::shared_ptr<FakeRequester> requester = std::make_shared<FakeRequester>();
    TempDir dir;

    // Clients made here share one cache, requester and user, so what one of them stores another
    // finds under the same question.
    FeatureGateClient client(bool default_value = false) const {
        return FeatureGateQuery().base_url("http://gates").user("u1").requester(requester).cache(cache)
            .default_value(default_value).build();
    }
    // Runs before the members are destroyed: a request still under way could otherwise write its
    // gate file after the TempDir has removed the folder.
    void TearDown() override { ASSERT_TRUE(telemetry::wait_background_idle(10s)); }
};

// Sets the name alone, so two such users hash differently only through their names.
FeatureGateUser named(std::string name) {
    FeatureGateUser u;
    u.name = std::move(name);
    return u;
}

std::string gate_file_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(GateTest, AMissAnswersTheDefaultThenTheReplyIsCachedAndPersisted) {
    // Long enough that both calls below find the cache still empty; an instant reply could turn
    // the second one into a hit.
    requester->delay = 200ms;
    auto file = dir.path / "gates" / "my_gate";
    auto c = client();
    EXPECT_FALSE(c.get("my_gate", file));
    EXPECT_FALSE(c.get("my_gate", file));  // still in flight: a second request starts
    ASSERT_TRUE(telemetry::wait_background_idle(10s));
    EXPECT_EQ(requester->calls, 2);
    EXPECT_EQ(requester->urls[0], "http://gates/api/v1/feature_gates/value");
    // The folder "gates" did not exist before: storing the reply creates it, and a true value is
    // written as the single digit 1.
    EXPECT_EQ(gate_file_text(file), "1");
    EXPECT_TRUE(c.get("my_gate", file));  // a fresh hit: no further request
    ASSERT_TRUE(telemetry::wait_background_idle(10s));
    EXPECT_EQ(requester->calls, 2);
}

TEST_F(GateTest, APersistedValueAnswersAMissWithoutWaiting) {
    requester->outcome = std::string("service unreachable");
    auto file = dir.path / "g";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the client reads it. The blank and the newline around the digit are tolerated.
    std::ofstream(file) << " 1\n";
    EXPECT_TRUE(client().get("g", file));
    ASSERT_TRUE(telemetry::wait_background_idle(10s));
    EXPECT_EQ(gate_file_text(file), " 1\n");  // an error changes nothing
    // The request failed, so this true can only have come from the file: a persisted value that
    // answers a miss is copied into the cache.
    EXPECT_EQ(cache->get(client().question("g")).value, true);
    for (const char* text : {"2", "", "yes"}) {
        std::ofstream(file) << text;
        EXPECT_FALSE(read_persisted_gate(file)) << text;
    }
    EXPECT_FALSE(read_persisted_gate(dir.path / "absent"));
}

TEST_F(GateTest, AnExpiredAnswerIsServedRefreshedOnceAndReplaced) {
    auto c = client();
    cache->set(c.question("g"), true);
    requester->outcome = GetFeatureGateResponse{0, false};
    // Answers live for 1800 seconds, so this is one second past expiry.
    clock.advance(1801s);
    // The old true still answers although it has expired. The refresh may land before the next
    // call, so that call's value is not checked.
    EXPECT_TRUE(c.get("g"));
    (void)c.get("g");  // the expiry was pushed ahead: no second refresh
    ASSERT_TRUE(telemetry::wait_background_idle(10s));
    EXPECT_EQ(requester->calls, 1);
    EXPECT_FALSE(c.get("g"));
}

TEST_F(GateTest, NothingErrorsAndTimeOutsLeaveTheCacheAlone) {
    // The default is true, so the answers below can be the default while the cache stays empty.
    auto c = client(true);
    for (RequestOutcome outcome : {RequestOutcome(NoValue{}), RequestOutcome(std::string("status: 500"))}) {
        requester->outcome = outcome;
        EXPECT_TRUE(c.get("g"));
        ASSERT_TRUE(telemetry::wait_background_idle(10s));
        // The value is an optional, and this asks that it be empty. Comparing it with false, as
        // other tests do, asks for a stored false instead.
        EXPECT_FALSE(cache->get(c.question("g")).value);
    }
    requester->outcome = GetFeatureGateResponse{0, false};
    requester->delay = 2s;
    // The reply needs 2s and the limit is 50ms, so the false it would bring never reaches the
    // cache. This client has no user set, so the lookup below must take its question from the same
    // client.
    auto slow = FeatureGateQuery().base_url("x").requester(requester).cache(cache).request_timeout(50ms).build();
    (void)slow.get("slow");
    ASSERT_TRUE(telemetry::wait_background_idle(10s));
    EXPECT_FALSE(cache->get(slow.question("slow")).value);
}

// With nowhere to keep a reply, the second question starts a request of its own even if the first
// has already been answered.
TEST_F(GateTest, WithoutACacheEveryQuestionMisses) {
    auto c = FeatureGateQuery().base_url("x").requester(requester).default_value(true).build();
    EXPECT_TRUE(c.get("g"));
    EXPECT_TRUE(c.get("g"));
    ASSERT_TRUE(telemetry::wait_background_idle(10s));
    EXPECT_EQ(requester->calls, 2);
}

// With no gate service to ask, the answers are those a failing request leaves: the persisted value
// or the default on a miss, the known value when it expired.
TEST_F(GateTest, AServiceThatCannotBeReachedIsNotAsked) {
    requester->reachable = false;
    auto file = dir.path / "g";
    auto c = client(true);
    EXPECT_TRUE(c.get("missing"));
    std::ofstream(file) << "0";
    // The client's default is true, so this false shows that the file was read; the next line
    // shows that it was cached as well.
    EXPECT_FALSE(c.get("g", file));
    EXPECT_EQ(cache->get(c.question("g")).value, false);
    cache->set(c.question("old"), true);
    clock.advance(1801s);
    EXPECT_TRUE(c.get("old"));
    // An expired hit pushes the expiry ahead even though no request is started for it.
    EXPECT_FALSE(cache->get(c.question("old")).expired);
    ASSERT_TRUE(telemetry::wait_background_idle(10s));
    EXPECT_EQ(requester->calls, 0);

    // A client built without a requester answers the same way and asks nobody.
    auto alone = FeatureGateQuery().base_url("http://gates").user("u1").cache(cache).build();
    EXPECT_FALSE(alone.requester);
    // This client's own default is false. The true comes from the shared cache, where the same
    // user and name give the same question.
    EXPECT_TRUE(alone.get("old"));
}

TEST(GateCache, SlotsTagsAndTheSweep) {
    FakeClock clock;
    FeatureGateCache cache(clock.fn());
    // Two names in one slot with different tags overwrite each other and never answer for each other.
    FeatureGateUser a = named("gate_0"), b;
    // The low ten bits of the hash choose one of 1024 slots.
    auto slot = [](const FeatureGateUser& u) { return feature_gate_hash(u) & 1023; };
    for (int i = 1;; ++i) {
        b = named("gate_" + std::to_string(i));
        // The top 16 bits serve as the tag. A pair that shares both slot and tag could not be told
        // apart by the cache, so the search passes over it and takes the first name with the same
        // slot and another tag.
        if (slot(b) == slot(a) && (feature_gate_hash(b) >> 48) != (feature_gate_hash(a) >> 48)) break;
    }
    cache.set(a, true);
    cache.set(b, false);
    EXPECT_FALSE(cache.get(a).value.has_value());
    EXPECT_EQ(cache.get(b).value, false);

    // Custom parameters hash alike whatever their insertion order.
    auto q1 = FeatureGateQuery().scope("s").app_version("1").region("r").build().question("g");
    auto q2 = FeatureGateQuery().region("r").app_version("1").scope("s").build().question("g");
    EXPECT_EQ(feature_gate_hash(q1), feature_gate_hash(q2));

    // Fill until fewer than 102 slots are free; expired slots are swept by the next store.
    FeatureGateCache full(clock.fn());
    std::set<std::uint64_t> used;
    // 923 used slots leave 1024 - 923 = 101 free, just under 102. Names that fall in a slot
    // already taken are skipped, since storing them would replace an entry and not raise the
    // count.
    for (int i = 0; used.size() < 923; ++i) {
        FeatureGateUser u = named("fill_" + std::to_string(i));
        if (used.insert(feature_gate_hash(u) & 1023).second) full.set(u, true);
    }
    EXPECT_EQ(full.used_slots(), 923u);
    // Exactly the lifetime: an entry counts as expired once its full 1800 seconds have passed, not
    // only after them.
    clock.advance(1800s);
    FeatureGateUser fresh = named("fresh");
    full.set(fresh, true);
    // The sweep removed all 923 expired entries, which leaves the one just stored.
    EXPECT_EQ(full.used_slots(), 1u);
    EXPECT_EQ(full.get(fresh).value, true);
}

TEST(GateHash, SipHash13UnderAZeroKey) {
    // Reference values: CPython's bytes hash with PYTHONHASHSEED=0 is SipHash-1-3 under a zero key.
    EXPECT_EQ(siphash13("abc"), 13851880170939887858ull);
    // Sixteen bytes fill two whole eight-byte words, so the final block carries only the length;
    // the three bytes above share that block with it.
    EXPECT_EQ(siphash13("hello world, sip"), 9205561944928621252ull);
}

TEST(GateQuery, ParametersRegionsAndDefaults) {
    ScopedEnv env("AI_NATIVE_ENV", std::nullopt);
    // A parameter given as nullopt is left out of the custom map, and the service region goes to
    // the region field instead of the map.
    auto q = FeatureGateQuery().channel(std::nullopt).login_scope("ls").is_internal(true).ai_native_env()
                 .version_code("7").service_region("us");
    EXPECT_EQ(q.custom(), (std::map<std::string, std::string>{
                              {"ai_native_env", ""}, {"is_internal", "1"}, {"login_scope", "ls"}, {"version_code", "7"}}));
    EXPECT_EQ(q.region_field(), "i18n");
    EXPECT_EQ(FeatureGateQuery().service_region("cn").region_field(), "cn");
    EXPECT_FALSE(FeatureGateQuery().service_region("xx").region_field());
    auto c = FeatureGateQuery().build();
    EXPECT_EQ(c.workspace_name, "VemoAgentServer");
    EXPECT_FALSE(c.default_value);
    EXPECT_FALSE(c.requester);
    // The text is compared whole, which pins the member order and shows that unset fields are
    // written out, not omitted.
    EXPECT_EQ(json::to_json_text(c.question("g")),
              R"({"name":"g","workspace_name":"VemoAgentServer","user":"","region":"","device_id":"","custom":{}})");
    // The match is exact and minds case: "Desktop" does not count, nor does an unset variable.
    for (auto [value, desktop] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"desktop", true}, {"desktop_ssh", true}, {"Desktop", false}, {std::nullopt, false}}) {
        ScopedEnv e("AI_NATIVE_ENV", value);
        EXPECT_EQ(is_desktop_ai_native_env(), desktop) << value.value_or("<unset>");
    }
}

// The reply as the row decodes it: an object in any key order or a two-element array; a missing,
// repeated or mistyped member, a negative code or trailing text fails.
TEST(GateResponse, ObjectArrayAndFaults) {
    // The members come in reverse order here, and the unknown one is skipped along with its nested
    // value.
    EXPECT_EQ(json::from_text<GetFeatureGateResponse>(R"({"data":true,"code":1,"extra":{"m":[1]}})").value().data, true);
    // In array form the position decides: first the code, then the data.
    EXPECT_EQ(json::from_text<GetFeatureGateResponse>(R"([5,false])").value().code, 5u);
    // The largest value 32 unsigned bits can hold, 2^32 - 1, still fits.
    EXPECT_EQ(json::from_text<GetFeatureGateResponse>(R"({"code":4294967295,"data":false})").value().code, 4294967295u);
    const std::pair<const char*, const char*> bad[] = {
        {R"({"code":0})", "missing field `data`"},
        {R"({"data":true})", "missing field `code`"},
        {R"({"code":0,"data":1})", "expected a boolean"},
        {R"({"code":-1,"data":true})", "u32"},
        {R"({"code":0,"data":true,"data":false})", "duplicate field `data`"},
        {R"([0])", "struct GetFeatureGateResponse with 2 elements"},
        {R"("x")", "struct GetFeatureGateResponse"},
        {R"({"code":0,"data":true} {})", ""},
        {"not json", ""},
    };
    for (const auto& [text, error] : bad) {
        auto got = json::from_text<GetFeatureGateResponse>(text);
        // Ends the test before error() is asked of a result that holds a value.
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_NE(got.error().message.find(error), std::string::npos) << text << ": " << got.error().message;
    }
}

}  // namespace
}  // namespace corvo::feature_gate

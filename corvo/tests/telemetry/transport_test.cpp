/*
 * Drives the telemetry senders against a mock backend: the batching transport, the collector that
 * flushes by count or quiet time, the sender of single records, and the payloads, system facts and
 * panic reports around them. The transport queues events for its own thread, which posts a batch
 * when enough have gathered, at a tick, on a flush or at destruction; the tests then read what the
 * backend recorded. The collector is given a recording sender in place of HTTP. Privacy mode and
 * boot configuration belong to the whole process, so tests set them for their own scope.
 */
#include "http/mock_backend.hpp"
#include "support.hpp"

#include "ai_config/source.hpp"
#include "infrastructure/telemetry/background.hpp"
#include "infrastructure/telemetry/drelm_collector.hpp"
#include "infrastructure/telemetry/drelm_report.hpp"
#include "infrastructure/telemetry/drelm_sender.hpp"
#include "infrastructure/telemetry/drelm_transport.hpp"
#include "infrastructure/telemetry/panic_hook.hpp"
#include "infrastructure/telemetry/system_info.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

namespace corvo::telemetry {
namespace {

using http_test::MockBackend;
using telemetry_test::ScopedEnv;
using telemetry_test::ScopedPrivacy;
using telemetry_test::TempDir;
using namespace std::chrono_literals;
namespace bj = boost::json;

// Builds an event as a caller would hand it over, with its destination attached. The name goes
// into the payload as a copy first, because the return statement moves it into the event.
DrelmTracingEvent tracing_event(std::string name, const std::string& domain, std::string bid = "b1") {
    bj::object record;
    record["ev_type"] = "custom";
    record["payload"] = bj::object{{"name", name}};
    return {std::move(name), std::move(record), DrelmSenderSettings{domain, std::move(bid)}};
}

// The check on the type does not stop the test, but at() throws when a member is missing, and that
// fails the test as well.
bj::array batch_list(const http_test::RecordedRequest& r) {
    auto body = bj::parse(r.body).as_object();
    EXPECT_EQ(body.at("ev_type"), "batch");
    return body.at("list").as_array();
}

// The long default interval keeps the tick out of the way, so in most tests a batch leaves by
// count, by flush or by destruction. Tests of the tick pass a short one.
DrelmClientOptions options(std::chrono::nanoseconds flush_interval = 60s) {
    DrelmClientOptions o;
    o.flush_interval = flush_interval;
    o.post_timeout = 5s;
    return o;
}

TEST(DrelmTransport, FiveEventsLeaveAsOneBatchToTheFirstEventsCollector) {
    ScopedPrivacy privacy(PrivacyMode::off);
    MockBackend collector;
    auto transport = DrelmTransport::create(options()).value();
    // The batch size is left at its default, so the fifth event sends the batch long before the
    // 60s tick.
    for (int i = 0; i < 5; ++i) transport->send_event(tracing_event("e" + std::to_string(i), collector.url()));
    // The post happens on the transport's thread, so the test has to wait for it here.
    ASSERT_EQ(collector.wait_for_requests(1), 1u);
    auto r = collector.requests()[0];
    EXPECT_EQ(r.method, "POST");
    // The biz_id in the query is the bid of the event's sender settings.
    EXPECT_EQ(r.target, "/monitor_browser/collect/batch/?biz_id=b1");
    // The header carries the whole domain as configured, scheme included.
    EXPECT_EQ(r.header("authority"), collector.url());
    EXPECT_EQ(r.header("sec-fetch-dest"), "\"macOS\"");
    auto list = batch_list(r);
    ASSERT_EQ(list.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(list[i].at("payload").at("name").as_string(), "e" + std::to_string(i));
}

TEST(DrelmTransport, FlushSendsWhatWaitsAnswersAndStopsTheTransport) {
    ScopedPrivacy privacy(PrivacyMode::off);
    MockBackend collector;
    collector.answer(500);  // an error status counts as delivered
    auto transport = DrelmTransport::create(options()).value();
    transport->send_event(tracing_event("a", collector.url()));
    transport->send_event(tracing_event("b", collector.url()));
    // The flush answers once the batch has been posted, so the requests can be read without a
    // further wait.
    EXPECT_TRUE(transport->flush(10s));
    ASSERT_EQ(collector.requests().size(), 1u);
    EXPECT_EQ(batch_list(collector.requests()[0]).size(), 2u);

    // Failures of a stopped transport are printed to standard output, not thrown, so capturing
    // starts before the late calls.
    testing::internal::CaptureStdout();
    transport->send_event(tracing_event("late", collector.url()));
    EXPECT_FALSE(transport->flush(1s));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[drelm-transport] Failed to send event: queue closed"), std::string::npos);
    EXPECT_NE(out.find("[drelm-transport] Failed to send flush task: queue closed"), std::string::npos);
}

TEST(DrelmTransport, FlushWithNothingWaitingSendsNothing) {
    MockBackend collector;
    auto transport = DrelmTransport::create(options()).value();
    EXPECT_TRUE(transport->flush(10s));
    // Joins the thread first, so a batch sent by mistake would already be recorded when the next
    // line looks.
    transport.reset();
    EXPECT_TRUE(collector.requests().empty());
}

TEST(DrelmTransport, DestructionSendsTheWaitingEventsAndJoins) {
    ScopedPrivacy privacy(PrivacyMode::off);
    MockBackend collector;
    auto transport = DrelmTransport::create(options()).value();
    for (const char* n : {"a", "b", "c"}) transport->send_event(tracing_event(n, collector.url()));
    transport.reset();  // joins: the request has been answered by now
    ASSERT_EQ(collector.requests().size(), 1u);
    EXPECT_EQ(batch_list(collector.requests()[0]).size(), 3u);
}

TEST(DrelmTransport, ASingleEventLeavesWithTheNextTick) {
    ScopedPrivacy privacy(PrivacyMode::off);
    MockBackend collector;
    // One event is below the batch size and nobody flushes, so only the 200ms tick can send it.
    auto transport = DrelmTransport::create(options(200ms)).value();
    transport->send_event(tracing_event("alone", collector.url()));
    ASSERT_EQ(collector.wait_for_requests(1), 1u);
    EXPECT_EQ(batch_list(collector.requests()[0]).size(), 1u);
}

TEST(DrelmTransport, AFullQueueDropsTheEventWhileTheCollectorHangs) {
    ScopedPrivacy privacy(PrivacyMode::off);
    MockBackend collector;
    collector.hold(true);
    auto o = options();
    o.queue_capacity = 3;
    // With batches of one, the thread takes the first event out of the queue at once and stays in
    // its post. The queue is then empty, with room for exactly three.
    o.batch_size = 1;
    auto transport = DrelmTransport::create(o).value();
    transport->send_event(tracing_event("in-flight", collector.url()));
    ASSERT_EQ(collector.wait_for_requests(1), 1u);  // the thread now waits inside the post
    testing::internal::CaptureStdout();
    // Three of these fill the queue and the fourth is dropped. The call returns at once rather
    // than wait for room.
    for (int i = 0; i < 4; ++i) transport->send_event(tracing_event("q", collector.url()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[drelm-transport] Failed to send event: queue full"), std::string::npos);
    // Released before the reset, because the join would otherwise sit in the held post until its
    // 5s timeout.
    collector.hold(false);
    transport.reset();
    EXPECT_EQ(collector.requests().size(), 4u);  // the held one and the three queued
}

TEST(DrelmTransport, ABatchWithoutSenderSettingsIsLoggedAndTheLoopCarriesOn) {
    ScopedPrivacy privacy(PrivacyMode::off);
    MockBackend collector;
    auto transport = DrelmTransport::create(options()).value();
    // It has no sender settings, and as the first of its batch it is the one that settles where
    // the batch goes.
    DrelmTracingEvent bare{"x", bj::object{{"ev_type", "custom"}}, std::nullopt};
    transport->send_event(bare);
    // These four complete the batch of five and are lost with it, although they carry settings
    // themselves.
    for (int i = 0; i < 4; ++i) transport->send_event(tracing_event("y", collector.url()));
    for (int i = 0; i < 5; ++i) transport->send_event(tracing_event("z", collector.url()));
    // The one request is the second batch, the five z events, which shows that the thread survived
    // the failed one.
    ASSERT_EQ(collector.wait_for_requests(1), 1u);
    EXPECT_EQ(batch_list(collector.requests()[0]).size(), 5u);
}

TEST(DrelmTransport, PrivacyModeOnOrUnknownLetsOnlyAllowedEventsThrough) {
    MockBackend collector;
    // An unknown mode is treated as strictly as privacy mode switched on.
    for (auto mode : {PrivacyMode::on, PrivacyMode::unknown}) {
        ScopedPrivacy privacy(mode);
        auto transport = DrelmTransport::create(options()).value();
        transport->send_event(tracing_event("kesto_corvo_toolcall", collector.url()));
        transport->send_event(tracing_event("some_private_event", collector.url()));
        transport->send_event(tracing_event("Kesto_corvo_toolcall", collector.url()));
        // Sends the batch while this round's privacy mode is still in force.
        EXPECT_TRUE(transport->flush(10s));
    }
    auto requests = collector.requests();
    // One request per mode, each with the single allowed event. The name that differs only in its
    // capital letter is withheld.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        auto list = batch_list(r);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].at("payload").at("name"), "kesto_corvo_toolcall");
    }
}

// A queue without room could never take an event, so creation reports an error instead of
// returning a transport.
TEST(DrelmTransport, ZeroCapacityIsRefused) {
    DrelmClientOptions o;
    o.queue_capacity = 0;
    EXPECT_FALSE(DrelmTransport::create(o).has_value());
}

TEST(DrelmHeaders, ElevenHeadersInOrderAndAnInvalidDomainFails) {
    auto h = build_drelm_headers("https://collector.example").value();
    std::vector<std::string> names;
    for (const auto& [n, v] : h) names.push_back(n);
    // The order is part of the check, not just the set of names.
    EXPECT_EQ(names, (std::vector<std::string>{"authority", "accept", "accept-language", "content-type", "origin",
                                               "sec-ch-ua", "sec-ch-ua-mobile", "sec-fetch-dest", "sec-fetch-mode",
                                               "sec-fetch-site", "user-agent"}));
    EXPECT_EQ(h.get("authority"), "https://collector.example");
    EXPECT_EQ(h.get("sec-ch-ua")->size(), 39u);
    EXPECT_EQ(h.get("sec-fetch-mode"), "\"cors\"");
    EXPECT_EQ(h.get("sec-fetch-site"), "\"cross-site\"");
    EXPECT_TRUE(build_drelm_headers("").has_value());
    // A line break inside a header value would end the header early, so such a domain is refused.
    EXPECT_FALSE(build_drelm_headers("https://a\nb").has_value());
}

// The rule gets the current time as an argument, so its limits can be tested to the millisecond
// without sleeping.
TEST(DrelmCollector, FlushRuleByCountAndByQuietTime) {
    CollectorConfig config;
    EXPECT_EQ(collector_config_debug(config), "CollectorConfig { max_events: 20, max_wait_duration: 5s }");
    auto t0 = std::chrono::steady_clock::now();
    CollectorState state;
    EXPECT_FALSE(should_flush(state, config, t0));
    // One short of the 20 that would flush by count, so the next two checks depend on the quiet
    // time alone.
    state.events.resize(19);
    state.last_event_time = t0;
    EXPECT_FALSE(should_flush(state, config, t0 + 4999ms));
    // The limit is inclusive: a quiet time of exactly 5s is enough, 4999ms is not.
    EXPECT_TRUE(should_flush(state, config, t0 + 5s));
    state.events.resize(20);
    // At 20 events the count decides, even though no time has passed.
    EXPECT_TRUE(should_flush(state, config, t0));
    EXPECT_EQ(drelm_region_code("tamsin"), "sg");
    EXPECT_EQ(drelm_region_code("dev"), "cn");
    // A region without an entry of its own falls back to cn.
    EXPECT_EQ(drelm_region_code("other"), "cn");
}

struct RecordingSender final : DrelmBatchSender {
    std::mutex m;
    std::vector<std::size_t> batches;
    boost::asio::awaitable<void> send(std::vector<bj::object> events) override {
        // The coroutine runs on the runtime's threads while the test reads the sizes. Holding the
        // lock to the end is fine here because the body never suspends.
        std::lock_guard lock(m);
        batches.push_back(events.size());
        co_return;
    }
};

TEST(DrelmCollector, SendsTwentyAtOnceAndTheRestAfterTheQuietTime) {
    ScopedPrivacy privacy(PrivacyMode::off);
    auto sender = std::make_shared<RecordingSender>();
    auto collector = DrelmCollector::start(CollectorConfig{20, 200ms}, sender, base::task_runtime().executor());
    // Polls until n batches are there or 10s have passed, and returns the sizes seen. A collector
    // that never sends thus shows up as a failed comparison, not as a hang.
    auto batches_after = [&](std::size_t n) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                std::lock_guard lock(sender->m);
                if (sender->batches.size() >= n || std::chrono::steady_clock::now() > deadline) return sender->batches;
            }
            std::this_thread::sleep_for(10ms);
        }
    };
    for (int i = 0; i < 20; ++i) collector->append(bj::object{{"name", "e"}});
    EXPECT_EQ(batches_after(1), (std::vector<std::size_t>{20}));
    // Taken before the appends. The quiet time counts from the last of them, so the batch cannot
    // arrive less than 200ms after this moment.
    auto quiet_from = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) collector->append(bj::object{{"name", "e"}});
    // Three are far below 20, so this batch can only have left by the quiet time.
    EXPECT_EQ(batches_after(2), (std::vector<std::size_t>{20, 3}));
    EXPECT_GE(std::chrono::steady_clock::now() - quiet_from, 200ms);
    collector->stop();
}

// Holds its first batch until released, so that records pile up behind it.
struct GatedSender final : DrelmBatchSender {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::size_t> batches;
    // The first batch waits here; a release that comes before the wait starts is kept in the slot.
    std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> gate;
    boost::asio::awaitable<void> send(std::vector<bj::object> events) override {
        bool first;
        {
            // The lock covers the bookkeeping only. Held over the wait on the gate, it would block
            // wait_total and might be released on another thread.
            std::lock_guard lock(m);
            first = batches.empty();
            batches.push_back(events.size());
        }
        cv.notify_all();
        // Only the first batch waits. With as_tuple an error of the channel comes back as a value
        // and does not throw out of the coroutine.
        if (first) co_await gate->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Waits for a number of records, not of batches, so a wrong split appears in the returned
    // sizes. After 10s it returns whatever has arrived.
    std::vector<std::size_t> wait_total(std::size_t total) {
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [&] {
            std::size_t sum = 0;
            for (auto b : batches) sum += b;
            return sum >= total;
        });
        return batches;
    }
    // Never blocks. With room for one message, the release is kept if the first batch has not
    // reached its wait yet.
    void release() { gate->try_send(boost::system::error_code{}); }
};

TEST(DrelmCollector, ABurstLeavesInBatchesOfAtMostTwenty) {
    ScopedPrivacy privacy(PrivacyMode::off);
    auto sender = std::make_shared<GatedSender>();
    sender->gate = std::make_shared<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
        base::task_runtime().executor(), 1);
    auto collector = DrelmCollector::start(CollectorConfig{20, 200ms}, sender, base::task_runtime().executor());
    for (int i = 0; i < 20; ++i) collector->append(bj::object{{"name", "e"}});
    // The batch is recorded before it waits at the gate, so from here on the first send is known
    // to be under way.
    ASSERT_EQ(sender->wait_total(20), (std::vector<std::size_t>{20}));
    // 45 more arrive while the first batch is still on its way
    for (int i = 0; i < 45; ++i) collector->append(bj::object{{"name", "e"}, {"i", i}});
    // All 45 stay in the buffer: the collector does not start another send before the current one
    // has ended.
    EXPECT_EQ(collector->buffered(), 45u);
    sender->release();
    // 20 + 45 = 65 records in total. The 45 leave as 20, 20 and 5, not as one large batch.
    EXPECT_EQ(sender->wait_total(65), (std::vector<std::size_t>{20, 20, 20, 5}));
    collector->stop();
}

struct DrelmSenderTest : testing::Test {
    MockBackend collector;
    // Points the process-wide boot configuration at this test's backend, whose port is known only
    // once the member has been built.
    void SetUp() override {
        ai_config::BootConfig config;
        config.drelm.domain = collector.url();
        config.drelm.bid = "b1";
        ai_config::update_boot_config(config);
    }
    // Resets the configuration so that later tests do not send to a backend that no longer exists.
    void TearDown() override { ai_config::update_boot_config({}); }
};

TEST_F(DrelmSenderTest, OneRecordGoesAsAOneItemBatchWithTheCommonFields) {
    // Unset variables bring out the fallback texts checked below, whatever the machine running the
    // test has set.
    ScopedEnv a("KESTO_MACHINE_ID", std::nullopt), b("KESTO_BUILD_VERSION", std::nullopt),
        c("KESTO_BUILD_TIME", std::nullopt), d("KESTO_QUALITY", std::nullopt), e("KESTO_RUN_IN_REMOTE", "1"),
        f("KESTO_APP_VERSION", std::nullopt);
    DrelmSendInput input{"u1", "name1", "s1", "", bj::object{}, bj::object{{"name", "x"}}};
    // The extras cover one case each. A null is left out, text stays as it is, and numbers and
    // objects become JSON text. A key that is already there, arch, is overwritten in its place,
    // and the value of access_token is masked.
    input.extras["nothing"] = nullptr;
    input.extras["text"] = "t";
    input.extras["count"] = 3;
    input.extras["nested"] = bj::object{{"a", true}};
    input.extras["arch"] = "arm64";
    input.extras["access_token"] = "do-not-send";
    auto done = boost::asio::co_spawn(base::task_runtime().executor(), send_drelm_event(DrelmModule::event, input),
                                      boost::asio::use_future);
    // Blocks until the coroutine on the runtime has ended and rethrows anything it threw, so the
    // request is recorded by the next line.
    EXPECT_TRUE(done.get().has_value());
    ASSERT_EQ(collector.requests().size(), 1u);
    auto r = collector.requests()[0];
    EXPECT_EQ(r.target, "/monitor_browser/collect/batch/?biz_id=b1");
    auto list = batch_list(r);
    ASSERT_EQ(list.size(), 1u);
    const auto& item = list[0].as_object();
    EXPECT_EQ(item.at("ev_type"), "custom");
    EXPECT_EQ(item.at("payload"), (bj::object{{"name", "x"}}));
    const auto& common = item.at("common").as_object();
    std::vector<std::string> keys;
    for (const auto& kv : common) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bid", "user_id", "device_id", "session_id", "env", "timestamp",
                                              "sdk_version", "sdk_name", "pid", "view_id", "context"}));
    EXPECT_EQ(common.at("device_id"), "unknown_machine_id");
    EXPECT_TRUE(common.at("timestamp").is_number());
    EXPECT_TRUE(common.at("view_id").as_string().starts_with("AI Assistant_"));
    const auto& ctx = common.at("context").as_object();
    // Reused for the second list; without the clear the keys of common would still stand in front.
    keys.clear();
    for (const auto& kv : ctx) keys.emplace_back(kv.key());
    // The built-in fields come first and the extras follow in the order given. "nothing" is
    // missing, and arch keeps its built-in position.
    EXPECT_EQ(keys, (std::vector<std::string>{"machine_id", "user_id", "user_name", "build_version", "build_time",
                                              "quality", "arch", "system", "app_version", "scope", "is_ssh", "text",
                                              "count", "nested", "access_token"}));
    EXPECT_EQ(ctx.at("arch"), "arm64");
    EXPECT_EQ(ctx.at("build_version"), "unknown_version");
    EXPECT_EQ(ctx.at("build_time"), "unknown_time");
    EXPECT_EQ(ctx.at("quality"), "unknown_quality");
    EXPECT_EQ(ctx.at("is_ssh"), "1");
    EXPECT_EQ(ctx.at("scope"), "");
    EXPECT_EQ(ctx.at("count"), "3");
    EXPECT_EQ(ctx.at("nested"), "{\"a\":true}");
    EXPECT_EQ(ctx.at("access_token"), "***");
    // Searches the raw body, so the secret would be found in any other field too.
    EXPECT_EQ(r.body.find("do-not-send"), std::string::npos);
}

TEST_F(DrelmSenderTest, ReportedEventAndLogArriveWithSystemInformation) {
    ScopedPrivacy privacy(PrivacyMode::off);
    report_event(bj::object{{"name", "x"}, {"count", 2}}, DrelmCallerContext{"u", "n", std::nullopt, std::nullopt, std::nullopt});
    report_log(bj::object{{"name", "y"}}, "error", "boom", DrelmCallerContext{"u", "n", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_EQ(collector.wait_for_requests(2), 2u);
    // The requests have arrived, but the background tasks may still be reading their replies. The
    // fixture must not go before they end.
    ASSERT_TRUE(wait_background_idle(10s));
    // The two reports run side by side and may arrive in either order, so they are looked up by
    // name.
    std::map<std::string, bj::object> by_name;
    std::set<std::string> sessions;
    for (const auto& r : collector.requests()) {
        auto item = batch_list(r)[0].as_object();
        sessions.insert(std::string(item.at("common").at("session_id").as_string()));
        auto payload = item.at("payload").as_object();
        by_name[std::string(payload.at("name").as_string())] = payload;
    }
    EXPECT_EQ(sessions.size(), 2u);  // a fresh session id per record
    // The number 2 moved out of the top level into the metrics.
    EXPECT_EQ(by_name["x"].at("metrics"), (bj::object{{"count", 2}}));
    EXPECT_TRUE(by_name["x"].contains("system_num_cpu"));
    const auto& log = by_name["y"];
    std::vector<std::string> keys;
    for (const auto& kv : log) keys.emplace_back(kv.key());
    // Guards the indexing from the end of the list below.
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(keys[1], "type");
    EXPECT_EQ(log.at("type"), "log");
    // Level and content are added last, after the system information.
    EXPECT_EQ(keys[keys.size() - 2], "level");
    EXPECT_EQ(keys.back(), "content");
    EXPECT_EQ(log.at("content"), "boom");
}

TEST_F(DrelmSenderTest, PrivacyModeWithholdsEventsOffTheAllowList) {
    ScopedPrivacy privacy(PrivacyMode::on);
    report_event(bj::object{{"name", "not_allowed"}}, DrelmCallerContext{"u", "n", std::nullopt, std::nullopt, std::nullopt});
    report_event(bj::object{{"name", "kesto_corvo_toolcall"}}, DrelmCallerContext{"u", "n", std::nullopt, std::nullopt, std::nullopt});
    // Waiting for idle, not for one request, makes sure that the withheld event is not merely
    // late.
    ASSERT_TRUE(wait_background_idle(10s));
    auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(batch_list(requests[0])[0].at("payload").at("name"), "kesto_corvo_toolcall");
}

TEST(DrelmPayload, NormalisationSplitsNumbersFromCategories) {
    auto record = normalize_event_payload(bj::parse(
        R"({"name":"x","count":2,"ok":true,"tags":["a",1,"b"],"note":null,"recallContent":"secret","obj":{"k":1}})"));
    ASSERT_TRUE(record);
    // Numbers become metrics and the rest becomes text under categories. In an array an item that
    // is not a string leaves an empty place, so ["a",1,"b"] gives "a,,b". A null becomes empty
    // text, an object its JSON text, and recallContent is dropped.
    EXPECT_EQ(bj::value(*record), bj::parse(R"({"name":"x","type":"event","metrics":{"count":2},
        "categories":{"ok":"true","tags":"a,,b","note":"","obj":"{\"k\":1}"}})"));
    // The payload must be an object whose name is a non-empty string.
    for (const char* bad : {R"({"name":""})", R"({"name":3})", R"({"other":1})", R"([1])", R"("x")"})
        EXPECT_FALSE(normalize_event_payload(bj::parse(bad))) << bad;
    auto with_system = drelm_event_record(bj::parse(R"({"name":"x","machine_id":"m","system_num_cpu":4})"));
    ASSERT_TRUE(with_system);
    // Members the caller named like system fields are sorted as ordinary ones and do not replace
    // the machine's own.
    EXPECT_EQ(with_system->at("categories").at("machine_id"), "m");
    EXPECT_EQ(with_system->at("metrics").at("system_num_cpu"), 4);
    // The top-level field is the machine's value, kept as text, next to the caller's number 4 in
    // the metrics.
    EXPECT_TRUE(with_system->at("system_num_cpu").is_string());
}

TEST(DrelmPayload, DebugRenderingIsStructural) {
    // Containers are written with a blank and brackets, scalars with their kind and parentheses,
    // and quotes inside strings stay escaped.
    EXPECT_EQ(json_debug_rendering(bj::parse(R"({"a":[null,true,3,"q\"x"]})")),
              R"(Object {"a": Array [Null, Bool(true), Number(3), String("q\"x")]})");
}

TEST(SystemInformation, FormsAndTheSnapshotOfThisMachine) {
    EXPECT_EQ(gib_text(16ull << 30), "16");
    // 3 * 2^29 bytes are 1.5 * 2^30, so fractions of a GiB are kept, while a whole number is
    // written without a decimal point.
    EXPECT_EQ(gib_text(3ull << 29), "1.5");
    // A version without a known name still leaves the blank that would precede it.
    EXPECT_EQ(long_os_version("14.5"), "MacOS 14.5 ");
    EXPECT_EQ(long_os_version("10.15.7"), "MacOS 10.15.7 Catalina");
    EXPECT_EQ(long_os_version("10.10.5"), "MacOS 10.10.5 Yosemite");
    // The second number is compared whole: 10.1 must not be mistaken for 10.10 or 10.15.
    EXPECT_EQ(long_os_version("10.1.2"), "MacOS 10.1.2 Puma");
    EXPECT_EQ(long_os_version(""), "MacOS  ");
    // The values are in units of 1024 bytes, so 16777216 kB are 16 GiB. Used memory is the total
    // less MemAvailable, 16 - 4 = 12; MemFree plays no part.
    auto mem = parse_meminfo("MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    4194304 kB\n");
    ASSERT_TRUE(mem);
    EXPECT_EQ(gib_text(mem->first), "16");
    EXPECT_EQ(gib_text(mem->second), "12");
    EXPECT_FALSE(parse_meminfo("nothing here"));

    SystemFacts none;
    // With no facts gathered each field falls back to a fixed text, so the record keeps its shape.
    auto defaults = make_system_info(none);
    EXPECT_EQ(defaults.system_system_name, "Darwin");
    EXPECT_EQ(defaults.system_kernel_version, "unknown");
    EXPECT_EQ(defaults.machine_id, "unknown_machine_id");

    auto object = system_info_object();
    std::vector<std::string> keys;
    for (const auto& kv : object) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"system_total_memory", "system_used_memory", "system_system_name",
                                              "system_kernel_version", "system_os_version", "system_num_cpu",
                                              "machine_id"}));
    // The real snapshot replaces the fallback name, which ties this test to Linux.
    EXPECT_EQ(object.at("system_system_name"), "Linux");
    EXPECT_NE(object.at("system_total_memory"), "0");
    // The count is stored as text and has to be parsed before it can be compared.
    EXPECT_GE(std::stoi(std::string(object.at("system_num_cpu").as_string())), 1);
    // Confirms the unit: a reading in seconds would be a thousand times smaller and fail.
    EXPECT_GT(current_timestamp_millis(), 1'600'000'000'000ull);
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PanicHook, WritesTheReportFileAndOneLineOnStandardError) {
    TempDir dir;
    ScopedEnv log_dir("KESTO_MANAGER_LOG_DIR", dir.path.string());
    ScopedPrivacy privacy(PrivacyMode::on);  // the records are withheld: nothing leaves this test
    std::string text;
    // A thread of its own can be given a name for the report to quote without renaming the thread
    // that runs the tests.
    std::thread worker([&] {
        pthread_setname_np(pthread_self(), "worker");
        testing::internal::CaptureStderr();
        process_runtime_panic(PanicInfo{"boom", "src/x.cpp", 10, 5}, "corvo");
        text = testing::internal::GetCapturedStderr();
    });
    // The text is written on the worker, so it may be read only after the join.
    worker.join();
    // Log lines share standard error; the panic line is one of its own.
    EXPECT_NE(text.find("\ncorvo panic: panicked at src/x.cpp:10:5:\nboom, backtrace: "), std::string::npos) << text;
    std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir.path), {});
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    EXPECT_TRUE(name.starts_with("corvo_panic_") && name.ends_with(".log")) << name;
    // The time in the name varies, so only its length is compared with that of a sample.
    EXPECT_EQ(name.size(), std::string("corvo_panic_20250102_030405.log").size());
    std::string content = read_all(files[0]);
    EXPECT_TRUE(content.starts_with("Thread 'worker' panicked at 'panicked at src/x.cpp:10:5:\nboom' on ")) << content;
    EXPECT_NE(content.find("\nLocation: src/x.cpp:10:5\n\nBacktrace:\n"), std::string::npos) << content;
}

TEST(PanicHook, TextFormsAndAMissingFolder) {
    // Without a message the text ends at the position, with no colon or second line.
    EXPECT_EQ(panic_text(PanicInfo{std::nullopt, "a.cpp", 1, 2}), "panicked at a.cpp:1:2");
    using namespace std::chrono;
    {
        ScopedEnv tz("TZ", "UTC-8");  // POSIX: eight hours east
        // The C library reads TZ again only when told to, so the new zone takes effect here.
        tzset();
        auto at = sys_days{2025y / 1 / 2} + 3h + 4min + 5s;
        // File names use local time: 03:04:05 UTC less 8h is 19:04:05 the day before, which in
        // this zone is 03:04:05 on 2 January again.
        EXPECT_EQ(panic_file_name("corvo", at - 8h), "corvo_panic_20250102_030405.log");
        EXPECT_EQ(rfc3339_local(at), "2025-01-02T11:04:05+08:00");
        // The fraction is left out when zero, has three digits for whole milliseconds and six for
        // microseconds: 1500us gives .001500.
        EXPECT_EQ(rfc3339_local(at + 120ms), "2025-01-02T11:04:05.120+08:00");
        EXPECT_EQ(rfc3339_local(at + 1500us), "2025-01-02T11:04:05.001500+08:00");
    }
    // The block has put the old TZ back; this makes the C library follow, so later tests see the
    // machine's own zone.
    tzset();

    TempDir dir;
    // The folder is never created, so the report file cannot be opened.
    ScopedEnv log_dir("KESTO_MANAGER_LOG_DIR", (dir.path / "missing").string());
    ScopedPrivacy privacy(PrivacyMode::on);
    testing::internal::CaptureStderr();
    process_runtime_panic(PanicInfo{std::nullopt, "a.cpp", 1, 2}, "corvo");
    std::string err = testing::internal::GetCapturedStderr();
    // The failure is reported on standard error and not thrown, since the hook already runs on
    // behalf of a failing program.
    EXPECT_TRUE(err.starts_with("failed to create panic output file:No such file or directory")) << err;
}

}  // namespace
}  // namespace corvo::telemetry

/*
 * Drives the web and metrova batch senders, and the collector that feeds them, against a local
 * mock HTTP server, and judges them by the requests that arrive and the log lines they leave. A
 * direct send blocks until the sender's coroutine has ended, so its results can be read straight
 * away. A collector sends in the background, so those tests first wait for a number of requests or
 * failure lines. A LogCapture has to exist before the work it observes starts. The remaining tests
 * check the batch text, the masking of secrets and the metrova conversions without any network.
 */
#include "log_capture.hpp"
#include "http/mock_backend.hpp"
#include "telemetry/support.hpp"

#include "infrastructure/telemetry/drelm_collector.hpp"
#include "infrastructure/telemetry/drelm_sender.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/monitoring_senders.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace corvo::telemetry {
namespace {

using bridge_test::LogCapture;
using http_test::MockBackend;
using telemetry_test::ScopedEnv;
using telemetry_test::ScopedPrivacy;
using namespace std::chrono_literals;
namespace bj = boost::json;

// Builds one event record in the shape the senders take. The bid is a string, so a test can pass
// text that is no number and see what the metrova conversion makes of it.
bj::object record(std::string name, std::string bid = "12345") {
    bj::object common{{"bid", bid},
                      {"user_id", "u1"},
                      {"device_id", "m1"},
                      {"session_id", "s1"},
                      {"env", "prod"},
                      {"timestamp", 1700000000000ULL},
                      {"sdk_version", "1.12.7"},
                      {"sdk_name", "SDK_DRELM_WEB"},
                      {"pid", "Corvo"},
                      {"view_id", "Corvo 1"},
                      {"context", bj::object{{"scope", "cn"}}}};
    return {{"ev_type", "custom"},
            {"payload", bj::object{{"name", std::move(name)}, {"type", "event"}}},
            {"common", std::move(common)}};
}

// Runs the coroutine on the task runtime and waits for it. An exception that escapes the sender is
// rethrown by get() and fails the test. Because of the wait, a sender that is a temporary in the
// call outlives its coroutine.
void send(DrelmBatchSender& sender, std::vector<bj::object> events) {
    boost::asio::co_spawn(base::task_runtime().executor(), sender.send(std::move(events)), boost::asio::use_future).get();
}

// Each test gets its own backend, so its request count starts at zero.
struct SenderTest : testing::Test {
    MockBackend collector;
    MonitoringTargetSource target() {
        // The lambda holds a copy of the address, not a reference to the fixture. The token is a
        // distinctive text, so the tests can search the log for it.
        return [url = collector.url()] { return MonitoringTarget{url, "12345", "SECRET-TOKEN-9"}; };
    }
};

TEST_F(SenderTest, WebBatchIsOnePostOfTheRecordsInOrder) {
    LogCapture log;
    auto sender = make_web_batch_sender(target());
    send(*sender, {record("a"), record("b"), record("c")});
    // This has to be an ASSERT, because the next line indexes the first request.
    ASSERT_EQ(collector.requests().size(), 1u);
    auto r = collector.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/monitor_browser/collect/batch/?biz_id=12345");
    EXPECT_EQ(r.header("accept-language"), "zh-CN");
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto body = bj::parse(r.body).as_object();
    // Boost.JSON objects keep the order in which the keys were read, so begin() is the first key
    // of the body as it was sent.
    EXPECT_EQ(body.begin()->key(), "ev_type");
    EXPECT_EQ(body.at("ev_type"), "batch");
    auto& list = body.at("list").as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("payload").at("name"), "a");
    EXPECT_EQ(list[2].at("payload").at("name"), "c");
    EXPECT_EQ(list[0].at("common").at("bid"), "12345");
    EXPECT_TRUE(log.contains("Sending batch of 3 events"));
    EXPECT_TRUE(log.contains("Successfully sent batch of 3 events"));
}

// Both senders have to return before they log "Sending batch", since even that line would fail the
// check.
TEST_F(SenderTest, AnEmptyBatchMakesNoRequestAndNoLine) {
    LogCapture log;
    send(*make_web_batch_sender(target()), {});
    send(*make_metrova_batch_sender(target()), {});
    EXPECT_TRUE(collector.requests().empty());
    EXPECT_TRUE(log.lines().empty());
}

// The expected texts are parts of a line. On a 500 the metrova line adds the reply body and the
// address to the status that both senders report.
TEST_F(SenderTest, StatusOutcomesOfBothSendersAndNoResend) {
    struct Case {
        int status;
        bool metrova;
        std::string expected;
    };
    const Case cases[] = {
        {204, false, "Successfully sent batch of 1 events"},
        {204, true, "Successfully sent batch of 1 events, url: "},
        {500, false, "Failed to send batch, status: 500 Internal Server Error"},
        {500, true, "Failed to send batch, status: 500 Internal Server Error, data: broken, url: "},
    };
    for (const auto& c : cases) {
        LogCapture log;
        collector.answer(c.status, c.status == 204 ? "" : "broken");
        // All four cases share the backend, so each counts from here. One request more after a 500
        // shows that a failed batch is not sent again.
        auto before = collector.requests().size();
        auto sender = c.metrova ? make_metrova_batch_sender(target()) : make_web_batch_sender(target());
        send(*sender, {record("a")});
        EXPECT_EQ(collector.requests().size(), before + 1);
        EXPECT_TRUE(log.contains(c.expected)) << c.status << "\n" << log.joined();
        // The metrova line names the address, and that address carries the token in its query, so
        // the token has to be cut out before the line is logged.
        EXPECT_EQ(log.joined().find("SECRET-TOKEN-9"), std::string::npos) << "token logged";
    }
}

TEST_F(SenderTest, MetrovaReadsTheReplyUnderTheBound) {
    // The reply is 4096 bytes long against a bound of 8, so reading it fails and the log reports
    // the bound instead of the status 500.
    ScopedEnv bound("CORVO_HTTP_MAX_REPLY_BODY_BYTES", "8");
    LogCapture log;
    collector.answer(500, std::string(4096, 'x'));
    send(*make_metrova_batch_sender(target()), {record("a")});
    EXPECT_TRUE(log.contains("Failed to send drelm batch: response body exceeds the limit of 8 bytes")) << log.joined();
    // The searched run is longer than the bound, so it can only be found if more than the allowed
    // part was kept.
    EXPECT_EQ(log.joined().find("xxxxxxxxx"), std::string::npos) << "the body past the bound is kept";
}

TEST(MonitoringSenders, AnUnreachableCollectorIsLoggedAndDropped) {
    LogCapture log;
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
    // without leaving the machine.
    MonitoringTargetSource nowhere = [] { return MonitoringTarget{"http://127.0.0.1:1", "1", "t"}; };
    send(*make_web_batch_sender(nowhere), {record("a")});
    send(*make_metrova_batch_sender(nowhere), {record("a")});
    auto all = log.joined();
    // The second search starts one character after the first hit, so the test needs two failure
    // lines, one from each sender. That send returns normally shows that the failure is not thrown
    // to the caller.
    auto first = all.find("Failed to send drelm batch: ");
    ASSERT_NE(first, std::string::npos) << all;
    EXPECT_NE(all.find("Failed to send drelm batch: ", first + 1), std::string::npos) << all;
}

TEST_F(SenderTest, AnAddressCurlRefusesFailsEveryBatchAlikeUntilTheDomainIsSet) {
    for (bool metrova : {false, true}) {
        auto domain = std::make_shared<std::string>();
        // The source reads the shared string at each call, so the sender sees the new address once
        // the test writes it below.
        MonitoringTargetSource source = [domain] { return MonitoringTarget{*domain, "12345", "SECRET-TOKEN-9"}; };
        auto sender = metrova ? make_metrova_batch_sender(source) : make_web_batch_sender(source);
        LogCapture log;
        // A refusal is learnt from a failed transfer, not from looking at the address, so there is
        // none before the first batch.
        EXPECT_EQ(sender->refusal(), std::nullopt) << "refused before curl saw the address";
        for (const char* name : {"a", "b", "c"}) send(*sender, {record(name)});
        std::vector<std::string> failures;
        for (const auto& line : log.lines())
            if (line.find("Failed to send drelm batch: ") != std::string::npos) failures.push_back(line);
        ASSERT_EQ(failures.size(), 3u) << log.joined();
        // Code 3 is curl's error for a malformed URL. With an empty domain the address has no
        // host.
        EXPECT_NE(failures[0].find("Failed to send drelm batch: CurlFailure { code: 3, "), std::string::npos)
            << failures[0];
        // The default capture pattern holds only level and text, no time, so equal failures give
        // equal lines.
        EXPECT_EQ(failures[1], failures[0]);
        EXPECT_EQ(failures[2], failures[0]);
        EXPECT_EQ(log.joined().find("SECRET-TOKEN-9"), std::string::npos) << "token logged";
        const auto refusal = sender->refusal();
        ASSERT_TRUE(refusal.has_value());
        EXPECT_NE(failures[0].find(*refusal), std::string::npos) << *refusal;

        *domain = collector.url();
        // The refusal belongs to the address it was learnt from. It has to lapse as soon as the
        // source gives another one, without a send in between, or the sender would stay shut after
        // the domain is set.
        EXPECT_EQ(sender->refusal(), std::nullopt) << "metrova: " << metrova;
        const auto before = collector.requests().size();
        send(*sender, {record("d")});
        ASSERT_EQ(collector.requests().size(), before + 1) << "metrova: " << metrova;
        EXPECT_NE(collector.requests().back().body.find(R"("name":"d")"), std::string::npos);
    }
}

// The failure lines of the log so far.
std::vector<std::string> failure_lines(LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.find("Failed to send drelm batch: ") != std::string::npos) out.push_back(line);
    return out;
}

// Polls the log every 5 ms until it holds at least n failure lines or 10 seconds have passed. On a
// time-out it returns what there is, so the caller has to check the size.
std::vector<std::string> failure_lines_after(LogCapture& log, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto lines = failure_lines(log);
    while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        lines = failure_lines(log);
    }
    return lines;
}

TEST(DrelmCollector, AFullBufferThatCanOnlyFailEndsWhereItFillsWithTheSameLines) {
    // With privacy mode off, records with arbitrary names such as "a" pass the collector's filter.
    ScopedPrivacy privacy(PrivacyMode::off);
    LogCapture log;
    MonitoringTargetSource unset = [] { return MonitoringTarget{"", "12345", "SECRET-TOKEN-9"}; };
    // A batch leaves when three records are buffered, or after 200 ms of quiet.
    auto collector = DrelmCollector::start(CollectorConfig{3, 200ms}, make_web_batch_sender(unset),
                                           base::task_runtime().executor());
    // The first full batch goes to curl, which refuses the address.
    for (const char* name : {"a", "b", "c"}) collector->append(record(name));
    // The first batch is sent in the background. Without this wait the next records could be
    // appended before the refusal is known, and would take the ordinary way.
    ASSERT_EQ(failure_lines_after(log, 1).size(), 1u) << log.joined();
    // From then on a full batch ends in the append that fills it.
    for (const char* name : {"d", "e", "f"}) collector->append(record(name));
    EXPECT_EQ(collector->buffered(), 0u);
    // Read without waiting on purpose: the append of "f" has to have written the failure line and
    // emptied the buffer before it returned.
    auto lines = failure_lines(log);
    ASSERT_EQ(lines.size(), 2u) << log.joined();
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_TRUE(log.contains("Sending batch of 3 events"));
    // A buffer that does not fill still leaves after the quiet time, and fails alike.
    collector->append(record("g"));
    // One record is below the size of three, so it stays buffered until the quiet time has passed.
    EXPECT_EQ(collector->buffered(), 1u);
    lines = failure_lines_after(log, 3);
    ASSERT_EQ(lines.size(), 3u) << log.joined();
    EXPECT_EQ(lines[2], lines[0]);
    EXPECT_EQ(collector->buffered(), 0u);
    collector->stop();
}

TEST_F(SenderTest, MetrovaPostsConvertedRecordsWithTheInstallationInTheQuery) {
    // This value has to come back as did in the query.
    ScopedEnv machine("KESTO_MACHINE_ID", "machine-7");
    send(*make_metrova_batch_sender(target()), {record("a", "12345"), record("b", "+7"), record("c", "abc")});
    send(*make_metrova_batch_sender(target()),
         {record("d", "-1"), record("e", ""), record("f", "99999999999999999999")});
    ASSERT_EQ(collector.requests().size(), 2u);
    auto first = collector.requests()[0];
    const std::string prefix = "/monitor_web/collect?did=machine-7&sid=";
    ASSERT_TRUE(first.target.starts_with(prefix)) << first.target;
    // The session id is 36 characters long, the length of a UUID in text form. It is cut out here
    // so that the rest of the address can be compared exactly.
    auto sid = first.target.substr(prefix.size(), 36);
    EXPECT_EQ(first.target, prefix + sid +
                                "&release=&env=prod&sname=METROVA_WEB&sversion=2.10.0&soffset=0&biz_id=12345"
                                "&x_auth_token=SECRET-TOKEN-9");
    EXPECT_EQ(sid, metrova_session_id());
    // The two batches came from two separate senders, so the session id has to be held outside the
    // sender.
    EXPECT_NE(collector.requests()[1].target.find("&sid=" + sid + "&"), std::string::npos) << "same session id";

    std::vector<std::uint64_t> aids;
    for (const auto& r : collector.requests()) {
        auto body = bj::parse(r.body).as_object();
        EXPECT_EQ(body.at("ev_type"), "batch");
        for (const auto& e : body.at("list").as_array()) {
            const auto& common = e.at("common").as_object();
            // The converted number takes the first place, where bid stood in the record.
            EXPECT_EQ(common.begin()->key(), "aid");
            EXPECT_FALSE(common.contains("bid"));
            EXPECT_EQ(common.at("user_id"), "u1");
            EXPECT_EQ(common.at("context").at("scope"), "cn");
            aids.push_back(common.at("aid").to_number<std::uint64_t>());
        }
    }
    // "12345" and "+7" are read as numbers. "abc", "-1", the empty text and 99999999999999999999,
    // which is above the 64-bit range, all give 0, and their records are still sent.
    EXPECT_EQ(aids, (std::vector<std::uint64_t>{12345, 7, 0, 0, 0, 0}));
}

// Compares the batch text with a plain reference built from the same records. One record comes
// from the event builder and the other is put together by hand, so both origins have to give the
// same form.
TEST(DrelmBatchText, IsTheWholeBatchSerialisedWithSecretsMaskedWhateverMemoryARecordHolds) {
    DrelmEventContext ctx;
    ctx.user_info.user_id = "u\"1";
    ctx.streamlined_common_params = bj::object{{"api_key", "k-1"}, {"ratio", 0.25}};
    const bj::value payload = bj::object{{"text", "line\n\xc3\xa9"}, {"password", "p-1"}, {"count", 3}};
    const bj::value metrics = bj::object{{"size", 1.5}, {"cookie", bj::array{1, 2}}};
    std::vector<bj::object> items;
    items.push_back(build_drelm_event_record(ctx, *DrelmEventName::parse("kesto_corvo_ws_handler"), payload, &metrics,
                                             nullptr, 7));
    // Values that are easy to write differently: a whole double, negative zero, a large exponent
    // and a control character. The secret names hold an object and a null instead of a string.
    items.push_back(bj::object{{"a", bj::array{1.0, -0.0, 1e300, -7}}, {"token", bj::object{{"x", 1}}}, {"t", "\x01"}, {"pwd", nullptr}});
    // The body as it always was: the list of masked records serialised in one piece.
    bj::array list;
    for (const auto& item : items) {
        // Masks a copy, so items still holds its secrets when drelm_batch_text gets it and has to
        // mask them itself.
        bj::value masked(item);
        mask_secret_members(masked);
        list.push_back(std::move(masked));
    }
    const auto expected = bj::serialize(bj::object{{"ev_type", "batch"}, {"list", std::move(list)}});
    const auto text = drelm_batch_text(items);
    EXPECT_EQ(text, expected);
    for (const char* secret : {"k-1", "p-1", R"("x":1)"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // An object under a secret name is replaced as a whole, while a null stays null.
    EXPECT_NE(text.find(R"("token":"***")"), std::string::npos);
    EXPECT_NE(text.find(R"("pwd":null)"), std::string::npos);
    // An empty list still gives a complete envelope; it is the senders that skip the post.
    EXPECT_EQ(drelm_batch_text({}), R"({"ev_type":"batch","list":[]})");
}

TEST(MetrovaForms, AddressWithoutTokenAndAidReading) {
    // The token is removed together with one separator, whether it stands last or between two
    // parameters.
    EXPECT_EQ(without_auth_token("http://h/p?a=1&biz_id=2&x_auth_token=tok"), "http://h/p?a=1&biz_id=2");
    EXPECT_EQ(without_auth_token("http://h/p?x=1&x_auth_token=tok&y=2"), "http://h/p?x=1&y=2");
    EXPECT_EQ(parse_aid("18446744073709551615"), 18446744073709551615ULL);
    // The line before uses the largest 64-bit value, 2^64 - 1. One more gives 0 instead of
    // wrapping round, and a lone sign or a trailing space also gives 0.
    EXPECT_EQ(parse_aid("18446744073709551616"), 0u);
    EXPECT_EQ(parse_aid("+"), 0u);
    EXPECT_EQ(parse_aid("1 "), 0u);
    // This code gives the bare number, whereas 500 is logged with its reason phrase.
    EXPECT_EQ(status_text(418), "418");
}

TEST_F(SenderTest, CollectorHandsTwentyRecordsToTheWebSenderAsOneBatch) {
    ScopedPrivacy privacy(PrivacyMode::off);
    auto c = DrelmCollector::start(CollectorConfig{20, 300ms}, make_web_batch_sender(target()),
                                   base::task_runtime().executor());
    // The twentieth append fills the buffer, so this batch does not depend on the quiet time.
    for (int i = 0; i < 20; ++i) c->append(record("e" + std::to_string(i)));
    ASSERT_EQ(collector.wait_for_requests(1), 1u);
    for (int i = 0; i < 4; ++i) c->append(record("late"));
    // Four records do not fill a buffer of twenty, so the second request comes from the 300 ms
    // quiet time.
    ASSERT_EQ(collector.wait_for_requests(2), 2u);
    auto size_of = [&](std::size_t i) { return bj::parse(collector.requests()[i].body).at("list").as_array().size(); };
    EXPECT_EQ(size_of(0), 20u);
    EXPECT_EQ(size_of(1), 4u);
    EXPECT_EQ(c->buffered(), 0u);
    c->stop();
}

TEST_F(SenderTest, PrivacyModeOnOrUnknownLeavesOnlyAllowedEventsInTheBatch) {
    // An unknown mode has to filter just as strictly as privacy mode on.
    for (auto mode : {PrivacyMode::on, PrivacyMode::unknown}) {
        ScopedPrivacy privacy(mode);
        // Both rounds use the same backend, so the second one counts from the requests of the
        // first.
        auto before = collector.requests().size();
        auto c = DrelmCollector::start(CollectorConfig{2, 200ms}, make_web_batch_sender(target()),
                                       base::task_runtime().executor());
        c->append(record("kesto_corvo_user_prompt_secret"));
        c->append(record(std::string(corvo_start_manager_event)));
        c->append(record(std::string(corvo_error_event)));
        ASSERT_EQ(collector.wait_for_requests(before + 1), before + 1);
        auto r = collector.requests()[before];
        EXPECT_EQ(r.body.find("user_prompt_secret"), std::string::npos);
        // The refused record must not take a place in the buffer. If it did, it would fill the
        // batch of two together with the start event, and only one event would be left to send.
        EXPECT_EQ(bj::parse(r.body).at("list").as_array().size(), 2u);
        c->stop();
    }
}

}  // namespace
}  // namespace corvo::telemetry

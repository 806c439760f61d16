// The privacy-mode manager: the answer it gives at once, the context it keeps, and the refresh
// task that asks the IDE.

#include "ide_host.hpp"

#include "domain/privacy_mode/privacy_policy_manager.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/privacy.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <tuple>

namespace ic = corvo::ide_command;
namespace pm = corvo::privacy_mode;
using Mode = ic::AppPrivacyMode;
using namespace ide_test;

namespace {

// A scripted IDE for the manager's fetch: answers from a list, counts the calls.
struct Probe {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> sessions;  // the session of each call
    std::optional<pm::PrivacyPolicyManager::FetchResult> answer = Mode::on;

    bool wait_calls(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 5s, [&] { return sessions.size() >= n; });
    }
    std::size_t calls() {
        std::lock_guard lock(m);
        return sessions.size();
    }
};

boost::asio::awaitable<pm::PrivacyPolicyManager::FetchResult> fake_fetch(std::shared_ptr<Probe> probe,
                                                                        corvo::chat::AgentContext context) {
    std::lock_guard lock(probe->m);
    probe->sessions.push_back(context.connect_session_id);
    probe->cv.notify_all();
    co_return *probe->answer;
}

struct FakeClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
};

pm::PrivacyPolicyManager::Options options(std::shared_ptr<Probe> probe, std::shared_ptr<FakeClock> clock = nullptr,
                                          std::chrono::milliseconds period = 30000ms) {
    pm::PrivacyPolicyManager::Options o;
    o.refresh_period = period;
    o.machine_id = "machine-1";
    o.fetch = [probe](corvo::chat::AgentContext c) { return fake_fetch(probe, std::move(c)); };
    if (clock) o.clock = [clock] { return clock->now; };
    return o;
}

}  // namespace

TEST(PrivacyPolicyManager, OffUntilTheIdeSaysOtherwiseAndUnknownCountsAsPrivate) {
    auto probe = std::make_shared<Probe>();
    pm::PrivacyPolicyManager manager(options(probe));
    EXPECT_FALSE(manager.get(context_of("s")));
    EXPECT_EQ(manager.mode(), Mode::off);
    for (auto [mode, is_private] : {std::pair{Mode::off, false}, {Mode::unknown, true}, {Mode::on, true}}) {
        manager.update_privacy_mode(mode);
        EXPECT_EQ(manager.get(context_of("s")), is_private);
    }
}

TEST(PrivacyPolicyManager, KeepsTheFirstContextAndReplacesItAfterTenSeconds) {
    auto probe = std::make_shared<Probe>();
    auto clock = std::make_shared<FakeClock>();
    pm::PrivacyPolicyManager manager(options(probe, clock));
    EXPECT_FALSE(manager.stored_context());
    auto first = context_of("first");
    first.kv_store->values["k"] = 1;
    manager.get(first);
    // the kept copy shares nothing with the request's context
    first.kv_store->values["k"] = 2;
    ASSERT_TRUE(manager.stored_context());
    EXPECT_EQ(manager.stored_context()->kv_store->values.at("k"), 1);

    struct Step {
        std::chrono::milliseconds after_first;
        const char* session;
        const char* kept;
    };
    const Step steps[] = {{5000ms, "second", "first"}, {9999ms, "third", "first"}, {10000ms, "fourth", "fourth"},
                          {15000ms, "fifth", "fourth"}, {20000ms, "sixth", "sixth"}};
    auto start = clock->now;
    for (const auto& s : steps) {
        clock->now = start + s.after_first;
        manager.get(context_of(s.session));
        EXPECT_EQ(manager.stored_context()->connect_session_id, s.kept) << s.session;
    }
}

// An event hands the manager a way to make its context; it is made only when one is kept.
TEST(PrivacyPolicyManager, AContextMadeOnDemandIsMadeOnlyWhenKept) {
    auto probe = std::make_shared<Probe>();
    auto clock = std::make_shared<FakeClock>();
    pm::PrivacyPolicyManager manager(options(probe, clock));
    manager.update_privacy_mode(Mode::on);
    const auto start = clock->now;
    int made = 0;
    for (auto [after, session, made_by_then] : {std::tuple{0ms, "first", 1}, {9999ms, "second", 1},
                                                {10000ms, "third", 2}, {15000ms, "fourth", 2}}) {
        clock->now = start + after;
        EXPECT_TRUE(manager.get([&, session = session] {
            ++made;
            return context_of(session);
        }));
        EXPECT_EQ(made, made_by_then) << session;
    }
    EXPECT_EQ(manager.stored_context()->connect_session_id, "third");
}

TEST(PrivacyPolicyManager, ARefreshRoundAsksThroughTheKeptContext) {
    auto probe = std::make_shared<Probe>();
    pm::PrivacyPolicyManager manager(options(probe));

    // nothing kept yet: nothing asked
    run(manager.refresh_once());
    EXPECT_EQ(probe->calls(), 0u);

    manager.get(context_of("s1"));
    struct Round {
        std::optional<pm::PrivacyPolicyManager::FetchResult> answer;
        Mode after;
    };
    const Round rounds[] = {
        {Mode::on, Mode::on},
        {std::unexpected(ic::IdeCommandInvokeError::rpc("IDE Command timeout: Elapsed(())")), Mode::on},
        {Mode::unknown, Mode::unknown},
        {std::unexpected(ic::IdeCommandInvokeError::parse("unknown variant")), Mode::unknown},
        {Mode::off, Mode::off},
    };
    for (const auto& r : rounds) {
        probe->answer = r.answer;
        run(manager.refresh_once());
        EXPECT_EQ(manager.mode(), r.after);
    }
    EXPECT_EQ(probe->calls(), 5u);

    // a push holds until the next successful fetch
    manager.update_privacy_mode(Mode::on);
    probe->answer = Mode::off;
    run(manager.refresh_once());
    EXPECT_EQ(manager.mode(), Mode::off);
}

TEST(PrivacyPolicyManager, AContextOfTheMachineIdNeverAsks) {
    auto probe = std::make_shared<Probe>();
    pm::PrivacyPolicyManager manager(options(probe));
    manager.get(context_of("machine-1"));
    run(manager.refresh_once());
    EXPECT_EQ(probe->calls(), 0u);
}

TEST(PrivacyPolicyManager, TheRefreshTaskTicksUntilStopped) {
    auto probe = std::make_shared<Probe>();
    auto manager = std::make_unique<pm::PrivacyPolicyManager>(options(probe, nullptr, 20ms));
    manager->get(context_of("ticking"));
    manager->start(corvo::base::task_runtime().executor());
    manager->start(corvo::base::task_runtime().executor());  // once only
    ASSERT_TRUE(probe->wait_calls(3));
    manager->stop();
    auto after_stop = probe->calls();
    manager->stop();  // again: nothing to wait for
    // destroying the manager needs no running task; no call comes after the stop
    manager.reset();
    EXPECT_EQ(probe->calls(), after_stop);
}

TEST(PrivacyPolicyManager, ALongPeriodDoesNotHoldTheStop) {
    auto probe = std::make_shared<Probe>();
    auto started = std::chrono::steady_clock::now();
    {
        pm::PrivacyPolicyManager manager(options(probe, nullptr, std::chrono::hours(1)));
        manager.get(context_of("once"));
        manager.start(corvo::base::task_runtime().executor());
        ASSERT_TRUE(probe->wait_calls(1));  // the first round runs at once
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
}

// The mode polled from the IDE through the real IPC road: the request the IDE gets, and each
// answer taking effect before the next round.
TEST(PrivacyPolicyManager, PollsTheIdeOverIpc) {
    connect_session(201, "s201");
    pm::PrivacyPolicyManager::Options o;
    o.refresh_period = 30ms;
    o.machine_id = "machine-1";
    pm::PrivacyPolicyManager manager(std::move(o));
    manager.get(context_of("s201"));
    manager.start(corvo::base::task_runtime().executor());

    const std::pair<const char*, Mode> answers[] = {
        {R"({"on":null})", Mode::on}, {R"("off")", Mode::off}, {"\"unknown\"", Mode::unknown}, {"on", Mode::unknown}};
    for (const auto& [payload, mode] : answers) {
        auto call = next_call(201);
        ASSERT_TRUE(call);
        EXPECT_EQ(corvo::json::to_text(call->request),
                  R"({"session_id":"s201","command_id":"kesto.common.commands.getAppPrivacyMode","args":null,)"
                  R"("timeout_ms":2000,"extra":null})");
        answer(201, call->id, command_reply(std::string(payload)));
        auto next = next_call(201);  // the next round starts after this one has ended
        ASSERT_TRUE(next);
        EXPECT_EQ(manager.mode(), mode) << payload;
        answer(201, next->id, bj::parse(R"({"base_resp":{}})"));  // no payload: the mode stays
    }
    manager.stop();
}

// The emitters hand the manager their request context: that is how it learns which IDE to ask.
// Every event leaves until that IDE says "on"; from then on only the listed ones do.
TEST(PrivacyTelemetrySource, EmittedEventsTeachTheManagerWhichIdeToAsk) {
    namespace tm = corvo::telemetry;
    connect_session(202, "s202");
    pm::PrivacyPolicyManager::Options o;
    o.refresh_period = 30ms;
    o.machine_id = "machine-1";
    pm::PrivacyPolicyManager manager(std::move(o));
    manager.start(corvo::base::task_runtime().executor());
    tm::set_privacy_mode_source(pm::telemetry_privacy_source(manager));
    std::mutex m;
    std::vector<std::string> sent;
    tm::set_drelm_event_sink([&](tm::DrelmRoute, bj::object record) {
        std::lock_guard lock(m);
        sent.emplace_back(record.at("payload").at("name").as_string());
    });
    auto sent_names = [&] {
        std::lock_guard lock(m);
        return sent;
    };
    const auto ctx = tm::drelm_context_of(context_of("s202"));
    auto emit = [&](const char* name) {
        tm::end_drelm_event(tm::DrelmEvent{}, ctx, tm::DrelmEventName::free_text(name), bj::object{});
    };

    emit("an_event_outside_the_allow_list");  // off until the IDE has answered: sent
    EXPECT_EQ(sent_names(), (std::vector<std::string>{"an_event_outside_the_allow_list"}));
    ASSERT_TRUE(manager.stored_context());
    EXPECT_EQ(manager.stored_context()->connect_session_id, "s202");

    auto call = next_call(202);
    ASSERT_TRUE(call) << "the manager never asked the IDE of the event's request";
    EXPECT_EQ(call->request.at("command_id").as_string(), "kesto.common.commands.getAppPrivacyMode");
    answer(202, call->id, command_reply(std::string(R"("on")")));
    auto next = next_call(202);  // the next round starts after the answer has been stored
    ASSERT_TRUE(next);
    EXPECT_EQ(manager.mode(), Mode::on);
    {
        // The command's own event left too, while the mode was still off.
        std::lock_guard lock(m);
        sent.clear();
    }
    emit("an_event_outside_the_allow_list");
    emit("kesto_corvo_toolcall");
    EXPECT_EQ(sent_names(), (std::vector<std::string>{"kesto_corvo_toolcall"}));
    answer(202, next->id, bj::parse(R"({"base_resp":{}})"));

    manager.stop();
    tm::set_drelm_event_sink({});
    tm::set_privacy_mode_source(nullptr);
}

namespace {

TEST(PrivacyTelemetrySource, FollowsTheProcessWideManager) {
    namespace tm = corvo::telemetry;
    tm::set_privacy_mode_source(pm::telemetry_privacy_source());
    pm::privacy_policy_manager().update_privacy_mode(pm::AppPrivacyMode::off);
    EXPECT_EQ(tm::current_privacy_mode(), tm::PrivacyMode::off);
    EXPECT_TRUE(tm::telemetry_event_allowed("an_event_outside_the_allow_list"));
    pm::privacy_policy_manager().update_privacy_mode(pm::AppPrivacyMode::on);
    EXPECT_EQ(tm::current_privacy_mode(), tm::PrivacyMode::on);
    EXPECT_FALSE(tm::telemetry_event_allowed("an_event_outside_the_allow_list"));
    pm::privacy_policy_manager().update_privacy_mode(pm::AppPrivacyMode::unknown);
    EXPECT_EQ(tm::current_privacy_mode(), tm::PrivacyMode::unknown);
    tm::set_privacy_mode_source(nullptr);
}

}  // namespace

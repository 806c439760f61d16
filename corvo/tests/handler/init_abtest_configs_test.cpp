/*
 * Runs init_abtest_configs against fakes and checks that it makes two config fetches and one skill
 * sync, returns only once the slowest has ended, and logs the errors the fetches return. The fakes
 * produce nothing but failures, so the captured log and the fakes' own records are what the tests
 * inspect. Each test creates its log capture before the run and reads the fakes' state after it
 * through the shared pointers it kept.
 */
#include "../telemetry_bridge/log_capture.hpp"
#include "fixture.hpp"

#include "domain/abtest/init_abtest_configs.hpp"
#include "domain/skill/builtin_skill_sync.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>

namespace corvo::handler {
namespace {

namespace asio = boost::asio;
using testing::run;

class LogCapture : public bridge_test::LogCapture {
public:
    LogCapture() : bridge_test::LogCapture("%v") {}
};

struct FakeAbTest final : abtest::AbTestConfigService {
    bool throw_shallow = false;
    std::atomic<int> calls{0};
    std::mutex m;
    std::vector<std::string> users;
    std::vector<std::optional<std::uint64_t>> timeouts;

    asio::awaitable<std::expected<abtest::ABTestShallowMemento, std::string>> get_abtest_shallow_memento_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t> timeout_ms) override {
        // Recorded before the throw, so a failing fetch still counts and the second test can
        // expect two calls. The co_return makes this function a coroutine, so the exception
        // reaches whoever awaits it instead of leaving the plain call.
        seen(context, timeout_ms);
        if (throw_shallow) throw std::runtime_error("boom");
        co_return std::unexpected(std::string("ide did not answer ab_test"));
    }
    asio::awaitable<std::expected<abtest::ABTestCoreMemory, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t> timeout_ms) override {
        seen(context, timeout_ms);
        co_return std::unexpected(std::string("timeout"));
    }
    // The counter is atomic and the lists are filled under the mutex, so fetches may overlap; the
    // tests read the lists without the lock, after the run has returned.
    void seen(const chat::AgentContext& context, std::optional<std::uint64_t> timeout_ms) {
        ++calls;
        std::lock_guard lock(m);
        users.push_back(context.user_info.user_id);
        timeouts.push_back(timeout_ms);
    }
};

struct SlowSkillSync final : skill::BuiltinSkillSync {
    std::atomic<bool> done{false};
    asio::awaitable<void> sync_builtin_skills(chat::AgentContext) override {
        // The fetches answer without waiting, so this 200 ms timer makes the sync the slowest job.
        // Had the run returned early, done would still be false.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await timer.async_wait(asio::use_awaitable);
        CORVO_LOG_ERROR("[BuiltinSkillSync] skill switches unavailable");
        done = true;
    }
};

// The callable owns a share of the fake, so the object outlives the coroutine as long as the
// callable or the test holds it.
abtest::SyncBuiltinSkills sync_of(std::shared_ptr<SlowSkillSync> skills) {
    return [skills](chat::AgentContext c) { return skills->sync_builtin_skills(std::move(c)); };
}

chat::AgentContext context_of(std::string user_id) {
    chat::AgentContext c;
    c.user_info.user_id = std::move(user_id);
    return c;
}

TEST(InitAbtestConfigs, EndsAfterTheSlowestJobWithEachFailureLogged) {
    LogCapture log;
    auto abtest = std::make_shared<FakeAbTest>();
    auto skills = std::make_shared<SlowSkillSync>();
    run(abtest::init_abtest_configs(context_of("u-7"), abtest, sync_of(skills)));
    EXPECT_TRUE(skills->done);
    EXPECT_EQ(abtest->calls, 2);
    // Both entries are equal, so the order in which the two fetches start does not matter here.
    EXPECT_EQ(abtest->users, (std::vector<std::string>{"u-7", "u-7"}));
    EXPECT_EQ(abtest->timeouts, (std::vector<std::optional<std::uint64_t>>{1000, 1000}));
    auto text = log.text();
    EXPECT_NE(text.find("[init_abtest_configs] Failed to initialize ShallowMemento ABTest config: ide did not answer "
                        "ab_test\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[init_abtest_configs] Failed to initialize CoreMemory ABTest config: timeout\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[BuiltinSkillSync] skill switches unavailable"), std::string::npos);
}

TEST(InitAbtestConfigs, AJobThatThrowsEndsAloneAndTheOthersFinish) {
    LogCapture log;
    auto abtest = std::make_shared<FakeAbTest>();
    abtest->throw_shallow = true;
    auto skills = std::make_shared<SlowSkillSync>();
    run(abtest::init_abtest_configs(context_of("u"), abtest, sync_of(skills)));
    EXPECT_TRUE(skills->done);
    EXPECT_EQ(abtest->calls, 2);
    auto text = log.text();
    EXPECT_NE(text.find("[init_abtest_configs] Failed to initialize CoreMemory ABTest config: timeout"),
              std::string::npos);
    // A thrown exception leaves no line naming this config, unlike a returned error, which is
    // logged with its text.
    EXPECT_EQ(text.find("ShallowMemento"), std::string::npos);
}

}  // namespace
}  // namespace corvo::handler

#include "../telemetry_bridge/log_capture.hpp"
#include "fixture.hpp"

#include "handler/init_abtest_configs.hpp"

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

    asio::awaitable<std::expected<abtest::ABTestShallowMemento, std::string>> get_abtest_shallow_memento_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t>) override {
        seen(context);
        if (throw_shallow) throw std::runtime_error("boom");
        co_return std::unexpected(std::string("ide did not answer ab_test"));
    }
    asio::awaitable<std::expected<abtest::ABTestCoreMemory, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t>) override {
        seen(context);
        co_return std::unexpected(std::string("timeout"));
    }
    void seen(const chat::AgentContext& context) {
        ++calls;
        std::lock_guard lock(m);
        users.push_back(context.user_info.user_id);
    }
};

struct SlowSkillSync final : skill::BuiltinSkillSync {
    std::atomic<bool> done{false};
    asio::awaitable<void> sync_builtin_skills(chat::AgentContext) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await timer.async_wait(asio::use_awaitable);
        CORVO_LOG_ERROR("[BuiltinSkillSync] skill switches unavailable");
        done = true;
    }
};

chat::AgentContext context_of(std::string user_id) {
    chat::AgentContext c;
    c.user_info.user_id = std::move(user_id);
    return c;
}

TEST(InitAbtestConfigs, EndsAfterTheSlowestJobWithEachFailureLogged) {
    LogCapture log;
    auto abtest = std::make_shared<FakeAbTest>();
    auto skills = std::make_shared<SlowSkillSync>();
    run(init_abtest_configs(context_of("u-7"), abtest, skills));
    EXPECT_TRUE(skills->done);
    EXPECT_EQ(abtest->calls, 2);
    EXPECT_EQ(abtest->users, (std::vector<std::string>{"u-7", "u-7"}));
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
    run(init_abtest_configs(context_of("u"), abtest, skills));
    EXPECT_TRUE(skills->done);
    EXPECT_EQ(abtest->calls, 2);
    auto text = log.text();
    EXPECT_NE(text.find("[init_abtest_configs] Failed to initialize CoreMemory ABTest config: timeout"),
              std::string::npos);
    EXPECT_EQ(text.find("ShallowMemento"), std::string::npos);
}

}  // namespace
}  // namespace corvo::handler

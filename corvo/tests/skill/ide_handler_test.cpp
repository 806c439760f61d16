// The "ide" service through the router: "sync_builtin_skills" answers success once the sync ended.

#include "handler/fixture.hpp"

#include "domain/skill/builtin_skill_sync.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace corvo::handler {
namespace {

using testing::context_with;
using testing::make_request;
using testing::route_texts;

// Puts 50 ms between the start of a sync and its end, so a handler that replied without waiting
// would be caught with done still false.
struct SlowSync final : skill::BuiltinSkillSync {
    std::atomic<int> runs{0};
    std::atomic<bool> done{false};
    std::string language;
    boost::asio::awaitable<void> sync_builtin_skills(chat::AgentContext context) override {
        ++runs;
        // "none" tells a context without a language from one with an empty language.
        language = context.language.value_or("none");
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(boost::asio::use_awaitable);
        done = true;
    }
};

// The first request must reach the sync with its language and wait for it; the second must be
// turned away by its method name.
TEST(IdeHandler, RepliesSuccessAfterTheSyncAndRefusesOtherMethods) {
    auto sync = std::make_shared<SlowSync>();
    auto services = context_with<skill::BuiltinSkillSync>(sync);
    auto request = make_request("ide", "sync_builtin_skills");
    // The client's language travels from here into the context the sync receives.
    request.client_info.kesto_language = "zh-cn";
    auto replies = route_texts(request, services);
    EXPECT_TRUE(sync->done);
    EXPECT_EQ(sync->language, "zh-cn");
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"message":"success","code":0,"data":true})"}));
    EXPECT_EQ(route_texts(make_request("ide", "open_file"), services),
              (std::vector<std::string>{R"({"message":"unknown method open_file","code":1010003,"data":null})"}));
    // Checked after the refused request, so it also shows that an unknown method starts no sync.
    EXPECT_EQ(sync->runs, 1);
}

}  // namespace
}  // namespace corvo::handler

// The context obtainer registry: names resolved to the injected services, built once, asked
// concurrently.
#include "bootstrap/domain_module.hpp"
#include "domain/plan/context_obtainer/context_obtainer_service.hpp"
#include "../rules/rule_service_stub.hpp"

#include "corvo/base/runtime.hpp"
#include "corvo/base/json_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace corvo {
namespace {

namespace asio = boost::asio;
using Obtained = std::expected<boost::json::value, common::HandlerError>;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Core memory answers only after the rule source has been asked: a registry that asked the
// sources one after another would never finish.
struct Gate {
    explicit Gate(asio::any_io_executor ex) : signal(ex, 1) {}
    Signal signal;
};

class FakeCoreMemory final : public memory::CoreMemoryService {
public:
    std::shared_ptr<Gate> gate;
    std::atomic<int> calls = 0;
    asio::awaitable<Obtained> obtain(boost::json::value input) override {
        ++calls;
        if (gate) co_await gate->signal.async_receive(asio::use_awaitable);
        co_return boost::json::value(std::string("memory for ") + json::to_text(input));
    }
};

class FakeRule final : public rules::testing::RuleServiceStub {
public:
    std::shared_ptr<Gate> gate;
    std::atomic<int> calls = 0;
    asio::awaitable<Obtained> obtain(boost::json::value) override {
        ++calls;
        if (gate) gate->signal.try_send(boost::system::error_code{});
        co_return std::unexpected(common::HandlerError{1, "no rules"});
    }
};

class FakeChatMemory final : public memory::ChatMemoryService {
public:
    std::atomic<int> calls = 0;
    asio::awaitable<Obtained> obtain(boost::json::value) override {
        ++calls;
        co_return boost::json::object();
    }
};

struct Registry {
    std::shared_ptr<FakeCoreMemory> core = std::make_shared<FakeCoreMemory>();
    std::shared_ptr<FakeRule> rule = std::make_shared<FakeRule>();
    std::shared_ptr<FakeChatMemory> chat = std::make_shared<FakeChatMemory>();
    plan::ContextObtainerServiceImpl service{core, rule, chat};

    plan::ObtainedContexts obtain(std::vector<std::string> names) {
        auto done = asio::co_spawn(base::task_runtime().executor(),
                                   service.obtain_context(std::move(names), boost::json::value(7)), asio::use_future);
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "obtain_context did not finish";
            std::abort();
        }
        return done.get();
    }
};

TEST(ContextObtainers, ThreeNamesServedByTheInjectedServices) {
    Registry r;
    const auto& map = r.service.obtainers();
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.at("core_memory").get(), static_cast<plan::ContextObtainer*>(r.core.get()));
    EXPECT_EQ(map.at("rule").get(), static_cast<plan::ContextObtainer*>(r.rule.get()));
    EXPECT_EQ(map.at("chat_memory").get(), static_cast<plan::ContextObtainer*>(r.chat.get()));
    EXPECT_EQ(&r.service.obtainers(), &map);
}

TEST(ContextObtainers, ResolvesNamesOnceEachInOrder) {
    Registry r;
    auto got = r.obtain({"chat_memory", "Core_memory", "core_memory", "rules", "", "chat_memory", "rule"});
    ASSERT_EQ(got.size(), 2u);  // the rule source failed and is left out
    EXPECT_EQ(got[0].first, "chat_memory");
    EXPECT_EQ(json::to_text(got[0].second), "{}");
    EXPECT_EQ(got[1].first, "core_memory");
    EXPECT_EQ(json::to_text(got[1].second), "\"memory for 7\"");
    EXPECT_EQ(r.chat->calls, 1);
    EXPECT_EQ(r.core->calls, 1);
    EXPECT_EQ(r.rule->calls, 1);
    EXPECT_TRUE(r.obtain({"nothing"}).empty());
}

TEST(ContextObtainers, SourcesAreAskedConcurrently) {
    Registry r;
    auto gate = std::make_shared<Gate>(base::task_runtime().executor());
    r.core->gate = gate;
    r.rule->gate = gate;
    auto got = r.obtain({"core_memory", "rule"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "core_memory");
}

TEST(ContextObtainers, ConcurrentFirstCallsBuildOneMap) {
    Registry r;
    auto ask = [&] { return &r.service.obtainers(); };
    auto a = std::async(std::launch::async, ask);
    auto b = std::async(std::launch::async, ask);
    EXPECT_EQ(a.get(), b.get());
    auto first = std::async(std::launch::async, [&] { return r.obtain({"chat_memory"}); });
    auto second = std::async(std::launch::async, [&] { return r.obtain({"chat_memory"}); });
    EXPECT_EQ(first.get().size(), 1u);
    EXPECT_EQ(second.get().size(), 1u);
    EXPECT_EQ(r.service.obtainers().size(), 3u);
}

TEST(ContextObtainers, WiredOverTheModulesServices) {
    auto module = bootstrap::build_domain_module(dal::AgentDbConnection{});
    auto get = [&]<class T>(std::type_identity<T>) {
        const auto* handle = module->try_get_global<std::shared_ptr<T>>();
        return handle ? *handle : nullptr;
    };
    auto service = std::dynamic_pointer_cast<plan::ContextObtainerServiceImpl>(
        get(std::type_identity<plan::ContextObtainerService>{}));
    ASSERT_TRUE(service);
    auto core = get(std::type_identity<memory::CoreMemoryService>{});
    auto rule = get(std::type_identity<rules::RuleService>{});
    auto chat = get(std::type_identity<memory::ChatMemoryService>{});
    ASSERT_TRUE(core && rule && chat);
    EXPECT_EQ(service->obtainers().at("core_memory").get(), static_cast<plan::ContextObtainer*>(core.get()));
    EXPECT_EQ(service->obtainers().at("rule").get(), static_cast<plan::ContextObtainer*>(rule.get()));
    EXPECT_EQ(service->obtainers().at("chat_memory").get(), static_cast<plan::ContextObtainer*>(chat.get()));
}

}  // namespace
}  // namespace corvo

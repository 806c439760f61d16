// The custom-model proxy manager over a fake tunnel: one tunnel per user, health checks,
// reconnects, rebuilds, close, and the lines it logs.

#include "../http/support.hpp"

#include "bootstrap/relay_tunnel_builder.hpp"
#include "domain/model/custom_model_proxy.hpp"

#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace corvo::model {
namespace {

// What the fakes of one test share: the builds so far and the behaviour of the next tunnels.
struct TunnelScript {
    // The fields are atomic because the test changes and reads them while the manager's coroutines
    // run on the task runtime. `builds` also counts a build that yields no tunnel, but not one
    // that fails outright.
    std::atomic<int> builds{0};
    std::atomic<int> shutdowns{0};
    std::atomic<bool> healthy{true};
    std::atomic<bool> reconnect_ok{true};
    std::atomic<bool> shutdown_ok{true};
    std::atomic<bool> fail_build{false};
    // Unlike `fail_build`, which returns an error, this gives a successful result holding a null
    // pointer. The manager has to handle the two separately.
    std::atomic<bool> build_nothing{false};
};

// The tunnel reads the shared script at the time of the call, so a test can turn a tunnel that
// already exists unhealthy. The shut flag belongs to the single tunnel and has no way back.
class FakeTunnel final : public ProxyTunnel {
public:
    FakeTunnel(std::shared_ptr<TunnelScript> script, std::string id) : script_(std::move(script)), id_(std::move(id)) {}
    const std::string& tunnel_id() const override { return id_; }
    boost::asio::awaitable<bool> is_healthy() override { co_return !shut_ && script_->healthy.load(); }
    boost::asio::awaitable<std::expected<void, std::string>> reconnect(std::string) override {
        // A tunnel that was shut down refuses to reconnect whatever the script says. Both cases
        // give the same text, which the rebuild test looks for in the log.
        if (shut_ || !script_->reconnect_ok) co_return std::unexpected(std::string("tunnel is shut down"));
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>> shutdown() override {
        // Marked and counted before the failure is decided: a close that reports "close timed out"
        // still raises the count and leaves the tunnel unusable.
        shut_ = true;
        ++script_->shutdowns;
        if (!script_->shutdown_ok) co_return std::unexpected(std::string("close timed out"));
        co_return std::expected<void, std::string>{};
    }

private:
    std::shared_ptr<TunnelScript> script_;
    std::string id_;
    bool shut_ = false;
};

ProxyClientConfig config_of(std::string user) {
    ProxyClientConfig config;
    config.user_id = std::move(user);
    return config;
}

ProxyTunnelBuilder fake_builder(std::shared_ptr<TunnelScript> script) {
    // The captured pointer lives in the lambda object, not in the coroutine's own frame. The
    // builder must therefore stay alive until a build it started has finished.
    return [script](ProxyClientConfig config)
               -> boost::asio::awaitable<std::expected<std::unique_ptr<ProxyTunnel>, base::Status>> {
        // Returns before the counter is raised, so a failed build uses up no number.
        if (script->fail_build) co_return std::unexpected(base::Status{77, "Custom model proxy WS host not configured"});
        // The number runs across users: if A is built first and B second, the ids are "tunnel-A-1"
        // and "tunnel-B-2". An unchanged id thus proves that the tunnel was kept.
        const int n = ++script->builds;
        if (script->build_nothing) co_return std::unique_ptr<ProxyTunnel>();
        co_return std::make_unique<FakeTunnel>(script, "tunnel-" + config.user_id + "-" + std::to_string(n));
    };
}

class ProxyManagerTest : public ::testing::Test {
protected:
    // Declared before `manager`, whose builder is made from it.
    std::shared_ptr<TunnelScript> script = std::make_shared<TunnelScript>();
    CustomModelProxyManager manager{base::task_runtime().executor(), fake_builder(script)};

    // The manager answers before it logs the end of the command: a second round trip through its
    // queue waits for that line.
    std::expected<ProxyClientInfo, base::Status> ensure(std::string user) {
        auto answer = http_test::run(manager.ensure_initialized(config_of(std::move(user))));
        (void)current();
        return answer;
    }
    // Asking for the client also writes a GetClient line to the log. As `ensure` calls this,
    // captured text holds such a line after the lines of the command itself.
    std::optional<ProxyClientInfo> current() { return http_test::run(manager.get_client()); }
};

TEST_F(ProxyManagerTest, SameUserKeepsAHealthyTunnelAndAnotherUserReplacesIt) {
    http_test::LogCapture logs;
    auto first = ensure("A");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (ProxyClientInfo{"tunnel-A-1", "A"}));
    const std::string after_first = logs.text();
    // The four lines are searched as one text, so they must follow each other directly and in this
    // order.
    EXPECT_NE(after_first.find("[CustomModelProxyManager] EnsureInitialized start, user_id=A\n"
                               "[CustomModelProxyManager] building new client\n"
                               "[CustomModelProxyManager] build result: true\n"
                               "[CustomModelProxyManager] EnsureInitialized done\n"),
              std::string::npos)
        << after_first;

    auto again = ensure("A");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tunnel_id, "tunnel-A-1");
    EXPECT_EQ(script->builds, 1);
    // Cutting off what the first call logged leaves the lines of the second. Without that, the
    // missing "done" line could not be checked, because the first call wrote one.
    const std::string second = logs.text().substr(after_first.size());
    EXPECT_NE(second.find("[CustomModelProxyManager] connection healthy"), std::string::npos);
    EXPECT_EQ(second.find("EnsureInitialized done"), std::string::npos);

    auto other = ensure("B");
    ASSERT_TRUE(other);
    // The old tunnel was healthy, so it is replaced because of the user alone: it is shut down
    // once, and the new one carries build number 2.
    EXPECT_EQ(*other, (ProxyClientInfo{"tunnel-B-2", "B"}));
    EXPECT_EQ(script->shutdowns, 1);
    EXPECT_NE(logs.text().find("[CustomModelProxyManager] closing old tunnel"), std::string::npos);
    EXPECT_EQ(current(), std::optional<ProxyClientInfo>(ProxyClientInfo{"tunnel-B-2", "B"}));
    EXPECT_NE(logs.text().find("[CustomModelProxyManager] GetClient, has_state=true"), std::string::npos);
}

TEST_F(ProxyManagerTest, UnhealthyTunnelReconnectsOrIsRebuilt) {
    ASSERT_TRUE(ensure("A"));
    // Set after the first tunnel was built, and left false for the rest of the test, so both later
    // calls take the unhealthy path.
    script->healthy = false;
    http_test::LogCapture logs;
    auto reconnected = ensure("A");
    ASSERT_TRUE(reconnected);
    // The id is unchanged, so the reconnect kept the existing tunnel and no build took place.
    EXPECT_EQ(reconnected->tunnel_id, "tunnel-A-1");
    EXPECT_NE(logs.text().find("[CustomModelProxyManager] connection unhealthy, reconnecting"), std::string::npos);
    EXPECT_NE(logs.text().find("Tunnel reconnected successfully for user: A"), std::string::npos);

    script->reconnect_ok = false;
    script->shutdown_ok = false;  // a failed close of the old tunnel does not stop the rebuild
    auto rebuilt = ensure("A");
    ASSERT_TRUE(rebuilt);
    // With reconnecting refused, the old tunnel is closed and number 2 is built. The close counts
    // once although it reported a failure.
    EXPECT_EQ(rebuilt->tunnel_id, "tunnel-A-2");
    EXPECT_NE(logs.text().find("Failed to reconnect tunnel for user A: tunnel is shut down"), std::string::npos);
    EXPECT_EQ(script->shutdowns, 1);
}

TEST_F(ProxyManagerTest, FailedOrEmptyBuildsLeaveNoTunnel) {
    script->fail_build = true;
    http_test::LogCapture logs;
    auto failed = ensure("A");
    ASSERT_FALSE(failed);
    // The builder's own code and message reach the caller unchanged, so the cause of the failure
    // is not hidden behind a general error.
    EXPECT_EQ(failed.error().code, 77);
    EXPECT_EQ(failed.error().message, "Custom model proxy WS host not configured");
    // In this order; another thread's line may fall between them.
    const std::string text = logs.text();
    const auto built = text.find("[CustomModelProxyManager] build result: false\n");
    ASSERT_NE(built, std::string::npos);
    EXPECT_NE(text.find("[CustomModelProxyManager] EnsureInitialized done", built), std::string::npos);
    EXPECT_EQ(current(), std::nullopt);
    EXPECT_NE(logs.text().find("[CustomModelProxyManager] GetClient, has_state=false"), std::string::npos);

    script->fail_build = false;
    script->build_nothing = true;
    auto empty = ensure("A");
    ASSERT_FALSE(empty);
    // A null tunnel brings no error of its own, so the manager supplies its code and message here.
    // Without that check, a caller would be told of success with no tunnel behind it.
    EXPECT_EQ(empty.error().code, proxy_manager_error_code);
    EXPECT_EQ(empty.error().message, "Failed to get custom model proxy client");
}

TEST_F(ProxyManagerTest, CloseShutsTheTunnelDownOnce) {
    http_test::LogCapture logs;
    EXPECT_TRUE(http_test::run(manager.close()));
    // With no tunnel there is nothing to close: the call succeeds and logs nothing.
    EXPECT_EQ(logs.text(), "");
    ASSERT_TRUE(ensure("A"));
    EXPECT_TRUE(http_test::run(manager.close()));
    EXPECT_NE(logs.text().find("Custom model proxy client closed successfully"), std::string::npos);
    EXPECT_EQ(current(), std::nullopt);

    // The earlier close left the manager usable, so the same user gets a new tunnel.
    ASSERT_TRUE(ensure("A"));
    script->shutdown_ok = false;
    auto failed = http_test::run(manager.close());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, proxy_manager_error_code);
    EXPECT_EQ(failed.error().message, "Failed to close custom model proxy client: close timed out");
    // Even after a failed close the manager lets go of the tunnel, so the next `ensure` builds a
    // new one instead of using one that is half closed.
    EXPECT_EQ(current(), std::nullopt);
    // One shutdown for each of the two tunnels; the first close, with none open, added nothing.
    EXPECT_EQ(script->shutdowns, 2);
}

TEST_F(ProxyManagerTest, ConcurrentEnsuresForOneUserBuildOnce) {
    std::vector<std::future<std::expected<ProxyClientInfo, base::Status>>> calls;
    // All eight calls are started before the first result is awaited, so they can overlap. One has
    // to build, and the others must find its tunnel; if two had built, the counter would be 2 and
    // some ids would differ.
    for (int i = 0; i < 8; ++i)
        calls.push_back(boost::asio::co_spawn(base::task_runtime().executor(),
                                              manager.ensure_initialized(config_of("A")),
                                              boost::asio::use_future));
    for (auto& c : calls) {
        auto info = c.get();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->tunnel_id, "tunnel-A-1");
    }
    EXPECT_EQ(script->builds, 1);
}

TEST(ProcessProxyManager, NotCreatedUntilTheFirstEnsure) {
    auto script = std::make_shared<TunnelScript>();
    CustomModelProxy proxy(base::task_runtime().executor(), fake_builder(script));
    // Asking for the id and closing both have to work before there is a manager, and neither may
    // start a build, as the zero below confirms.
    EXPECT_EQ(http_test::run(proxy.get_custom_model_proxy_tunnel_id()), std::nullopt);
    EXPECT_TRUE(http_test::run(proxy.close_custom_model_proxy_client()));
    EXPECT_EQ(script->builds, 0);
    auto info = http_test::run(proxy.ensure_initialize_custom_model_proxy(config_of("U")));
    ASSERT_TRUE(info);
    EXPECT_EQ(http_test::run(proxy.get_custom_model_proxy_tunnel_id()), std::optional<ProxyClientInfo>(*info));
    EXPECT_TRUE(http_test::run(proxy.close_custom_model_proxy_client()));
    EXPECT_EQ(http_test::run(proxy.get_custom_model_proxy_tunnel_id()), std::nullopt);
}

// What the tunnel is built from: the request's common headers, the user's id, region and scope, and
// the relay's fallback settings when the configuration has them.
TEST(ProcessProxyManager, ATunnelIsBuiltFromTheRequestsHeadersUserAndFallbackSettings) {
    // The builder runs on the task runtime and not in the test's own code, hence the lock. Both
    // variables are declared before `proxy` because the builder holds references to them and must
    // not outlive them.
    std::mutex m;
    std::vector<ProxyClientConfig> built;
    ProxyTunnelBuilder capture = [&](ProxyClientConfig config)
        -> boost::asio::awaitable<std::expected<std::unique_ptr<ProxyTunnel>, base::Status>> {
        {
            std::lock_guard lock(m);
            built.push_back(config);
        }
        // The tunnel gets a fresh script, so it starts out healthy, and its id has no build
        // number. Builds are counted by the size of `built` instead.
        co_return std::make_unique<FakeTunnel>(std::make_shared<TunnelScript>(), "tunnel-" + config.user_id);
    };
    auto proxy = std::make_shared<CustomModelProxy>(base::task_runtime().executor(), capture);
    chat::AgentContext context;
    context.user_info.user_id = "u-9";
    context.user_info.region = "eu";
    context.user_info.scope = "saas";
    context.user_info.token = "tok-9";
    dynamic_config::CustomModelFallbackConfig fallback;
    fallback.enabled = true;
    fallback.poll_interval_ms = 250;
    fallback.max_send_retries = 4;
    std::optional<dynamic_config::CustomModelFallbackConfig> settings = fallback;
    // Wraps a fixed value in the kind of callable that the tunnel lookup asks for its settings.
    // The value is captured by copy, since the returned lambda outlives this call.
    auto with = [&](std::optional<dynamic_config::CustomModelFallbackConfig> given) {
        return [given](chat::AgentContext) -> boost::asio::awaitable<std::optional<dynamic_config::CustomModelFallbackConfig>> {
            co_return given;
        };
    };

    auto tunnel = http_test::run(bootstrap::custom_model_tunnel_id(proxy, context, with(settings)));
    ASSERT_TRUE(tunnel) << tunnel.error().message;
    EXPECT_EQ(*tunnel, "tunnel-u-9");
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].user_id, "u-9");
    EXPECT_EQ(built[0].region, "eu");
    EXPECT_EQ(built[0].scope, "saas");
    ASSERT_TRUE(built[0].fallback);
    EXPECT_TRUE(built[0].fallback->enabled);
    EXPECT_EQ(built[0].fallback->poll_interval_ms, 250u);
    EXPECT_EQ(built[0].fallback->max_send_retries, 4u);
    // Only the value is looked for, so the test shows that the user's token is among the headers
    // without fixing the header's name.
    EXPECT_TRUE(std::any_of(built[0].headers.begin(), built[0].headers.end(),
                            [](const auto& header) { return header.second == "tok-9"; }));

    // Another user, and no fallback settings: a new tunnel without them.
    context.user_info.user_id = "u-10";
    // The user id has to change here: the same user would keep the healthy tunnel, no build would
    // follow, and the missing fallback settings could not be seen.
    ASSERT_TRUE(http_test::run(bootstrap::custom_model_tunnel_id(proxy, context, with(std::nullopt))));
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[1].user_id, "u-10");
    EXPECT_FALSE(built[1].fallback);
}

}  // namespace
}  // namespace corvo::model

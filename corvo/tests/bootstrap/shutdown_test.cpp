// BP_Shutdown cancels the background task set once start-up has installed its hook.

#include "bootstrap/bootstrap.hpp"
#include "domain/history_v2/history_tasks.hpp"
#include "infrastructure/telemetry/background.hpp"

#include "zuka/ipc/plugin_abi.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace corvo::bootstrap {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A report that waits on its send for an hour; `started` is set once it is suspended.
asio::awaitable<void> slow_report(std::shared_ptr<std::promise<void>> started, std::shared_ptr<std::atomic<bool>> sent) {
    asio::steady_timer send(co_await asio::this_coro::executor, std::chrono::hours(1));
    started->set_value();
    co_await send.async_wait(asio::use_awaitable);
    sent->store(true);
}

void start_report(std::shared_ptr<std::atomic<bool>> sent) {
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    telemetry::spawn_background(slow_report(std::move(started), std::move(sent)));
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
}

TEST(Shutdown, CancelsAReportInFlightOnlyWithTheHookInstalled) {
    auto sent = std::make_shared<std::atomic<bool>>(false);
    start_report(sent);
    ASSERT_EQ(telemetry::background_tasks_in_flight(), 1u);

    BP_Shutdown();  // no hook yet: the servers stop, the report keeps waiting
    EXPECT_FALSE(telemetry::wait_background_idle(50ms));

    install_shutdown_hook();
    BP_Shutdown();
    EXPECT_TRUE(telemetry::wait_background_idle(10s));
    EXPECT_FALSE(sent->load());

    // tasks started after a shutdown belong to a fresh set, and the hook cancels them as well
    start_report(sent);
    BP_Shutdown();
    EXPECT_TRUE(telemetry::wait_background_idle(10s));
    EXPECT_FALSE(sent->load());
}

TEST(Shutdown, CancelsTheHistorysBackgroundWork) {
    auto sent = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    history_v2::spawn_history_task(slow_report(std::move(started), sent));
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(history_v2::history_tasks_in_flight(), 1u);

    install_shutdown_hook();
    BP_Shutdown();
    EXPECT_TRUE(history_v2::wait_history_tasks_idle(10s));
    EXPECT_FALSE(sent->load());
}

}  // namespace
}  // namespace corvo::bootstrap

// BP_Shutdown cancels the background task set once start-up has installed its hook.

#include "ai_config/source.hpp"
#include "bootstrap/bootstrap.hpp"
#include "domain/history_v2/history_tasks.hpp"
#include "domain/model/model_info_sync.hpp"
#include "infrastructure/dal/backup.hpp"
#include "infrastructure/net_timeout/request_watchdog.hpp"
#include "infrastructure/telemetry/background.hpp"
#include "infrastructure/towel/rpc.hpp"
#include "infrastructure/transport/websocket.hpp"

#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"

#include "zuka/ipc/plugin_abi.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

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

// Each set of the library's background work: BP_Shutdown has ended its task when it returns.
TEST(Shutdown, EndsTheTasksOfEverySetBeforeItReturns) {
    struct Case {
        const char* name;
        base::TaskSet& set;
    };
    const Case cases[] = {
        {"serving", serving_tasks()},
        {"IPC connections", towel::connection_tasks()},
        {"WebSocket connections", transport::connection_tasks()},
        {"boot configuration stream", ai_config::boot_config_tasks()},
        {"model sync", model::model_sync_tasks()},
        {"database backup", dal::backup_tasks()},
        {"request watchdogs", net_timeout::watchdog_tasks()},
    };
    install_shutdown_hook();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = std::make_shared<std::atomic<bool>>(false);
        auto started = std::make_shared<std::promise<void>>();
        auto ready = started->get_future();
        c.set.spawn(slow_report(std::move(started), sent));
        ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(c.set.in_flight(), 1u);
        BP_Shutdown();
        EXPECT_EQ(c.set.in_flight(), 0u);  // awaited, not only cancelled
        EXPECT_FALSE(sent->load());
    }
}

// The backup loops end at BP_Shutdown while they wait for their next round.
TEST(Shutdown, EndsTheBackupLoops) {
    const auto dir = std::filesystem::temp_directory_path() / ("corvo-shutdown-backup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("KESTO_ENABLE_DATABASE_BACKUP", "true", 1);
    ::setenv("KESTO_DATABASE_BACKUP_INTERVAL", "3600000", 1);
    const std::string db = (dir / "missing.db").string();
    dal::start_backup_task(db, (dir / "backup.db").string(), "passphrase");
    dal::start_size_report_task(db);
    ::unsetenv("KESTO_ENABLE_DATABASE_BACKUP");
    ::unsetenv("KESTO_DATABASE_BACKUP_INTERVAL");
    EXPECT_EQ(dal::backup_tasks().in_flight(), 2u);
    install_shutdown_hook();
    BP_Shutdown();
    EXPECT_EQ(dal::backup_tasks().in_flight(), 0u);
    std::filesystem::remove_all(dir);
}

// A start-up in a step that nothing interrupts (the database's migrations, on the blocking pool):
// once the step returns, it starts one of the step's loops before it ends at its next wait.
asio::awaitable<void> start_up_in_a_step(std::shared_ptr<std::promise<void>> in_step,
                                         std::shared_ptr<std::atomic<bool>> sent) {
    auto step = [in_step] {
        in_step->set_value();
        std::this_thread::sleep_for(300ms);
        return true;
    };
    co_await base::run_blocking(std::move(step));
    dal::backup_tasks().spawn(slow_report(std::make_shared<std::promise<void>>(), std::move(sent)));
    asio::steady_timer next(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await next.async_wait(asio::use_awaitable);
}

// BP_Shutdown during that step ends the loop with the rest instead of waiting its whole wait for it.
TEST(Shutdown, EndsTheLoopsAStartUpStoppedInAStepStillStarts) {
    install_shutdown_hook();
    auto in_step = std::make_shared<std::promise<void>>();
    auto ready = in_step->get_future();
    auto sent = std::make_shared<std::atomic<bool>>(false);
    serving_tasks().spawn(start_up_in_a_step(std::move(in_step), sent));
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
    const auto began = std::chrono::steady_clock::now();
    BP_Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(serving_tasks().in_flight(), 0u);
    EXPECT_EQ(dal::backup_tasks().in_flight(), 0u);
    EXPECT_FALSE(sent->load());
}

}  // namespace
}  // namespace corvo::bootstrap

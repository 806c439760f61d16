// The agent database's optimisation step as the composition root supplies it to the chat service.

#include "../dal/helpers.hpp"

#include "bootstrap/database_optimization.hpp"
#include "bootstrap/domain_module.hpp"
#include "domain/chat/chat_service.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/task_set.hpp"
#include "corvo/base/trace.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

using namespace corvo;
namespace asio = boost::asio;
using dal_test::run;

// Opens a database in a directory of its own. The constructor throws on failure because the fatal
// test assertions cannot be used in a constructor.
struct Database {
    dal_test::TempDir dir{"corvo-db-optimization-"};
    // Declared after dir, so it is destroyed before it; the destructor's body has already waited
    // for the connection to close by then.
    dal::AgentDbConnection db;
    Database() {
        auto opened = run(dal::init_database(dir.file("database.db"), "db-optimization-test"));
        if (!opened) throw std::runtime_error(opened.error().display());
        db = std::move(*opened);
    }
    ~Database() { run(db.close_and_wait()); }
};

// In SQLite the cache size belongs to a connection, not to the file, so the value is read through
// the write connection. A failed lease or query gives 0, which differs from the tuned value the
// test expects.
asio::awaitable<std::int64_t> cache_size_of(const dal::AgentDbConnection& db) {
    auto lease = co_await db.write.acquire();
    if (!lease) co_return 0;
    auto row = lease->conn().query_first({"PRAGMA cache_size", {}});
    co_return row && *row ? (*row)->get_int("cache_size").value_or(0) : 0;
}

// The service is held by value, so it stays alive while the coroutine is suspended. The flag is a
// plain pointer and must outlive the run.
asio::awaitable<void> chat_once(std::shared_ptr<chat::ChatService> service, chat::ChatServiceRequest request,
                                bool* started) {
    auto stream = co_await service->chat(std::move(request));
    *started = stream.has_value();
}

// The tuning is decided once per process: this test comes first (ctest runs each test alone).
TEST(DatabaseOptimization, TheStepTunesTheDatabaseFromTheDynamicConfigurationsMacEntry) {
    Database store;
    // Declared before the cache, whose fetch function holds a reference to it, so the counter is
    // destroyed last.
    std::atomic<int> fetches{0};
    dynamic_config::DynamicConfigCache::Options options;
    options.fetch = [&fetches](chat::AgentContext, std::uint64_t) -> asio::awaitable<dynamic_config::FetchResult> {
        ++fetches;
        dynamic_config::SqliteOptimizationPlatformParams mac, windows;
        mac.enable = true;
        mac.cache_size = -12000;
        windows.enable = true;
        // Differs from the mac entry's -12000, so taking the wrong platform's entry would show in
        // the value read back.
        windows.cache_size = -1;
        dynamic_config::DynamicConfigData document;
        document.kesto_app.sqlite_optimization = dynamic_config::SqliteOptimizationPlatformConfig{mac, windows};
        co_return document;
    };
    dynamic_config::DynamicConfigCache cache(std::move(options));
    auto step = bootstrap::database_optimization_step(store.db, &cache);
    EXPECT_TRUE(run(step(chat::AgentContext{})));
    EXPECT_EQ(run(cache_size_of(store.db)), -12000);
    EXPECT_EQ(fetches.load(), 1);
}

TEST(DatabaseOptimization, TheModulesChatServiceRecordsTheStepsAnswerOnTheChatsTimingEntry) {
    Database store;
    auto module = bootstrap::build_domain_module(store.db);
    auto service = module->get_global<std::shared_ptr<chat::ChatService>>();
    auto impl = std::dynamic_pointer_cast<chat::ChatServiceImpl>(service);
    ASSERT_TRUE(impl);

    base::Span span("database-optimization-test");
    const std::string trace_id = span.trace_id();
    const std::string key = telemetry::timing_events_key(trace_id, telemetry::TimingKind::chat);
    telemetry::start_timing_events(trace_id, telemetry::TimingKind::chat);
    // Without a project the chat is refused, after the step has started.
    chat::ChatServiceRequest request;
    request.agent_context = std::make_shared<chat::AgentContext>();
    request.session_id = "s-1";
    // Starts as true, so the false checked below can come only from the chat's answer.
    bool started = true;
    run(base::in_trace(span, chat_once(service, std::move(request), &started)));
    EXPECT_FALSE(started);
    // The refusal can come back while the step is still running among the turn's tasks. Reading
    // the record before they are idle would race with the step's answer.
    ASSERT_TRUE(impl->turn_tasks().wait_idle(std::chrono::seconds(30)));
    auto record = telemetry::timing_record_of(key);
    ASSERT_TRUE(record);
    // Checks that an answer was recorded, not which one, as the tuning is decided once per
    // process.
    EXPECT_TRUE(record->enable_db_opt.has_value());
    // The timing entries outlive the test, so the one started above is taken out again.
    telemetry::remove_timing_events(trace_id, telemetry::TimingKind::chat);
}

}  // namespace

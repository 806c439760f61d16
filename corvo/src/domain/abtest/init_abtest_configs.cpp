#include "domain/abtest/init_abtest_configs.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace corvo::abtest {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> shallow_memento_job(std::shared_ptr<AbTestConfigService> abtest,
                                          chat::AgentContext context) {
    auto r = co_await abtest->get_abtest_shallow_memento_with_fetch(std::move(context), 1000);
    if (!r) CORVO_LOG_WARN("[init_abtest_configs] Failed to initialize ShallowMemento ABTest config: {}", r.error());
}

asio::awaitable<void> core_memory_job(std::shared_ptr<AbTestConfigService> abtest,
                                      chat::AgentContext context) {
    auto r = co_await abtest->get_abtest_core_memory_with_fetch(std::move(context), 1000);
    if (!r) CORVO_LOG_WARN("[init_abtest_configs] Failed to initialize CoreMemory ABTest config: {}", r.error());
}

asio::awaitable<void> builtin_skills_job(SyncBuiltinSkills sync_skills, chat::AgentContext context) {
    co_await sync_skills(std::move(context));
}

// A job that ended by an exception is a bug in that job only: logged, and the others go on.
void log_bug(const std::exception_ptr& e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        CORVO_LOG_ERROR("[init_abtest_configs] job panicked: {}", ex.what());
    } catch (...) {
        CORVO_LOG_ERROR("[init_abtest_configs] job panicked");
    }
}

}  // namespace

asio::awaitable<void> init_abtest_configs(chat::AgentContext context,
                                          std::shared_ptr<AbTestConfigService> abtest,
                                          SyncBuiltinSkills sync_skills) {
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, shallow_memento_job(abtest, context), asio::deferred),
        asio::co_spawn(ex, core_memory_job(abtest, context), asio::deferred),
        asio::co_spawn(ex, builtin_skills_job(std::move(sync_skills), context), asio::deferred));
    auto wait = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, shallow, core, sync] = co_await std::move(wait);
    (void)order;
    log_bug(shallow);
    log_bug(core);
    log_bug(sync);
}

void start_init_abtest_configs(chat::AgentContext context, std::shared_ptr<AbTestConfigService> abtest,
                               SyncBuiltinSkills sync_skills) {
    if (!abtest || !sync_skills) return;
    abtest_init_tasks().spawn(init_abtest_configs(std::move(context), std::move(abtest), std::move(sync_skills)));
}

base::TaskSet& abtest_init_tasks() {
    static auto* set = new base::TaskSet("[init_abtest_configs]");
    return *set;
}

}  // namespace corvo::abtest

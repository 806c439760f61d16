#include "domain/abtest/abtest_config_service.hpp"

#include "domain/records/adapter/ide_command/typed_commands.hpp"

#include "corvo/base/log.hpp"

namespace corvo::abtest {

namespace asio = boost::asio;

namespace {

template <class R>
AbTestConfigServiceImpl::Fetch<R> ide_fetch(ide_command::ABTestKey key) {
    return [key](chat::AgentContext context, std::uint64_t timeout_ms) -> asio::awaitable<std::expected<R, std::string>> {
        auto r = co_await ide_command::fetch_abtest_config<R>(std::move(context), key, timeout_ms);
        if (!r) co_return std::unexpected(r.error().display());
        co_return std::move(*r);
    };
}

}  // namespace

AbTestConfigServiceImpl::AbTestConfigServiceImpl(Fetch<ABTestShallowMemento> shallow, Fetch<ABTestCoreMemory> core,
                                                 Clock clock)
    : shallow_fetch_(shallow ? std::move(shallow) : ide_fetch<ABTestShallowMemento>(ide_command::ABTestKey::shallow_memento)),
      core_fetch_(core ? std::move(core) : ide_fetch<ABTestCoreMemory>(ide_command::ABTestKey::core_memory)),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

template <class R>
asio::awaitable<std::expected<R, std::string>> AbTestConfigServiceImpl::get(Cache<R>& cache, Fetch<R> fetch,
                                                                            std::string name, chat::AgentContext context,
                                                                            std::optional<std::uint64_t> timeout_ms) {
    const std::string user = context.user_info.user_id;
    {
        std::lock_guard lock(cache.m);
        if (cache.user && *cache.user != user) {
            CORVO_LOG_INFO("[get_abtest] {} user changed, clear cache", name);
            cache.value.reset();
        }
        cache.user = user;
        if (cache.value && clock_() - cache.fetched_at < abtest_cache_ttl) co_return *cache.value;
    }
    auto fetched = co_await fetch(std::move(context), timeout_ms.value_or(60000));
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    std::lock_guard lock(cache.m);
    if (cache.user == user) {
        cache.value = *fetched;
        cache.fetched_at = clock_();
    }
    co_return std::move(*fetched);
}

asio::awaitable<std::expected<ABTestShallowMemento, std::string>>
AbTestConfigServiceImpl::get_abtest_shallow_memento_with_fetch(chat::AgentContext context,
                                                               std::optional<std::uint64_t> timeout_ms) {
    co_return co_await get(shallow_, shallow_fetch_, std::string("ABTestShallowMemento"), std::move(context), timeout_ms);
}

asio::awaitable<std::expected<ABTestCoreMemory, std::string>> AbTestConfigServiceImpl::get_abtest_core_memory_with_fetch(
    chat::AgentContext context, std::optional<std::uint64_t> timeout_ms) {
    co_return co_await get(core_, core_fetch_, std::string("ABTestCoreMemory"), std::move(context), timeout_ms);
}

}  // namespace corvo::abtest

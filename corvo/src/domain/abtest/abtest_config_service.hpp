#pragma once
// The A/B configurations the IDE serves, cached per user with a time-to-live.

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/adapter/ide_command/abtest_core_memory.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace corvo::abtest {

using ide_command::ABTestCoreMemory;
using ide_command::ABTestShallowMemento;

inline constexpr std::chrono::seconds abtest_cache_ttl{270};

class AbTestConfigService {
public:
    virtual ~AbTestConfigService() = default;
    // The record from the cache, asking the IDE when the cache is empty, expired or filled for
    // another user (waiting `timeout_ms`, 60000 when absent); an error text otherwise.
    virtual boost::asio::awaitable<std::expected<ABTestShallowMemento, std::string>>
    get_abtest_shallow_memento_with_fetch(chat::AgentContext context,
                                          std::optional<std::uint64_t> timeout_ms = std::nullopt) = 0;
    virtual boost::asio::awaitable<std::expected<ABTestCoreMemory, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t> timeout_ms = std::nullopt) = 0;
};

class AbTestConfigServiceImpl final : public AbTestConfigService {
public:
    template <class R>
    using Fetch = std::function<boost::asio::awaitable<std::expected<R, std::string>>(chat::AgentContext,
                                                                                      std::uint64_t timeout_ms)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Without fetches, the IDE command "kesto.event.getABTestConfigByKey".
    explicit AbTestConfigServiceImpl(Fetch<ABTestShallowMemento> shallow = {}, Fetch<ABTestCoreMemory> core = {},
                                     Clock clock = {});

    boost::asio::awaitable<std::expected<ABTestShallowMemento, std::string>> get_abtest_shallow_memento_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t> timeout_ms = std::nullopt) override;
    boost::asio::awaitable<std::expected<ABTestCoreMemory, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t> timeout_ms = std::nullopt) override;

    template <class R>
    struct Cache {
        std::mutex m;
        std::optional<std::string> user;
        std::optional<R> value;
        std::chrono::steady_clock::time_point fetched_at{};
    };

private:
    template <class R>
    boost::asio::awaitable<std::expected<R, std::string>> get(Cache<R>& cache, Fetch<R> fetch, std::string name,
                                                              chat::AgentContext context,
                                                              std::optional<std::uint64_t> timeout_ms);

    Fetch<ABTestShallowMemento> shallow_fetch_;
    Fetch<ABTestCoreMemory> core_fetch_;
    Clock clock_;
    Cache<ABTestShallowMemento> shallow_;
    Cache<ABTestCoreMemory> core_;
};

}  // namespace corvo::abtest

#pragma once
// One A/B key's cache: filled once while the caller waits, served for 270 s, then refreshed while
// the caller waits or by one background task of the service's set. An entry remembers the user it
// was fetched for; a user change resets it to the default record, and a refresh for another user
// never stores over it.

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"

#include "corvo/base/async_rw_lock.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::abtest {

inline constexpr std::chrono::seconds abtest_cache_ttl{270};

template <class R>
class AbTestCache {
public:
    using Result = std::expected<R, ide_command::IdeCommandInvokeError>;
    using Fetch = std::function<boost::asio::awaitable<Result>(chat::AgentContext, std::uint64_t timeout_ms)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Names {
        std::string record;  // "ABTestCoreMemory"
        std::string getter;  // "get_abtest_core_memory_with_fetch"
    };

    AbTestCache(Names names, Fetch fetch, Clock clock, base::TaskSet& refreshes)
        : core_(std::make_shared<Core>(std::move(names), std::move(fetch), std::move(clock))), refreshes_(refreshes) {}

    // `context` must outlive the awaited call; a background refresh takes a copy.
    boost::asio::awaitable<Result> get(const chat::AgentContext& context, std::uint64_t timeout_ms,
                                       bool refresh_in_background) {
        // Fast path: a fresh entry of this user and a free cache lock. Its frame is kept small, so
        // that the runtime's recycled frame memory serves it without an allocation.
        if (auto hit = try_fresh(context.user_info.user_id)) co_return std::move(*hit);
        co_return co_await get_waiting(context, timeout_ms, refresh_in_background);
    }

private:
    boost::asio::awaitable<Result> get_waiting(const chat::AgentContext& context, std::uint64_t timeout_ms,
                                               bool refresh_in_background) {
        const std::string& user = context.user_info.user_id;
        auto core = core_;
        {
            auto last = co_await core->last_user.write();
            if (*last && **last != user) {
                auto cache = co_await core->cache.write();
                if (*cache) {
                    CORVO_LOG_INFO("[get_abtest] {} user changed, clear cache", core->names.record);
                    *cache = Entry{R{}, core->clock() - one_year, user};
                }
            }
            *last = user;
        }

        if (!co_await core->filled()) {
            auto guard = co_await core->fill_guard.write();
            if (!co_await core->filled()) {
                auto fetched = co_await core->fetch(context, timeout_ms);
                if (!fetched) co_return std::unexpected(std::move(fetched.error()));
                auto cache = co_await core->cache.write();
                if (!*cache) {
                    *cache = Entry{*fetched, core->clock(), user};
                    co_return std::move(*fetched);
                }
            }
        }

        R copy;
        {
            auto cache = co_await core->cache.read();
            const Entry& entry = **cache;
            // An entry of another user is served as the default record, stale.
            if (entry.user == user) {
                copy = entry.value;
                if (!core->stale(entry)) co_return copy;
            }
        }

        if (refresh_in_background) {
            if (!core->refreshing.exchange(true)) refreshes_.spawn(refresh_abtest_cache(core, context, timeout_ms));
            co_return copy;
        }

        auto cache = core->cache.try_write();
        if (!cache) co_return copy;
        Entry& entry = ***cache;
        if (entry.user == user && !core->stale(entry)) co_return entry.value;
        CORVO_LOG_DEBUG("[DynamicConfigGeneratedFetch] refresh cache and then return cache, fn_name: {}, ttl: {}s",
                        core->names.getter, abtest_cache_ttl.count());
        auto fetched = co_await core->fetch(context, timeout_ms);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        entry = Entry{*fetched, core->clock(), user};
        co_return std::move(*fetched);
    }

    static constexpr std::chrono::seconds one_year{31536000};

    // An entry holds the user it was fetched for, and a user change replaces it under the last-user
    // lock, so a fresh entry of this user needs no user check.
    std::optional<R> try_fresh(const std::string& user) {
        auto cache = core_->cache.try_read();
        if (!cache || !**cache) return std::nullopt;
        const Entry& entry = ***cache;
        if (entry.user != user || core_->stale(entry)) return std::nullopt;
        return entry.value;
    }

    struct Entry {
        R value;
        std::chrono::steady_clock::time_point fetched_at;
        std::string user;
    };

    struct Core {
        Core(Names n, Fetch f, Clock c) : names(std::move(n)), fetch(std::move(f)), clock(std::move(c)) {}
        bool stale(const Entry& e) const { return clock() - e.fetched_at >= abtest_cache_ttl; }
        boost::asio::awaitable<bool> filled() {
            auto held = co_await cache.read();
            co_return held->has_value();
        }

        Names names;
        Fetch fetch;
        Clock clock;
        base::AsyncRwLock<std::optional<std::string>> last_user;
        base::AsyncRwLock<std::optional<Entry>> cache;
        base::AsyncRwLock<bool> fill_guard;
        std::atomic<bool> refreshing{false};
    };

    // The background refresh: at most one per key at a time; it stores only a later answer for the
    // user the entry is still kept for.
    static boost::asio::awaitable<void> refresh_abtest_cache(std::shared_ptr<Core> core, chat::AgentContext context,
                                                             std::uint64_t timeout_ms) {
        struct Done {
            Core& core;
            ~Done() { core.refreshing = false; }
        } done{*core};
        const std::string user = context.user_info.user_id;
        {
            auto cache = co_await core->cache.read();
            if ((*cache)->user != user || !core->stale(**cache)) co_return;
        }
        CORVO_LOG_INFO("[DynamicConfigGeneratedFetch] refresh cache and return cache directly, fn_name: {}, ttl: {}s",
                       core->names.getter, abtest_cache_ttl.count());
        auto fetched = co_await core->fetch(std::move(context), timeout_ms);
        if (!fetched) co_return;
        const auto fetched_at = core->clock();
        auto cache = co_await core->cache.write();
        Entry& entry = **cache;
        if (entry.user != user || fetched_at <= entry.fetched_at) co_return;
        entry = Entry{std::move(*fetched), fetched_at, user};
        CORVO_LOG_INFO("[DynamicConfigGeneratedFetch] refreshed cache fn_name: {}, ttl: {}s", core->names.getter,
                       abtest_cache_ttl.count());
    }

    std::shared_ptr<Core> core_;
    base::TaskSet& refreshes_;
};

}  // namespace corvo::abtest

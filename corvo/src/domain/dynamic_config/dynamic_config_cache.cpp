#include "domain/dynamic_config/dynamic_config_cache.hpp"

#include "domain/ide_command/typed_commands.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/cancellation.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <variant>

namespace corvo::dynamic_config {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// What a caller gets when its time-out passes before the cache is filled: the bridge's own
// time-out error, as if its command had timed out.
FetchError wait_timeout_error() { return FetchError::rpc("IDE Command timeout: Elapsed(())"); }

// Longest wait a timer is asked for.
constexpr std::uint64_t max_wait_ms = static_cast<std::uint64_t>(INT64_MAX / 1'000'000);

asio::awaitable<FetchResult> ask_ide(chat::AgentContext context, std::uint64_t timeout_ms) {
    co_return co_await ide_command::fetch_dynamic_config(context, timeout_ms);
}

}  // namespace

// One attempt to fill the empty cache; `done` is cancelled once it has ended, either way.
struct DynamicConfigCache::Fill {
    base::CancellationToken done;
};

struct DynamicConfigCache::State {
    Options options;
    mutable std::mutex m;
    std::shared_ptr<const CachedDynamicConfig> entry;
    std::shared_ptr<Fill> fill;  // the fill in flight while the cache is empty
    bool refreshing = false;
    base::CancellationToken stop;
    base::TaskSet refreshes{"[DynamicConfigGeneratedFetch]"};

    bool stale(const CachedDynamicConfig& e) const {
        auto age = options.clock() - e.fetched_at;
        if (age < std::chrono::steady_clock::duration::zero()) age = std::chrono::steady_clock::duration::zero();
        return age >= options.ttl;
    }
    std::string ttl_text() const {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.ttl).count()) + "s";
    }
};

// The turn of the caller that fills the cache. Ending it, also by dropping the caller, wakes the
// callers that wait for this fill; after a failure one of them takes the next turn.
class DynamicConfigCache::FillTurn {
public:
    FillTurn(std::shared_ptr<State> state, std::shared_ptr<Fill> fill) : state_(std::move(state)), fill_(std::move(fill)) {}
    FillTurn(const FillTurn&) = delete;
    FillTurn& operator=(const FillTurn&) = delete;
    ~FillTurn() { end(nullptr); }

    // Stores `entry` (when given) and ends the turn.
    void end(std::shared_ptr<const CachedDynamicConfig> entry) {
        if (!fill_) return;
        {
            std::lock_guard lock(state_->m);
            if (entry) state_->entry = std::move(entry);
            if (state_->fill == fill_) state_->fill.reset();
        }
        fill_->done.cancel();
        fill_.reset();
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Fill> fill_;
};

// Clears the refresh mark when the refresh task ends, also when its frame is dropped unrun.
class DynamicConfigCache::RefreshMark {
public:
    explicit RefreshMark(std::shared_ptr<State> state) : state_(std::move(state)) {}
    RefreshMark(RefreshMark&& o) noexcept : state_(std::move(o.state_)) {}
    RefreshMark& operator=(RefreshMark&&) = delete;
    ~RefreshMark() {
        if (!state_) return;
        std::lock_guard lock(state_->m);
        state_->refreshing = false;
    }

private:
    std::shared_ptr<State> state_;
};

DynamicConfigCache::DynamicConfigCache() : DynamicConfigCache(Options{}) {}

DynamicConfigCache::DynamicConfigCache(Options options) : state_(std::make_shared<State>()) {
    if (!options.fetch) options.fetch = &ask_ide;
    if (!options.clock) options.clock = &std::chrono::steady_clock::now;
    state_->options = std::move(options);
}

DynamicConfigCache::~DynamicConfigCache() { stop(); }

void DynamicConfigCache::stop() {
    state_->stop.cancel();
    state_->refreshes.cancel_all();
}

bool DynamicConfigCache::refreshing() const {
    std::lock_guard lock(state_->m);
    return state_->refreshing;
}

asio::awaitable<std::expected<CachedDynamicConfig, FetchError>> DynamicConfigCache::fetch_entry(
    std::shared_ptr<State> state, chat::AgentContext context, std::uint64_t timeout_ms) {
    auto fetched = co_await state->options.fetch(std::move(context), timeout_ms);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    CORVO_LOG_INFO("[IDECommandAdapter] Dynamic config updated, config: {}", json::debug_form(*fetched));
    co_return CachedDynamicConfig{std::move(*fetched), state->options.clock()};
}

asio::awaitable<void> DynamicConfigCache::refresh(std::shared_ptr<State> state, [[maybe_unused]] RefreshMark mark,
                                                  chat::AgentContext context, std::uint64_t timeout_ms) {
    {
        std::lock_guard lock(state->m);
        if (!state->entry || !state->stale(*state->entry)) co_return;
    }
    CORVO_LOG_INFO("[DynamicConfigGeneratedFetch] refresh cache and return cache directly, fn_name: "
                   "get_dynamic_config_with_fetch, ttl: {}",
                   state->ttl_text());
    auto fetching = fetch_entry(state, std::move(context), timeout_ms);
    auto outcome = co_await base::unless_cancelled(std::move(fetching), state->stop);
    if (!outcome) co_return;
    auto& fetched = *outcome;
    // a failed refresh keeps the cached document in service; the bridge has logged the failure
    if (!fetched) co_return;
    bool stored = false;
    {
        std::lock_guard lock(state->m);
        if (!state->entry || fetched->fetched_at > state->entry->fetched_at) {
            state->entry = std::make_shared<const CachedDynamicConfig>(std::move(*fetched));
            stored = true;
        }
    }
    if (stored)
        CORVO_LOG_INFO("[DynamicConfigGeneratedFetch] refreshed cache fn_name: get_dynamic_config_with_fetch, ttl: {}",
                       state->ttl_text());
}

asio::awaitable<FetchResult> DynamicConfigCache::get(chat::AgentContext context,
                                                     std::optional<std::uint64_t> timeout_ms) {
    auto state = state_;
    const std::uint64_t timeout = std::min(timeout_ms.value_or(default_fetch_timeout_ms), max_wait_ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);

    bool waited = false;
    for (;;) {
        std::shared_ptr<const CachedDynamicConfig> entry;
        std::shared_ptr<Fill> fill;
        bool own_turn = false;
        bool start_refresh = false;
        {
            std::lock_guard lock(state->m);
            entry = state->entry;
            if (entry) {
                if (state->stale(*entry) && !state->refreshing && !state->stop.is_cancelled()) {
                    state->refreshing = true;
                    start_refresh = true;
                }
            } else if (state->fill) {
                fill = state->fill;
            } else {
                fill = std::make_shared<Fill>();
                state->fill = fill;
                own_turn = true;
            }
        }

        if (entry) {
            if (start_refresh) {
                auto ex = co_await asio::this_coro::executor;
                auto task = refresh(state, RefreshMark(state), context, timeout);
                state->refreshes.spawn(std::move(task), std::move(ex));
            }
            co_return entry->document;
        }

        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (own_turn) {
            FillTurn turn(state, fill);
            // a caller that waited for a failed fill fetches with what is left of its time-out
            std::uint64_t fetch_timeout = waited ? static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0)) : timeout;
            if (fetch_timeout == 0) co_return std::unexpected(wait_timeout_error());
            auto fetched = co_await fetch_entry(state, context, fetch_timeout);
            if (!fetched) co_return std::unexpected(std::move(fetched.error()));
            auto stored = std::make_shared<const CachedDynamicConfig>(std::move(*fetched));
            turn.end(stored);
            co_return stored->document;
        }

        // Another caller is filling the cache: wait for its outcome, no longer than our own time-out.
        if (left.count() <= 0) co_return std::unexpected(wait_timeout_error());
        auto finished = fill->done.cancelled();
        auto outcome = co_await base::before(deadline, std::move(finished));
        if (!outcome) co_return std::unexpected(wait_timeout_error());
        waited = true;
        // filled: the next round reads the entry; failed: the next round takes a turn
    }
}

DynamicConfigCache& dynamic_config_cache() {
    // A running refresh holds the cache's shared state, not the cache.
    static DynamicConfigCache cache;
    return cache;
}

asio::awaitable<FetchResult> get_dynamic_config_with_fetch(chat::AgentContext context,
                                                           std::optional<std::uint64_t> timeout_ms) {
    co_return co_await dynamic_config_cache().get(context, timeout_ms);
}

}  // namespace corvo::dynamic_config

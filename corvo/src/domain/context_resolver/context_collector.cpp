#include "domain/context_resolver/context_collector.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

namespace corvo::context_resolver {

namespace asio = boost::asio;

namespace {

std::string missing_text(std::string_view key) { return quoted_key(key) + " not found"; }

std::string key_list_text(const std::vector<std::string_view>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += quoted_key(keys[i]);
    }
    return out + "]";
}

// The resolvers of one call, each a unit started in key order on the caller's executor. A worker
// coroutine runs a unit and, while it is still inside the spawn that started it (every resolver so
// far answered without suspending), goes on with the next key itself; once a resolver suspends,
// the next key gets a worker of its own. So a resolver that answers at once costs no spawn. Each
// worker has its own cancellation signal, which only ever reaches its suspended unit. A unit's
// time limit is a timer armed only when the unit is still running once its worker's spawn has
// returned; the caller waits for the last worker through one stored completion. Cancelling the
// wait cancels every unit, and the wait still ends only when all of them have, so nothing outlives
// the call.
struct Collection {
    struct Worker;
    struct Unit {
        std::string_view key;
        std::shared_ptr<const ContextResolver> resolver;
        Worker* worker = nullptr;
        std::chrono::steady_clock::time_point started;
        std::optional<asio::steady_timer> deadline;
        std::optional<ContextResolverResult> result;
        std::string failure;  // an exception's text
        bool finished = false;
        bool aborted = false;
        bool timed_out = false;
    };
    struct Worker {
        asio::cancellation_signal cancel;
        Unit* unit = nullptr;  // the one it runs now
    };

    Collection(const std::vector<std::string_view>& keys, const ContextResolverContext& context,
               std::shared_ptr<const ResolverRegistry> registry, std::chrono::nanoseconds limit, bool unit_lines)
        : keys(keys), context(context), registry(std::move(registry)), limit(limit), unit_lines(unit_lines),
          units(keys.size()) {}

    // Logs the start of the next keys and the error lines of those without a resolver, and claims
    // the first one with a resolver; nothing when no key is left. Called by the collection, or by a worker while
    // it is inside its spawn: never by two at once.
    Unit* claim_next() {
        while (cursor < keys.size()) {
            const std::size_t i = cursor++;
            if (unit_lines) CORVO_LOG_INFO("context resolver {} start", quoted_key(keys[i]));
            auto& u = units[i];
            u.key = keys[i];
            auto resolver = registry ? registry->find(keys[i]) : nullptr;
            if (!resolver) {
                std::string text = missing_text(u.key);
                CORVO_LOG_ERROR("{}", text);
                if (unit_lines) CORVO_LOG_ERROR("context resolver error {}", text);
                continue;
            }
            u.resolver = std::move(resolver);
            u.started = std::chrono::steady_clock::now();
            return &u;
        }
        return nullptr;
    }

    const std::vector<std::string_view>& keys;
    const ContextResolverContext& context;
    std::shared_ptr<const ResolverRegistry> registry;
    std::chrono::nanoseconds limit;
    bool unit_lines;  // the collection's own start, finish and error lines

    std::vector<Unit> units;  // one per key; a unit without a resolver never starts
    std::deque<Worker> workers;  // units point into it
    std::size_t cursor = 0;       // the next key to claim
    std::mutex mutex;
    // The worker whose spawn is running on this thread now, if any.
    const Worker* spawning = nullptr;
    std::thread::id spawning_thread;
    std::size_t pending = 0;  // workers
    bool dropped = false;
    std::optional<asio::any_completion_handler<void()>> waiter;
};

void complete_waiter(std::optional<asio::any_completion_handler<void()>> waiter) {
    if (!waiter) return;
    asio::get_associated_cancellation_slot(*waiter).clear();
    auto handler = std::move(*waiter);
    auto ex = asio::get_associated_executor(handler);
    asio::dispatch(ex, std::move(handler));
}

// The time-out and error lines of one unit once it has ended; its outcome: the result the unit
// holds (null when it has none), which the caller takes. A key without a resolver had its lines
// when it was claimed.
std::expected<std::optional<ContextResolverResult>*, ResolveError> settle(Collection& c, Collection::Unit& u) {
    if (!u.resolver) return std::unexpected(ResolveError{missing_text(u.key)});
    std::expected<std::optional<ContextResolverResult>*, ResolveError> outcome;
    if (u.timed_out) {
        std::string text = "AI Native context resolver error, resolver " + quoted_key(u.key) + " timeout";
        CORVO_LOG_ERROR("{}", text);
        outcome = std::unexpected(ResolveError{std::move(text)});
    } else if (u.aborted) {
        return nullptr;
    } else if (!u.failure.empty()) {
        outcome = std::unexpected(ResolveError{std::move(u.failure)});
    } else {
        outcome = &u.result;
    }
    if (!c.unit_lines) return outcome;
    if (!outcome) CORVO_LOG_ERROR("context resolver error {}", outcome.error().message);
    else CORVO_LOG_INFO("context resolver {} finished", quoted_key(u.key));
    return outcome;
}

// A worker has ended: the last one completes the caller's wait, if it waits yet.
void end_worker(Collection& c, Collection::Worker& w) {
    std::optional<asio::any_completion_handler<void()>> waiter;
    {
        std::lock_guard lock(c.mutex);
        Collection::Unit* unit = w.unit;
        unit->finished = true;
        if (unit->deadline) unit->deadline->cancel();
        if (--c.pending == 0) waiter.swap(c.waiter);
    }
    complete_waiter(std::move(waiter));
}

asio::awaitable<void> run_worker(Collection* c, Collection::Worker* w) {
    for (;;) {
        Collection::Unit* u = w->unit;
        try {
            auto result = co_await u->resolver->resolve(c->context);
            if (result) result->elapsed = context::ElapsedTime::of(std::chrono::steady_clock::now() - u->started);
            u->result = std::move(result);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) u->aborted = true;
            else u->failure = e.what();
        } catch (const std::exception& e) {
            u->failure = e.what();
        } catch (...) {
            u->failure = "unknown failure";
        }
        {
            std::lock_guard lock(c->mutex);
            const bool inside_spawn = c->spawning == w && c->spawning_thread == std::this_thread::get_id();
            // Only a worker inside its spawn claims, so the lock held here keeps no one waiting.
            Collection::Unit* next = inside_spawn ? c->claim_next() : nullptr;
            if (next) {
                u->finished = true;
                next->worker = w;
                w->unit = next;
                continue;
            }
        }
        break;
    }
    // Counted out here rather than in the spawn's completion, which comes only after a round
    // through the executor: a collection whose resolvers all answered at once has nothing left
    // to wait for when the spawn returns.
    end_worker(*c, *w);
}

// Starts every key's unit and waits for all of them; the units, to be settled in key order.
// Throws operation_aborted when the wait was cancelled.
asio::awaitable<std::shared_ptr<Collection>> run_units(const std::vector<std::string_view>& keys,
                                                ContextResolverContext context,
                                                std::shared_ptr<const ResolverRegistry> registry,
                                                std::chrono::nanoseconds limit, bool unit_lines) {
    auto state = std::make_shared<Collection>(keys, context, std::move(registry), limit, unit_lines);
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        Collection::Unit* first = state->claim_next();
        if (!first) break;
        auto& w = state->workers.emplace_back();
        {
            std::lock_guard lock(state->mutex);
            ++state->pending;
            first->worker = &w;
            w.unit = first;
            state->spawning = &w;
            state->spawning_thread = std::this_thread::get_id();
        }
        // Runs inline up to a resolver's first suspension. The completion only keeps the
        // collection (the worker's signal and frame) alive until the spawn has wound up.
        asio::co_spawn(ex, run_worker(state.get(), &w),
                       asio::bind_cancellation_slot(w.cancel.slot(), [state](std::exception_ptr) {}));
        std::lock_guard lock(state->mutex);
        state->spawning = nullptr;
        Collection::Unit& u = *w.unit;
        if (u.finished || state->dropped) continue;
        u.deadline.emplace(ex, u.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
        u.deadline->async_wait([state, unit = &u](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;
            {
                std::lock_guard lock(state->mutex);
                if (unit->finished || state->dropped) return;
                unit->timed_out = true;
            }
            unit->worker->cancel.emit(asio::cancellation_type::terminal);
        });
    }

    auto wait = [state](auto handler) {
        std::unique_lock lock(state->mutex);
        if (state->pending == 0) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
        }
        // The stored handler keeps the caller's cancellation behind a slot of its own.
        state->waiter.emplace(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*state->waiter);
        if (slot.is_connected()) {
            slot.assign([state](asio::cancellation_type) {
                std::vector<asio::cancellation_signal*> signals;
                {
                    std::lock_guard inner(state->mutex);
                    if (state->dropped) return;
                    state->dropped = true;
                    for (auto& u : state->units) {
                        if (!u.resolver || u.finished) continue;
                        if (u.deadline) u.deadline->cancel();
                        signals.push_back(&u.worker->cancel);
                    }
                }
                for (auto* signal : signals) signal->emit(asio::cancellation_type::terminal);
            });
        }
    };
    bool waiting = false;
    {
        std::lock_guard lock(state->mutex);
        waiting = state->pending > 0;
    }
    if (waiting)
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait), asio::use_awaitable);

    bool dropped = false;
    {
        std::lock_guard lock(state->mutex);
        dropped = state->dropped;
    }
    if (dropped) throw boost::system::system_error(asio::error::operation_aborted);
    co_return state;
}

}  // namespace

asio::awaitable<std::vector<ContextResolverResult>> collect_contexts(context::ContextCollectorParams params,
                                                                     std::shared_ptr<const ResolverRegistry> registry,
                                                                     std::chrono::nanoseconds limit) {
    // The keys without repeats, first occurrence kept.
    std::vector<std::string_view> keys;
    keys.reserve(params.required_context_ids.size());
    if (params.required_context_ids.size() <= 64) {
        for (const auto& key : params.required_context_ids)
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    } else {
        std::set<std::string_view> seen;
        for (const auto& key : params.required_context_ids)
            if (seen.insert(key).second) keys.push_back(key);
    }
    CORVO_LOG_INFO("resolved_contexts ids: {}", key_list_text(keys));
    add_resolver_timing_mark("rs_06_resolvers_begin");
    std::vector<ContextResolverResult> out;
    if (keys.empty()) co_return out;

    auto state = co_await run_units(keys, params.context, std::move(registry), limit, true);
    out.reserve(keys.size());
    for (auto& unit : state->units) {
        auto outcome = settle(*state, unit);
        if (outcome && *outcome && **outcome) out.push_back(std::move(***outcome));
    }
    co_return out;
}

asio::awaitable<std::vector<ContextResolverResult>> collect_contexts(context::ContextCollectorParams params) {
    co_return co_await collect_contexts(std::move(params), get_resolver_registry(), resolver_time_limit);
}

asio::awaitable<std::expected<std::optional<ContextResolverResult>, ResolveError>> resolve_with_timeout(
    std::string key, ContextResolverContext context, std::shared_ptr<const ResolverRegistry> registry,
    std::chrono::nanoseconds limit) {
    std::vector<std::string_view> keys{key};
    auto state = co_await run_units(keys, context, std::move(registry), limit, false);
    auto outcome = settle(*state, state->units.front());
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return *outcome ? std::move(**outcome) : std::optional<ContextResolverResult>{};
}

}  // namespace corvo::context_resolver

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
#include <exception>
#include <mutex>
#include <set>

namespace corvo::context_resolver {

namespace asio = boost::asio;

namespace {

using Outcome = std::expected<std::optional<ContextResolverResult>, ResolveError>;

std::string key_list_text(const std::vector<std::string_view>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        out += quoted_key(keys[i]);
    }
    return out + "]";
}

// The resolvers of one call, each a unit started on the caller's executor with its own cancellation
// signal. A unit's time limit is a timer armed only when the unit is still running once started (a
// resolver that answers without suspending costs none); the caller waits for the last unit through
// one stored completion. Cancelling the wait cancels every unit, and the wait still ends only when
// all of them have, so nothing outlives the call.
struct Collection {
    struct Unit {
        std::string_view key;
        std::shared_ptr<const ContextResolver> resolver;
        std::chrono::steady_clock::time_point started;
        asio::cancellation_signal cancel;
        std::optional<asio::steady_timer> deadline;
        std::optional<ContextResolverResult> result;
        std::string failure;  // an exception's text
        bool finished = false;
        bool aborted = false;
        bool timed_out = false;
    };

    Collection(std::size_t count, const ContextResolverContext& context,
               std::shared_ptr<const ResolverRegistry> registry, std::chrono::nanoseconds limit, bool unit_lines)
        : context(context), registry(std::move(registry)), limit(limit), unit_lines(unit_lines), units(count) {}

    const ContextResolverContext& context;
    std::shared_ptr<const ResolverRegistry> registry;
    std::chrono::nanoseconds limit;
    bool unit_lines;  // the collection's own start, finish and error lines

    std::vector<Unit> units;  // one per key; a unit without a resolver never starts
    std::mutex mutex;
    std::size_t pending = 0;
    bool dropped = false;
    std::optional<asio::any_completion_handler<void()>> waiter;
};

// The time-out and error lines of one unit once it has ended; its outcome.
Outcome settle(Collection& c, Collection::Unit& u) {
    Outcome outcome;
    if (u.timed_out) {
        std::string text = "AI Native context resolver error, resolver " + quoted_key(u.key) + " timeout";
        CORVO_LOG_ERROR("{}", text);
        outcome = std::unexpected(ResolveError{std::move(text)});
    } else if (u.aborted) {
        return std::optional<ContextResolverResult>{};
    } else if (!u.failure.empty()) {
        outcome = std::unexpected(ResolveError{std::move(u.failure)});
    } else {
        outcome = std::move(u.result);
    }
    if (!c.unit_lines) return outcome;
    if (!outcome) CORVO_LOG_ERROR("context resolver error {}", outcome.error().message);
    else CORVO_LOG_INFO("context resolver {} finished", quoted_key(u.key));
    return outcome;
}

void complete_waiter(std::optional<asio::any_completion_handler<void()>> waiter) {
    if (!waiter) return;
    asio::get_associated_cancellation_slot(*waiter).clear();
    auto handler = std::move(*waiter);
    auto ex = asio::get_associated_executor(handler);
    asio::dispatch(ex, std::move(handler));
}

asio::awaitable<void> run_unit(Collection* c, Collection::Unit* u) {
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
    std::lock_guard lock(c->mutex);
    u->finished = true;
}

// Starts every key's unit and waits for all of them; the outcomes in key order. Throws
// operation_aborted when the wait was cancelled.
asio::awaitable<std::vector<Outcome>> run_units(const std::vector<std::string_view>& keys,
                                                const ContextResolverContext& context,
                                                std::shared_ptr<const ResolverRegistry> registry,
                                                std::chrono::nanoseconds limit, bool unit_lines) {
    auto state = std::make_shared<Collection>(keys.size(), context, std::move(registry), limit, unit_lines);
    auto ex = co_await asio::this_coro::executor;
    std::vector<Outcome> outcomes(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (unit_lines) CORVO_LOG_INFO("context resolver {} start", quoted_key(keys[i]));
        auto resolver = state->registry ? state->registry->find(keys[i]) : nullptr;
        if (!resolver) {
            std::string text = quoted_key(keys[i]) + " not found";
            CORVO_LOG_ERROR("{}", text);
            if (unit_lines) CORVO_LOG_ERROR("context resolver error {}", text);
            outcomes[i] = std::unexpected(ResolveError{std::move(text)});
            continue;
        }
        auto& u = state->units[i];
        u.key = keys[i];
        u.resolver = std::move(resolver);
        u.started = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(state->mutex);
            ++state->pending;
        }
        // Runs inline up to the resolver's first suspension.
        asio::co_spawn(ex, run_unit(state.get(), &u),
                       asio::bind_cancellation_slot(u.cancel.slot(), [state, unit = &u](std::exception_ptr) {
                           std::optional<asio::any_completion_handler<void()>> waiter;
                           {
                               std::lock_guard lock(state->mutex);
                               unit->finished = true;
                               if (unit->deadline) unit->deadline->cancel();
                               if (--state->pending == 0) waiter.swap(state->waiter);
                           }
                           complete_waiter(std::move(waiter));
                       }));
        std::lock_guard lock(state->mutex);
        if (u.finished || state->dropped) continue;
        u.deadline.emplace(ex, u.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
        u.deadline->async_wait([state, unit = &u](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;
            {
                std::lock_guard lock(state->mutex);
                if (unit->finished || state->dropped) return;
                unit->timed_out = true;
            }
            unit->cancel.emit(asio::cancellation_type::terminal);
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
                        signals.push_back(&u.cancel);
                    }
                }
                for (auto* signal : signals) signal->emit(asio::cancellation_type::terminal);
            });
        }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait), asio::use_awaitable);

    bool dropped = false;
    {
        std::lock_guard lock(state->mutex);
        dropped = state->dropped;
    }
    if (dropped) throw boost::system::system_error(asio::error::operation_aborted);
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (state->units[i].resolver) outcomes[i] = settle(*state, state->units[i]);
    co_return outcomes;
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

    auto outcomes = co_await run_units(keys, params.context, std::move(registry), limit, true);
    for (auto& outcome : outcomes)
        if (outcome && *outcome) out.push_back(std::move(**outcome));
    co_return out;
}

asio::awaitable<std::vector<ContextResolverResult>> collect_contexts(context::ContextCollectorParams params) {
    co_return co_await collect_contexts(std::move(params), get_resolver_registry(), resolver_time_limit);
}

asio::awaitable<std::expected<std::optional<ContextResolverResult>, ResolveError>> resolve_with_timeout(
    std::string key, ContextResolverContext context, std::shared_ptr<const ResolverRegistry> registry,
    std::chrono::nanoseconds limit) {
    std::vector<std::string_view> keys{key};
    auto outcomes = co_await run_units(keys, context, std::move(registry), limit, false);
    co_return std::move(outcomes.front());
}

}  // namespace corvo::context_resolver

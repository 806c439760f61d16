#pragma once
// The one wait with a time-out: awaits a piece of work until a time limit passes or a cancellation
// token fires, whichever comes first. The work that loses is cancelled and has ended when the wait
// returns, so nothing it references is used afterwards.

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvo::base {

enum class WaitEnd {
    timed_out,  // the limit passed first
    cancelled,  // the token fired first
};

// What a wait on work of type T gives: its value, or why it ended without one.
template <typename T>
using Waited = std::expected<T, WaitEnd>;

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {

// The work's own outcome, an exception included: the race takes the first operation that ends
// without one, so a failure of the work is carried out as a value and thrown again here.
template <typename T>
struct Finished {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Finished<void> {
    std::exception_ptr error;
};

template <typename T>
boost::asio::awaitable<Finished<T>> finish(boost::asio::awaitable<T> work) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            co_return Finished<void>{};
        } else {
            // The value is named before it is kept: g++ 12 destroys the result of a co_await inside
            // a braced initialiser twice.
            auto value = co_await std::move(work);
            Finished<T> done;
            done.value.emplace(std::move(value));
            co_return done;
        }
    } catch (...) {
        Finished<T> failed;
        failed.error = std::current_exception();
        co_return failed;
    }
}

template <typename T>
Waited<T> value_of(Finished<T>&& finished) {
    if (finished.error) std::rethrow_exception(finished.error);
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*finished.value);
    }
}

// The one end of a wait on work besides the work's own: a time limit alone, or a token alone. The
// timer's handler, or the token's callback, cancels the work when the limit passes (the token fires)
// before the work has ended; the wait does not wait for the timer's own end, nor for the token's
// callback to be withdrawn, so work that ends first resumes its caller at once and a withdrawn
// timer's completion runs later, on its own.
struct TimeLimit {
    std::atomic<bool> work_ended{false};
    std::atomic<bool> passed{false};
    boost::asio::cancellation_signal cancel_work;
};

// Cuts the work short on the work's executor, unless it has ended already.
inline void cut_work(const std::shared_ptr<TimeLimit>& limit) {
    if (limit->work_ended) return;
    limit->passed = true;
    limit->cancel_work.emit(boost::asio::cancellation_type::terminal);
}

template <typename T>
boost::asio::awaitable<Finished<T>> finish_within(boost::asio::awaitable<T> work, std::shared_ptr<TimeLimit> limit) {
    auto finished = co_await finish(std::move(work));
    limit->work_ended = true;
    co_return finished;
}

// Of racers that ended in `order`, the first that decides: a timer's wait cut short (it lost, or the
// whole wait was cancelled from outside) and a token's wait whose token never fired decide nothing.
// When nothing else decides, the work does (index 0): it has ended too by then.
inline std::size_t first_decider(std::span<const std::size_t> order, std::size_t timer_at,
                                 const boost::system::error_code& timer_end, std::size_t token_at, bool token_fired) {
    for (std::size_t racer : order) {
        if (racer == timer_at && timer_end) continue;
        if (racer == token_at && !token_fired) continue;
        return racer;
    }
    return 0;
}

}  // namespace detail

// Awaits `work` until `deadline`. A deadline already passed ends the wait at once, timed out, and
// the work is never started; so does a token already cancelled (cancelled). Exceptions of the work
// reach the caller. The work must end when asio cancels it (every asio operation does).
// With a token and a deadline, the racers are the work, the timer's own wait and the token's, in a
// parallel group: a racer that loses ends without an exception, so a wait that ends in time costs no
// unwinding. A limit alone is a timer that cancels the work, a token alone a callback that does
// (detail::TimeLimit). A wait cancelled from outside ends as its work ends.
template <typename T>
boost::asio::awaitable<Waited<T>> before(SteadyTime deadline, boost::asio::awaitable<T> work,
                                         std::optional<CancellationToken> token = std::nullopt) {
    namespace asio = boost::asio;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    if (token && token->is_cancelled()) co_return std::unexpected(WaitEnd::cancelled);
    const bool limited = deadline != SteadyTime::max();
    if (limited && deadline <= std::chrono::steady_clock::now()) co_return std::unexpected(WaitEnd::timed_out);
    if (!limited && !token) {
        auto finished = co_await detail::finish(std::move(work));
        co_return detail::value_of(std::move(finished));
    }
    const auto ex = co_await asio::this_coro::executor;
    if (!token || !limited) {
        // One end besides the work's: the limit's timer, or the token's callback, cuts the work.
        auto limit = std::make_shared<detail::TimeLimit>();
        std::optional<asio::steady_timer> timer;
        std::shared_ptr<void> callback;
        if (limited) {
            timer.emplace(ex, deadline);
            timer->async_wait(asio::bind_executor(ex, [limit](const boost::system::error_code& ended) {
                if (!ended) detail::cut_work(limit);
            }));
        } else {
            callback = token->on_cancel([limit, ex] { asio::post(ex, [limit] { detail::cut_work(limit); }); });
        }
        // A cancellation of the whole wait reaches the work as the limit's does.
        asio::cancellation_state outside = co_await asio::this_coro::cancellation_state;
        asio::cancellation_slot forward = outside.slot();
        if (forward.is_connected())
            forward.assign([limit](asio::cancellation_type type) { limit->cancel_work.emit(type); });
        auto finished = co_await asio::co_spawn(
            ex, detail::finish_within(std::move(work), limit),
            asio::bind_cancellation_slot(limit->cancel_work.slot(), asio::use_awaitable));
        if (forward.is_connected()) forward.clear();
        if (timer) timer->cancel();
        callback.reset();
        if (limit->passed) co_return std::unexpected(limited ? WaitEnd::timed_out : WaitEnd::cancelled);
        co_return detail::value_of(std::move(finished));
    }
    auto run = asio::co_spawn(ex, detail::finish(std::move(work)), asio::deferred);
    asio::steady_timer timer(ex, deadline);
    auto [order, error, finished, timer_end, token_error] =
        co_await make_parallel_group(std::move(run), timer.async_wait(asio::deferred),
                                     asio::co_spawn(ex, token->cancelled(), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)token_error;
    const std::size_t first = detail::first_decider(order, 1, timer_end, 2, token->is_cancelled());
    if (first == 1) co_return std::unexpected(WaitEnd::timed_out);
    if (first == 2) co_return std::unexpected(WaitEnd::cancelled);
    if (error) std::rethrow_exception(error);
    co_return detail::value_of(std::move(finished));
}

// The longest wait a setting can ask for: beyond any real wait (about 146 years), and short enough
// that the steady clock adds it to its now without overflowing.
inline constexpr std::chrono::milliseconds longest_wait =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()) / 2;

// A count of milliseconds, from a setting or a caller, as a wait: a longer one than longest_wait is
// held to it, so a huge count waits long instead of wrapping round to no wait at all.
constexpr std::chrono::milliseconds wait_of_ms(std::uint64_t ms) {
    return ms >= static_cast<std::uint64_t>(longest_wait.count()) ? longest_wait
                                                                  : std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Awaits `work` for at most `limit`; a limit of zero or less has passed already, one the steady clock
// cannot reach is no limit.
template <typename T, typename Rep, typename Period>
boost::asio::awaitable<Waited<T>> within(std::chrono::duration<Rep, Period> limit, boost::asio::awaitable<T> work,
                                         std::optional<CancellationToken> token = std::nullopt) {
    if (limit <= limit.zero()) {
        if (token && token->is_cancelled()) co_return std::unexpected(WaitEnd::cancelled);
        co_return std::unexpected(WaitEnd::timed_out);
    }
    const auto now = std::chrono::steady_clock::now();
    // Compared in the limit's own unit: converting a huge limit to the clock's would overflow.
    using Wide = std::chrono::duration<std::conditional_t<std::is_floating_point_v<Rep>, Rep, std::intmax_t>, Period>;
    const auto left = std::chrono::duration_cast<Wide>(SteadyTime::max() - now);
    const SteadyTime deadline =
        limit >= left ? SteadyTime::max() : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    co_return co_await before(deadline, std::move(work), std::move(token));
}

// Awaits `work` until the token fires, with no time limit.
template <typename T>
boost::asio::awaitable<Waited<T>> unless_cancelled(boost::asio::awaitable<T> work, CancellationToken token) {
    co_return co_await before(SteadyTime::max(), std::move(work), std::move(token));
}

// Waits until `until` unless the token fires first: true when that time came.
inline boost::asio::awaitable<bool> sleep_until_unless_cancelled(SteadyTime until, CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    if (until <= std::chrono::steady_clock::now()) co_return true;
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
    auto outcome = co_await (timer.async_wait(boost::asio::use_awaitable) || token.cancelled());
    co_return outcome.index() == 0;
}

// Waits for `limit` unless the token fires first: true when the whole time passed.
template <typename Rep, typename Period>
boost::asio::awaitable<bool> sleep_unless_cancelled(std::chrono::duration<Rep, Period> limit,
                                                    CancellationToken token) {
    if (token.is_cancelled()) co_return false;
    if (limit <= limit.zero()) co_return true;
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto outcome = co_await (timer.async_wait(boost::asio::use_awaitable) || token.cancelled());
    co_return outcome.index() == 0;
}

}  // namespace corvo::base

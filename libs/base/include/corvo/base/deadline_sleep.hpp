#pragma once
// The time limit of deadline.hpp measured by a sleep its caller gives, for callers whose tests
// drive time.

#include "corvo/base/deadline.hpp"

#include <chrono>
#include <functional>

namespace corvo::base {

// The timer side of a time limit: ends once the duration it is given has passed, and early when
// asio cancels it.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

// The steady clock's Sleep.
inline boost::asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Awaits `work` for at most `limit` as `sleep` measures it; a limit of zero or less has passed
// already. The work that loses is cancelled and has ended when the wait returns, as with `before`.
template <typename T>
boost::asio::awaitable<Waited<T>> within(std::chrono::steady_clock::duration limit, boost::asio::awaitable<T> work,
                                         Sleep sleep) {
    namespace asio = boost::asio;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    if (limit <= limit.zero()) co_return std::unexpected(WaitEnd::timed_out);
    const auto ex = co_await asio::this_coro::executor;
    auto [order, error, finished, slept] =
        co_await make_parallel_group(asio::co_spawn(ex, detail::finish(std::move(work)), asio::deferred),
                                     asio::co_spawn(ex, sleep(limit), asio::deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    // A sleep cut short (it lost, or the whole wait was cancelled) decides nothing.
    if (order[0] == 1 && !slept) co_return std::unexpected(WaitEnd::timed_out);
    if (error) std::rethrow_exception(error);
    co_return detail::value_of(std::move(finished));
}

}  // namespace corvo::base

#pragma once
// The one wait with a time-out: awaits a piece of work until a time limit passes or a cancellation
// token fires, whichever comes first. The work that loses is cancelled and has ended when the wait
// returns, so nothing it references is used afterwards.

#include "corvo/base/cancellation.hpp"
#include "corvo/base/detail/deadline_list.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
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

// What ended the wait beside the work: its deadline, its token, or neither (it was cut short: the
// work ended first, or the whole wait was cancelled from outside).
enum class EndCause { cut_short, timed_out, token_fired };

// The one racer beside the work: a deadline on the context's shared deadline list and a callback on
// the token, ended by the first of them or by its cancellation. It arms no timer of its own, and
// when the work wins, its cancellation completes it as a continuation of the running handler, so a
// wait that ends in time wakes no other thread. Every ender is listed (a wait without a limit at
// the end of time), so the context's shutdown reaches those still parked.
class WaitEnder final : public Expiring, public std::enable_shared_from_this<WaitEnder> {
public:
    using Handler = boost::asio::any_completion_handler<void(EndCause)>;

    // Parks `handler` until the deadline (none: `at` is nullopt), the token or the slot ends it.
    void start(Handler handler, boost::asio::any_io_executor ex, boost::asio::cancellation_slot slot,
               std::optional<SteadyTime> at, const CancellationToken* token);
    void end(EndCause cause);
    void expire(std::uint64_t) override { end(EndCause::timed_out); }
    // The context shuts down: the parked handler is destroyed unrun, which ends the cycle between
    // it and the waiting coroutine that owns this ender.
    void abandon() override;

private:
    std::mutex m_;
    std::optional<Handler> handler_;
    boost::asio::any_io_executor ex_;
    std::unique_ptr<DeadlineEntry> due_;
    std::shared_ptr<void> on_cancel_;
    bool ended_ = false;
};

// `ex` is the waiting coroutine's executor: the handler a parallel group hands in has none of its
// own (it would be the system executor, whose threads and whose deadline list outlive the
// runtime), so the ender completes on the waiter's executor and lists its deadline on its context.
template <class CompletionToken>
auto async_wait_end(std::shared_ptr<WaitEnder> ender, boost::asio::any_io_executor ex, std::optional<SteadyTime> at,
                    const CancellationToken* token, CompletionToken&& completion) {
    return boost::asio::async_initiate<CompletionToken, void(EndCause)>(
        [](auto handler, std::shared_ptr<WaitEnder> ender, boost::asio::any_io_executor ex,
           std::optional<SteadyTime> at, const CancellationToken* token) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            ender->start(WaitEnder::Handler(std::move(handler)),
                         boost::asio::prefer(std::move(ex), boost::asio::execution::outstanding_work.tracked), slot,
                         at, token);
        },
        completion, std::move(ender), std::move(ex), at, token);
}

}  // namespace detail

// Awaits `work` until `deadline`. A deadline already passed ends the wait at once, timed out, and
// the work is never started; so does a token already cancelled (cancelled). Exceptions of the work
// reach the caller. The work must end when asio cancels it (every asio operation does).
// The work races one ender (the deadline and the token) in a parallel group: the racer that loses
// ends without an exception, so a wait that ends in time costs no unwinding, no timer and no
// thread's wake. A wait cancelled from outside ends as its work ends; a wait with neither a limit
// nor a token is the work alone.
template <typename T>
boost::asio::awaitable<Waited<T>> before(SteadyTime deadline, boost::asio::awaitable<T> work,
                                         std::optional<CancellationToken> token = std::nullopt) {
    namespace asio = boost::asio;
    if (token && token->is_cancelled()) co_return std::unexpected(WaitEnd::cancelled);
    const bool limited = deadline != SteadyTime::max();
    if (limited && deadline <= std::chrono::steady_clock::now()) co_return std::unexpected(WaitEnd::timed_out);
    if (!limited && !token) {
        auto finished = co_await detail::finish(std::move(work));
        co_return detail::value_of(std::move(finished));
    }
    const auto ex = co_await asio::this_coro::executor;
    auto ender = std::make_shared<detail::WaitEnder>();
    const std::optional<SteadyTime> at = limited ? std::optional<SteadyTime>(deadline) : std::nullopt;
    auto [order, error, finished, cause] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::finish(std::move(work)), asio::deferred),
            detail::async_wait_end(ender, ex, at, token ? &*token : nullptr, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 && cause == detail::EndCause::timed_out) co_return std::unexpected(WaitEnd::timed_out);
    if (order[0] == 1 && cause == detail::EndCause::token_fired) co_return std::unexpected(WaitEnd::cancelled);
    if (error) std::rethrow_exception(error);
    co_return detail::value_of(std::move(finished));
}

// Awaits `work` for at most `limit`; a limit of zero or less has passed already.
template <typename T, typename Rep, typename Period>
boost::asio::awaitable<Waited<T>> within(std::chrono::duration<Rep, Period> limit, boost::asio::awaitable<T> work,
                                         std::optional<CancellationToken> token = std::nullopt) {
    if (limit <= limit.zero()) {
        if (token && token->is_cancelled()) co_return std::unexpected(WaitEnd::cancelled);
        co_return std::unexpected(WaitEnd::timed_out);
    }
    co_return co_await before(std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                              std::move(work), std::move(token));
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

#pragma once
// Runs a list of not yet started asynchronous jobs side by side, at most `limit` in progress at a
// time, and joins them: every job's value in input order, or the first failure.
//
// Jobs start in input order, each later one when a running one finishes. They run on one strand of
// the caller's executor, so at most one of them executes at any instant. The first failure that
// happens (whatever the number of jobs) is returned once the jobs still running have been cancelled
// and have ended; jobs not started by then never start. An exception thrown by a job is rethrown
// to the caller the same way. Cancelling the call cancels every running job.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvo::concurrent {

inline constexpr std::size_t default_concurrency = 10;

namespace detail {

template <class A>
struct awaitable_value;
template <class V>
struct awaitable_value<boost::asio::awaitable<V>> {
    using type = V;
};

template <class R>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

}  // namespace detail

// A job: called once, with no arguments, it returns `awaitable<std::expected<T, E>>`.
template <class F>
concept Job = std::move_constructible<F> && std::invocable<F&> &&
              requires { typename detail::awaitable_value<std::invoke_result_t<F&>>::type; } &&
              detail::is_expected<typename detail::awaitable_value<std::invoke_result_t<F&>>::type>::value;

template <Job F>
using job_result_t = typename detail::awaitable_value<std::invoke_result_t<F&>>::type;

template <Job F>
using joined_t = std::expected<std::vector<typename job_result_t<F>::value_type>, typename job_result_t<F>::error_type>;

template <Job F>
boost::asio::awaitable<joined_t<F>> execute_concurrently_with_limit(std::vector<F> jobs, std::size_t limit);

// With the default limit of 10.
template <Job F>
boost::asio::awaitable<joined_t<F>> execute_concurrently(std::vector<F> jobs) {
    return execute_concurrently_with_limit(std::move(jobs), default_concurrency);
}

// ---- implementation ----------------------------------------------------------------------------

namespace detail {

struct Finished {
    std::size_t index = 0;
    std::exception_ptr exception;
};

template <class R>
struct JoinState {
    JoinState(const boost::asio::any_io_executor& ex, std::size_t n)
        : done(ex, n), results(n), signals(std::make_unique<boost::asio::cancellation_signal[]>(n)) {}
    // Every started job reports here once; room for all, so a report never waits.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Finished)> done;
    std::vector<std::optional<R>> results;
    std::unique_ptr<boost::asio::cancellation_signal[]> signals;
};

template <class F, class R>
boost::asio::awaitable<void> run_job(F job, std::shared_ptr<JoinState<R>> state, std::size_t index) {
    auto work = std::invoke(job);
    R result = co_await std::move(work);
    state->results[index].emplace(std::move(result));
}

template <class R>
struct ReportFinished {
    std::shared_ptr<JoinState<R>> state;
    std::size_t index;
    void operator()(std::exception_ptr e) const { (void)state->done.try_send(boost::system::error_code{}, Finished{index, e}); }
};

template <class R>
struct EmitCancel {
    std::shared_ptr<JoinState<R>> state;
    std::size_t index;
    void operator()() const { state->signals[index].emit(boost::asio::cancellation_type::terminal); }
};

}  // namespace detail

template <Job F>
boost::asio::awaitable<joined_t<F>> execute_concurrently_with_limit(std::vector<F> jobs, std::size_t limit) {
    namespace asio = boost::asio;
    using R = job_result_t<F>;
    using Out = joined_t<F>;
    const std::size_t n = jobs.size();
    if (n == 0) co_return Out{};
    const std::size_t permits = limit == 0 ? 1 : limit;

    auto ex = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(ex);
    auto state = std::make_shared<detail::JoinState<R>>(ex, n);
    std::vector<bool> running(n, false);
    std::size_t next = 0, in_progress = 0;

    auto start_next = [&] {
        const std::size_t i = next++;
        running[i] = true;
        ++in_progress;
        asio::co_spawn(strand, detail::run_job<F, R>(std::move(jobs[i]), state, i),
                       asio::bind_cancellation_slot(state->signals[i].slot(), detail::ReportFinished<R>{state, i}));
    };
    auto cancel_running = [&] {
        for (std::size_t i = 0; i < n; ++i)
            if (running[i]) asio::post(strand, detail::EmitCancel<R>{state, i});
    };

    while (next < n && in_progress < permits) start_next();

    std::optional<typename R::error_type> failure;
    std::exception_ptr thrown;
    while (in_progress > 0) {
        detail::Finished finished;
        try {
            finished = co_await state->done.async_receive(asio::use_awaitable);
        } catch (...) {
            // The call itself was cancelled: its jobs end with it. They hold the shared state.
            cancel_running();
            throw;
        }
        --in_progress;
        running[finished.index] = false;
        const bool stopping = failure.has_value() || thrown != nullptr;
        if (stopping) continue;
        if (finished.exception) {
            thrown = finished.exception;
            cancel_running();
            continue;
        }
        auto& result = state->results[finished.index];
        if (result && !result->has_value()) {
            failure.emplace(std::move(result->error()));
            cancel_running();
            continue;
        }
        if (next < n) start_next();
    }
    if (thrown) std::rethrow_exception(thrown);
    if (failure) co_return std::unexpected(std::move(*failure));

    typename Out::value_type values;
    values.reserve(n);
    for (auto& r : state->results) values.push_back(std::move(**r));
    co_return values;
}

}  // namespace corvo::concurrent

#pragma once
// Runs a batch of jobs with at most `limit` at once and an optional time-out per job, and hands
// their outcomes back in the order they finish. Jobs still running when the set is destroyed are
// cancelled at their next suspension point.

#include "framework/agent/job_clock.hpp"
#include "framework/core/error.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/deadline.hpp"
#include "corvo/base/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvo::framework::agent {

struct JobTimedOut {};

template <class T>
struct JobOutcome {
    std::string key;
    // The job's value, its error, or the time-out.
    std::variant<T, core::AgentError, JobTimedOut> result;
};

template <class T>
class BoundedJoinSet {
public:
    using Job = boost::asio::awaitable<std::expected<T, core::AgentError>>;
    static constexpr std::chrono::milliseconds min_timeout{1000};

    BoundedJoinSet(boost::asio::any_io_executor executor, std::size_t limit) : executor_(std::move(executor)) {
        auto [tx, rx] = base::AsyncQueue<int>::make(executor_);
        permits_tx_ = std::move(tx);
        permits_rx_ = std::make_shared<base::AsyncQueue<int>::Receiver>(std::move(rx));
        // A limit of 0 would never start a job: at least one runs.
        for (std::size_t i = 0; i < std::max<std::size_t>(limit, 1); ++i) permits_tx_.try_send(0);
        auto [otx, orx] = base::AsyncQueue<JobOutcome<T>>::make(executor_);
        outcomes_tx_ = std::move(otx);
        outcomes_rx_ = std::move(orx);
    }
    ~BoundedJoinSet() { stop_.cancel(); }
    BoundedJoinSet(const BoundedJoinSet&) = delete;
    BoundedJoinSet& operator=(const BoundedJoinSet&) = delete;

    // Waits for a permit, then starts the job as its own task; the permit is held until the job ends.
    // A time-out of zero or less would end every job at once: it counts as the shortest one, a second.
    boost::asio::awaitable<void> spawn(Job job, std::string key, std::optional<std::chrono::milliseconds> timeout = {}) {
        if (timeout && *timeout <= std::chrono::milliseconds::zero()) timeout = min_timeout;
        std::optional<int> permit = co_await permits_rx_->recv();
        (void)permit;
        ++running_;
        boost::asio::co_spawn(executor_,
                              run_job(std::move(job), std::move(key), timeout, nullptr, permits_tx_, outcomes_tx_, stop_),
                              [](std::exception_ptr) {});
    }

    // As above, timed by `clock`, which the job may stop while it waits on someone outside it.
    boost::asio::awaitable<void> spawn(Job job, std::string key, std::shared_ptr<const JobClock> clock) {
        std::optional<int> permit = co_await permits_rx_->recv();
        (void)permit;
        ++running_;
        boost::asio::co_spawn(
            executor_, run_job(std::move(job), std::move(key), std::nullopt, std::move(clock), permits_tx_, outcomes_tx_, stop_),
            [](std::exception_ptr) {});
    }

    // The next finished job, or nothing when no job is left.
    boost::asio::awaitable<std::optional<JobOutcome<T>>> join_next() {
        if (running_ == 0) co_return std::nullopt;
        std::optional<JobOutcome<T>> outcome = co_await outcomes_rx_.recv();
        if (outcome) --running_;
        co_return outcome;
    }

private:
    using Result = std::variant<T, core::AgentError, JobTimedOut>;
    // The job's result; nothing when the set was destroyed meanwhile.
    static boost::asio::awaitable<std::optional<Result>> finish_job(Job job,
                                                                    std::optional<std::chrono::milliseconds> timeout,
                                                                    std::shared_ptr<const JobClock> clock,
                                                                    base::CancellationToken stop) {
        if (clock) {
            auto raced = co_await base::unless_cancelled(until_run_out(std::move(job), std::move(clock)), stop);
            if (!raced) co_return std::nullopt;
            auto& done = *raced;
            if (!done) co_return Result(std::in_place_index<2>);
            if (*done) co_return Result(std::in_place_index<0>, std::move(**done));
            co_return Result(std::in_place_index<1>, std::move(done->error()));
        }
        if (timeout) {
            auto raced = co_await base::within(*timeout, std::move(job), stop);
            if (!raced && raced.error() == base::WaitEnd::cancelled) co_return std::nullopt;
            if (!raced) co_return Result(std::in_place_index<2>);
            auto& done = *raced;
            if (done) co_return Result(std::in_place_index<0>, std::move(*done));
            co_return Result(std::in_place_index<1>, std::move(done.error()));
        }
        auto raced = co_await base::unless_cancelled(std::move(job), stop);
        if (!raced) co_return std::nullopt;
        auto& done = *raced;
        if (done) co_return Result(std::in_place_index<0>, std::move(*done));
        co_return Result(std::in_place_index<1>, std::move(done.error()));
    }

    // The job's own end, or nothing once its clock ran out first.
    static boost::asio::awaitable<std::optional<std::expected<T, core::AgentError>>> until_run_out(
        Job job, std::shared_ptr<const JobClock> clock) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto raced = co_await (std::move(job) || clock->run_out());
        if (raced.index() == 1) co_return std::nullopt;
        co_return std::get<0>(std::move(raced));
    }

    static boost::asio::awaitable<void> run_job(Job job, std::string key, std::optional<std::chrono::milliseconds> timeout,
                                                std::shared_ptr<const JobClock> clock,
                                                base::AsyncQueue<int>::Sender permits,
                                                typename base::AsyncQueue<JobOutcome<T>>::Sender outcomes,
                                                base::CancellationToken stop) {
        // Gives the permit back however the job ends.
        struct Permit {
            base::AsyncQueue<int>::Sender& permits;
            ~Permit() { permits.try_send(0); }
        } held{permits};
        JobOutcome<T> outcome{std::move(key), JobTimedOut{}};
        // A job that throws still answers: join_next would otherwise wait for it for ever.
        try {
            std::optional<Result> result = co_await finish_job(std::move(job), timeout, std::move(clock), stop);
            if (!result) co_return;  // the set is gone
            outcome.result = std::move(*result);
        } catch (const std::exception& e) {
            outcome.result.template emplace<1>(core::AgentError::internal(std::string("join error: ") + e.what()));
        } catch (...) {
            outcome.result.template emplace<1>(core::AgentError::internal("join error: unknown exception"));
        }
        outcomes.try_send(std::move(outcome));
    }

    boost::asio::any_io_executor executor_;
    base::AsyncQueue<int>::Sender permits_tx_;
    std::shared_ptr<base::AsyncQueue<int>::Receiver> permits_rx_;
    typename base::AsyncQueue<JobOutcome<T>>::Sender outcomes_tx_;
    typename base::AsyncQueue<JobOutcome<T>>::Receiver outcomes_rx_;
    std::size_t running_ = 0;
    base::CancellationToken stop_;
};

}  // namespace corvo::framework::agent

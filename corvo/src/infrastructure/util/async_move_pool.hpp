#pragma once
// A batch of asynchronous jobs run on an executor with at most `limit` (5) at a time, started in
// submission order; join_all waits for every job and returns the results in submission order. A job
// that throws (or is cancelled) yields a TaskFailure in its place, and the next queued job starts
// all the same.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::util {

struct TaskFailure {
    std::string message;
    friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

template <class T>
class AsyncMovePool : public std::enable_shared_from_this<AsyncMovePool<T>> {
    static_assert(!std::is_void_v<T>, "jobs yield a value");

public:
    using Job = boost::asio::awaitable<T>;
    using Result = std::expected<T, TaskFailure>;
    static constexpr std::size_t default_limit = 5;

    static std::shared_ptr<AsyncMovePool> create(boost::asio::any_io_executor executor,
                                                 std::size_t limit = default_limit) {
        return std::shared_ptr<AsyncMovePool>(new AsyncMovePool(std::move(executor), limit));
    }

    // Registers the job; it starts now when fewer than `limit` run, otherwise when one finishes.
    // A job submitted after join_all has completed never runs.
    void submit(Job job) {
        std::lock_guard lock(m_);
        if (stopped_) return;
        const std::size_t index = results_.size();
        results_.emplace_back();
        if (running_ < limit_) start_locked(index, std::move(job));
        else queue_.emplace_back(index, std::move(job));
    }

    // Waits until every submitted job has finished, then hands over their results in submission
    // order and stops the pool.
    boost::asio::awaitable<std::vector<Result>> join_all() {
        std::shared_ptr<Signal> signal;
        {
            std::lock_guard lock(m_);
            if (!complete_locked()) {
                signal = std::make_shared<Signal>(executor_, 1);
                join_signal_ = signal;
            }
        }
        if (signal) {
            auto [ec] = co_await signal->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)ec;
        }
        std::lock_guard lock(m_);
        stopped_ = true;
        std::vector<Result> out;
        out.reserve(results_.size());
        for (auto& r : results_) out.push_back(r ? std::move(*r) : Result(std::unexpected(TaskFailure{"job never ran"})));
        results_.clear();
        co_return out;
    }

    std::size_t running() const {
        std::lock_guard lock(m_);
        return running_;
    }

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    AsyncMovePool(boost::asio::any_io_executor executor, std::size_t limit)
        : executor_(std::move(executor)), limit_(limit == 0 ? 1 : limit) {}

    bool complete_locked() const { return running_ == 0 && queue_.empty(); }

    void start_locked(std::size_t index, Job job) {
        ++running_;
        auto self = this->shared_from_this();
        boost::asio::co_spawn(executor_, std::move(job), [self, index](std::exception_ptr error, T value) {
            self->finished(index, error, std::move(value));
        });
    }

    void finished(std::size_t index, std::exception_ptr error, T value) {
        std::lock_guard lock(m_);
        --running_;
        if (index < results_.size()) {
            if (error) {
                std::string what = "task failed";
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    what = std::string("task failed: ") + e.what();
                } catch (...) {
                }
                results_[index] = Result(std::unexpected(TaskFailure{std::move(what)}));
            } else {
                results_[index] = Result(std::move(value));
            }
        }
        if (!queue_.empty() && running_ < limit_) {
            auto [next_index, next_job] = std::move(queue_.front());
            queue_.pop_front();
            start_locked(next_index, std::move(next_job));
        }
        if (complete_locked() && join_signal_) {
            join_signal_->try_send(boost::system::error_code{});
            join_signal_.reset();
        }
    }

    boost::asio::any_io_executor executor_;
    const std::size_t limit_;
    mutable std::mutex m_;
    std::size_t running_ = 0;
    bool stopped_ = false;
    std::deque<std::pair<std::size_t, Job>> queue_;
    std::vector<std::optional<Result>> results_;
    std::shared_ptr<Signal> join_signal_;
};

}  // namespace corvo::util

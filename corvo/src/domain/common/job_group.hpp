#pragma once
// CPU work handed to the blocking pool from inside a blocking job (say, while rows are still being
// read) and awaited by the coroutine that started it, without any thread waiting on another.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace corvo::common {

// Every posted job holds a token, and so does the starter until it has posted its last job; the
// last token to go wakes the waiter. A job dropped without running (the pool stopping) still lets
// the waiter go, and is reported.
class JobGroup : public std::enable_shared_from_this<JobGroup> {
public:
    explicit JobGroup(const boost::asio::any_io_executor& ex) : done_(ex, 1) {}
    JobGroup(const JobGroup&) = delete;
    JobGroup& operator=(const JobGroup&) = delete;

    class Token {
    public:
        explicit Token(std::shared_ptr<JobGroup> group);
        Token(Token&& o) noexcept : group_(std::move(o.group_)), ran_(o.ran_) {}
        Token& operator=(Token&&) = delete;
        ~Token();
        // The holder did its part (a token dropped unmarked counts as work not done).
        void ran() { ran_ = true; }

    private:
        std::shared_ptr<JobGroup> group_;
        bool ran_ = false;
    };

    // One more holder; the starter takes one before its first `post`.
    Token token() { return Token(shared_from_this()); }
    // Runs `work` on the blocking pool; an exception it throws is kept for `wait`.
    void post(std::function<void()> work);
    // Resumes once every token is gone (the starter's included); rethrows the first exception of
    // a job. False when a job was dropped without running.
    boost::asio::awaitable<bool> wait();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
    std::atomic<std::size_t> holders_{0};
    std::atomic<bool> dropped_{false};
    std::mutex m_;
    std::exception_ptr thrown_;
};

}  // namespace corvo::common

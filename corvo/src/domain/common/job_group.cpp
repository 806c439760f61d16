/*
 * Counts the holders of a group of blocking-pool jobs and wakes the waiting coroutine when the
 * count returns to zero. The token travels inside the posted closure, so destroying the closure
 * lowers the count whether or not the job ran. Exceptions and drops are recorded in the group
 * before that signal and read after it.
 */
#include "domain/common/job_group.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::common {

JobGroup::Token::Token(std::shared_ptr<JobGroup> group) : group_(std::move(group)) { ++group_->holders_; }

JobGroup::Token::~Token() {
    // A moved-from token has a null group and must not lower the count a second time.
    if (!group_) return;
    // Set before the decrement, so that the waiter woken by the last token already sees it.
    if (!ran_) group_->dropped_ = true;
    if (--group_->holders_ == 0) group_->done_.try_send(boost::system::error_code{});
}

void JobGroup::post(std::function<void()> work) {
    auto job = [self = shared_from_this(), token = token(), work = std::move(work)]() mutable {
        try {
            work();
        } catch (...) {
            std::lock_guard lock(self->m_);
            if (!self->thrown_) self->thrown_ = std::current_exception();
        }
        // Reached after a throw as well: a job that failed did run and is not reported as dropped.
        token.ran();
    };
    boost::asio::post(base::task_runtime().blocking_pool(), std::move(job));
}

boost::asio::awaitable<bool> JobGroup::wait() {
    co_await done_.async_receive(boost::asio::use_awaitable);
    std::exception_ptr thrown;
    {
        std::lock_guard lock(m_);
        thrown = thrown_;
    }
    if (thrown) std::rethrow_exception(thrown);
    co_return !dropped_;
}

}  // namespace corvo::common

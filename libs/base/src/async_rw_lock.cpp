#include "corvo/base/async_rw_lock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>

namespace corvo::base {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

struct Waiter {
    bool write = false;
    bool granted = false;
    std::shared_ptr<Channel> wake;
};

}  // namespace

struct RwLockCore::State {
    std::mutex m;
    std::size_t readers = 0;
    bool writer = false;
    std::deque<std::shared_ptr<Waiter>> queue;

    bool free_for(bool write) const { return write ? (!writer && readers == 0) : !writer; }

    void take(bool write) {
        if (write) writer = true;
        else ++readers;
    }

    void give_back(bool write) {
        if (write) writer = false;
        else --readers;
    }

    // Grants the lock to the waiters at the head of the queue for as long as they fit. Called with
    // `m` held; a granted waiter is woken through its one-slot channel, which keeps the wake-up
    // even when the waiter has not started to receive yet.
    void grant_queued() {
        while (!queue.empty() && free_for(queue.front()->write)) {
            auto w = std::move(queue.front());
            queue.pop_front();
            take(w->write);
            w->granted = true;
            w->wake->try_send(boost::system::error_code{});
        }
    }
};

void RwLockCore::Hold::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->m);
        state_->give_back(write_);
        state_->grant_queued();
    }
    state_.reset();
}

RwLockCore::RwLockCore() : state_(std::make_shared<State>()) {}

asio::awaitable<RwLockCore::Hold> RwLockCore::read() { return acquire(false); }
asio::awaitable<RwLockCore::Hold> RwLockCore::write() { return acquire(true); }
RwLockCore::Hold RwLockCore::try_read() { return try_acquire(false); }
RwLockCore::Hold RwLockCore::try_write() { return try_acquire(true); }

RwLockCore::Hold RwLockCore::try_acquire(bool write) {
    std::lock_guard lock(state_->m);
    if (!state_->queue.empty() || !state_->free_for(write)) return {};
    state_->take(write);
    return Hold(state_, write);
}

asio::awaitable<RwLockCore::Hold> RwLockCore::acquire(bool write) {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiter>();
    w->write = write;
    {
        std::lock_guard lock(state_->m);
        if (state_->queue.empty() && state_->free_for(write)) {
            state_->take(write);
            co_return Hold(state_, write);
        }
        w->wake = std::make_shared<Channel>(ex, 1);
        state_->queue.push_back(w);
    }
    // Runs when the wait is abandoned: leave the queue, or hand back a grant that came too late.
    struct Leave {
        std::shared_ptr<State> s;
        std::shared_ptr<Waiter> w;
        bool done = false;
        ~Leave() {
            if (done) return;
            std::lock_guard lock(s->m);
            if (w->granted) s->give_back(w->write);
            else s->queue.erase(std::remove(s->queue.begin(), s->queue.end(), w), s->queue.end());
            s->grant_queued();
        }
    } leave{state_, w};
    // A cancelled wait throws here, and `leave` cleans up.
    co_await w->wake->async_receive(asio::use_awaitable);
    leave.done = true;
    co_return Hold(state_, write);
}

}  // namespace corvo::base

#include "corvo/base/stream_watch.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace corvo::base {

namespace asio = boost::asio;

struct StreamWatch::State : std::enable_shared_from_this<State> {
    std::recursive_mutex m;  // guards what follows; a cancelled read may end on the signalling thread
    asio::cancellation_signal signal;  // bound to the read in progress
    std::optional<asio::steady_timer> timer;
    std::optional<SteadyTime> set_for;  // when the timer's wait is due; nothing: no wait
    std::uint64_t setting = 0;  // the timer's current wait, to tell it from those it replaced
    bool reading = false;
    SteadyTime limit = SteadyTime::max();  // of the read in progress
    std::optional<WaitEnd> ended;  // how the watch ended the read in progress
    bool started = false;  // the work of the read in progress has started
    bool cancelled = false;  // the token fired
    asio::any_io_executor ex;  // the reads', where the timer fires and the token's end is signalled

    // Ends the read in progress, if any, at once.
    void end_locked(WaitEnd why) {
        if (!reading || ended) return;
        ended = why;
        if (started) signal.emit(asio::cancellation_type::terminal);
    }

    void set_locked(SteadyTime at) {
        set_for = at;
        const std::uint64_t mine = ++setting;
        timer->expires_at(at);
        timer->async_wait([weak = weak_from_this(), mine](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->fired(mine);
        });
    }

    void fired(std::uint64_t which) {
        std::lock_guard lock(m);
        if (which != setting) return;  // replaced meanwhile
        set_for.reset();
        if (!reading || ended || limit == SteadyTime::max()) return;
        if (limit <= std::chrono::steady_clock::now()) end_locked(WaitEnd::timed_out);
        else set_locked(limit);
    }
};

StreamWatch::StreamWatch(std::optional<CancellationToken> token) : state_(std::make_shared<State>()) {
    if (token) {
        // The read is ended on its own executor: the signal reaches the read's coroutine through a
        // hand-off to that executor, which must not outlive the read.
        hook_ = token->on_cancel([weak = std::weak_ptr<State>(state_)] {
            auto s = weak.lock();
            if (!s) return;
            asio::any_io_executor ex;
            {
                std::lock_guard lock(s->m);
                s->cancelled = true;
                if (!s->reading || s->ended) return;
                ex = s->ex;
            }
            asio::post(ex, [weak] {
                if (auto s = weak.lock()) {
                    std::lock_guard lock(s->m);
                    s->end_locked(WaitEnd::cancelled);
                }
            });
        });
    }
}

StreamWatch::~StreamWatch() {
    hook_.reset();
    std::lock_guard lock(state_->m);
    if (state_->timer) state_->timer->cancel();
}

std::optional<WaitEnd> StreamWatch::begin(const asio::any_io_executor& ex, SteadyTime deadline,
                                          asio::cancellation_slot outer) {
    std::lock_guard lock(state_->m);
    if (state_->cancelled) return WaitEnd::cancelled;
    if (deadline != SteadyTime::max() && deadline <= std::chrono::steady_clock::now()) return WaitEnd::timed_out;
    state_->reading = true;
    state_->started = false;
    state_->ended.reset();
    state_->limit = deadline;
    if (!state_->ex) state_->ex = ex;
    if (deadline != SteadyTime::max()) {
        if (!state_->timer) state_->timer.emplace(state_->ex);
        if (!state_->set_for || deadline < *state_->set_for) state_->set_locked(deadline);
    }
    if (outer.is_connected()) {
        outer.assign([weak = std::weak_ptr<State>(state_)](asio::cancellation_type type) {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->m);
                if (s->reading && s->started && !s->ended) s->signal.emit(type);
            }
        });
    }
    return std::nullopt;
}

asio::cancellation_slot StreamWatch::read_slot() { return state_->signal.slot(); }

std::optional<WaitEnd> StreamWatch::end(asio::cancellation_slot outer) {
    if (outer.is_connected()) outer.clear();
    std::lock_guard lock(state_->m);
    state_->reading = false;
    state_->signal.slot().clear();
    return state_->ended;
}

namespace detail {

bool read_starts(StreamWatch::State& state) {
    std::lock_guard lock(state.m);
    state.started = true;
    return !state.ended;
}

void read_over(StreamWatch::State& state) {
    std::lock_guard lock(state.m);
    state.reading = false;
}

}  // namespace detail

}  // namespace corvo::base

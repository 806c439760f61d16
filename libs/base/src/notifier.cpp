#include "corvo/base/notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::base {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Notifier::State {
    mutable std::mutex m;
    std::uint64_t next_id = 0;
    std::uint64_t notified = 0;  // how many times notify_all ran
    std::map<std::uint64_t, std::shared_ptr<Channel>> waiting;
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}

asio::awaitable<void> Notifier::wait() {
    std::uint64_t seen;
    {
        std::lock_guard lock(state_->m);
        seen = state_->notified;
    }
    // Each waiter gets a one-slot channel: a notification that comes before the waiter starts to
    // receive is kept in the slot, and an abandoned receive cancels cleanly. A notification between
    // this call and the start of the wait ends the wait at once, so a caller that asks for the wait
    // before it looks at what it waits for misses no change.
    return [](std::shared_ptr<State> state, std::uint64_t seen) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto ch = std::make_shared<Channel>(ex, 1);
        std::uint64_t id;
        {
            std::lock_guard lock(state->m);
            if (state->notified != seen) co_return;
            id = state->next_id++;
            state->waiting.emplace(id, ch);
        }
        struct Leave {
            std::shared_ptr<State> s;
            std::uint64_t id;
            ~Leave() {
                std::lock_guard lock(s->m);
                s->waiting.erase(id);
            }
        } leave{state, id};
        auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }(state_, seen);
}

void Notifier::notify_all() {
    std::map<std::uint64_t, std::shared_ptr<Channel>> woken;
    {
        std::lock_guard lock(state_->m);
        ++state_->notified;
        woken.swap(state_->waiting);
    }
    for (auto& [id, ch] : woken) ch->try_send(boost::system::error_code{});
}

std::size_t Notifier::waiters() const {
    std::lock_guard lock(state_->m);
    return state_->waiting.size();
}

}  // namespace corvo::base

#include "corvo/base/cancellation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

namespace corvo::base {

namespace asio = boost::asio;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct CancellationToken::State : std::enable_shared_from_this<State> {
    std::mutex m;
    std::atomic<bool> cancelled{false};
    std::list<std::shared_ptr<std::function<void()>>> callbacks;
    std::list<std::weak_ptr<State>> children;
    std::size_t sweep_children_at = 64;
    std::uint64_t next_waiter = 0;
    std::map<std::uint64_t, std::shared_ptr<WakeChannel>> waiters;

    void cancel() {
        std::list<std::shared_ptr<std::function<void()>>> cbs;
        std::list<std::weak_ptr<State>> kids;
        std::map<std::uint64_t, std::shared_ptr<WakeChannel>> woken;
        {
            std::lock_guard lock(m);
            if (cancelled.exchange(true)) return;
            cbs.swap(callbacks);
            kids.swap(children);
            woken.swap(waiters);
        }
        for (auto& [id, ch] : woken) ch->try_send(boost::system::error_code{});
        for (auto& c : cbs)
            if (*c) (*c)();
        for (auto& k : kids)
            if (auto s = k.lock()) s->cancel();
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
    auto kid = std::make_shared<State>();
    {
        std::lock_guard lock(state_->m);
        if (!state_->cancelled) {
            // Drops expired children now and then so a long-lived parent does not grow; the next sweep
            // waits until the list has doubled, so many live children do not make each call a scan.
            if (state_->children.size() > state_->sweep_children_at) {
                state_->children.remove_if([](const std::weak_ptr<State>& w) { return w.expired(); });
                state_->sweep_children_at = std::max<std::size_t>(64, 2 * state_->children.size());
            }
            state_->children.push_back(kid);
            return CancellationToken(kid);
        }
    }
    kid->cancel();
    return CancellationToken(kid);
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

std::shared_ptr<void> CancellationToken::on_cancel(std::function<void()> f) const {
    auto cb = std::make_shared<std::function<void()>>(std::move(f));
    {
        std::lock_guard lock(state_->m);
        if (!state_->cancelled) {
            // The handle erases its own entry: a token with many registrations (every task of a busy
            // set) must not pay for a search on each unregistration.
            auto at = state_->callbacks.insert(state_->callbacks.end(), cb);
            std::weak_ptr<State> ws = state_;
            return std::shared_ptr<void>(nullptr, [ws, at](void*) {
                if (auto s = ws.lock()) {
                    std::shared_ptr<std::function<void()>> gone;  // destroyed after the lock is let go
                    std::lock_guard lock(s->m);
                    // Once cancelled, the list was handed over to the cancelling call: nothing to erase.
                    if (!s->cancelled) {
                        gone = std::move(*at);
                        s->callbacks.erase(at);
                    }
                }
            });
        }
    }
    (*cb)();
    return nullptr;
}

// The waiter's one-slot channel is registered under the same lock that cancel() takes to mark the
// token, so a cancel either finds the waiter or is seen by it; a wake-up sent before the receive
// starts stays in the slot.
asio::awaitable<void> CancellationToken::cancelled() const {
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<WakeChannel>(ex, 1);
    std::uint64_t id = 0;
    bool already = false;
    {
        std::lock_guard lock(state_->m);
        already = state_->cancelled.load();
        if (!already) {
            id = state_->next_waiter++;
            state_->waiters.emplace(id, ch);
        }
    }
    if (already) co_return;
    // Runs also when the wait is abandoned (raced and lost, or its coroutine destroyed).
    struct Leave {
        std::shared_ptr<State> s;
        std::uint64_t id;
        ~Leave() {
            std::lock_guard lock(s->m);
            s->waiters.erase(id);
        }
    } leave{state_, id};
    // An outside cancellation of this wait ends it too, without an exception.
    auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

}  // namespace corvo::base

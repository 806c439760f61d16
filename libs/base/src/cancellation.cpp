#include "corvo/base/cancellation.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <atomic>
#include <list>
#include <mutex>

namespace corvo::base {

struct CancellationToken::State : std::enable_shared_from_this<State> {
    std::mutex m;
    std::atomic<bool> cancelled{false};
    std::list<std::shared_ptr<std::function<void()>>> callbacks;
    std::list<std::weak_ptr<State>> children;

    void cancel() {
        std::list<std::shared_ptr<std::function<void()>>> cbs;
        std::list<std::weak_ptr<State>> kids;
        {
            std::lock_guard lock(m);
            if (cancelled.exchange(true)) return;
            cbs.swap(callbacks);
            kids.swap(children);
        }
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
            // drop expired children now and then so a long-lived parent does not grow
            if (state_->children.size() > 64)
                state_->children.remove_if([](const std::weak_ptr<State>& w) { return w.expired(); });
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
            state_->callbacks.push_back(cb);
            std::weak_ptr<State> ws = state_;
            return std::shared_ptr<void>(nullptr, [ws, cb](void*) {
                if (auto s = ws.lock()) {
                    std::lock_guard lock(s->m);
                    s->callbacks.remove(cb);
                }
            });
        }
    }
    (*cb)();
    return nullptr;
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
    std::weak_ptr<boost::asio::steady_timer> wt = timer;
    auto reg = on_cancel([wt, ex] {
        boost::asio::post(ex, [wt] {
            if (auto t = wt.lock()) t->cancel();
        });
    });
    while (!is_cancelled()) {
        auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec && !is_cancelled()) {
            // woken by an outside cancellation of this wait
            co_return;
        }
    }
}

}  // namespace corvo::base

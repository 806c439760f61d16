#pragma once
// Cancellation tokens with children: cancelling a token cancels every child made from it, now or
// later; cancelling a child leaves its parent alone.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace corvo::base {

class CancellationToken {
public:
    CancellationToken();

    CancellationToken child() const;
    void cancel() const;
    bool is_cancelled() const;

    // Calls `f` once when the token is cancelled (at once if it already is). The returned handle
    // unregisters the callback when destroyed.
    std::shared_ptr<void> on_cancel(std::function<void()> f) const;

    // Completes when the token is cancelled.
    boost::asio::awaitable<void> cancelled() const;

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace corvo::base

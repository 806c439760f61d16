/*
 * Caps how many permits are out at once, with the buffer of a channel as the count. Taking a
 * permit puts a token in, at once or after a wait; when the permit's slot is destroyed, a token
 * comes out and the oldest waiter gets through.
 */
#include "corvo/base/in_flight.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace corvo::base {

namespace asio = boost::asio;

// The channel's buffer holds one token per permit that is out: a send waits while the buffer is
// full, and taking a token out completes the oldest waiting send.
struct InFlightLimit::State {
    State(asio::any_io_executor ex, std::size_t b) : tokens(std::move(ex), b), bound(b) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens;
    const std::size_t bound;
    std::atomic<std::size_t> out{0};
};

struct InFlightLimit::Permit::Slot {
    std::shared_ptr<State> state;
    ~Slot() {
        // The count drops before the token leaves and rises only after one has entered, so
        // in_flight() may lag low but stays within the bound.
        state->out.fetch_sub(1);
        state->tokens.try_receive([](boost::system::error_code) {});
    }
};

InFlightLimit::InFlightLimit(asio::any_io_executor ex, std::size_t bound)
    : state_(std::make_shared<State>(std::move(ex), bound == 0 ? 1 : bound)) {}

InFlightLimit::Permit InFlightLimit::try_acquire() {
    Permit p;
    if (!state_->tokens.try_send(boost::system::error_code{})) return p;
    state_->out.fetch_add(1);
    p.slot_ = std::make_shared<Permit::Slot>(state_);
    return p;
}

asio::awaitable<InFlightLimit::Permit> InFlightLimit::acquire() {
    if (auto p = try_acquire()) co_return p;
    // The coroutine keeps its own hold on the state, so nothing after the wait reads through
    // `this`.
    auto state = state_;
    auto [ec] = co_await state->tokens.async_send(boost::system::error_code(), asio::as_tuple(asio::use_awaitable));
    Permit p;
    // A send that ends in an error gives an empty permit, which counts for nothing.
    if (ec) co_return p;
    state->out.fetch_add(1);
    p.slot_ = std::make_shared<Permit::Slot>(std::move(state));
    co_return p;
}

std::size_t InFlightLimit::bound() const { return state_->bound; }
std::size_t InFlightLimit::in_flight() const { return state_->out.load(); }

}  // namespace corvo::base

#pragma once
// The waits of one stream's reads, one after another: each read until a time limit passes or the
// stream's token fires, with the outcomes of `before` (deadline.hpp), at a fraction of its cost per
// read. One timer serves every read of the stream: it is set once and moved only when a read's limit
// comes before the time it is set for; when it fires before the current read's limit it is set for
// that limit, and when no read is under way it is left unset. A read that ends in time touches no
// timer. The token is watched once for the whole stream, and it, the timer and a cancellation of the
// awaiting coroutine end the read in progress through one cancellation signal bound to it.

#include "corvo/base/cancellation.hpp"
#include "corvo/base/deadline.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace corvo::base {

class StreamWatch {
public:
    explicit StreamWatch(std::optional<CancellationToken> token = std::nullopt);
    ~StreamWatch();
    StreamWatch(const StreamWatch&) = delete;
    StreamWatch& operator=(const StreamWatch&) = delete;

    // Awaits `work` until `deadline` (none: SteadyTime::max()) or the token, as `before` does: a
    // deadline passed or a token fired ends the wait at once without starting the work; the work
    // that loses is cancelled and has ended when the wait returns; its exceptions reach the caller;
    // a wait cancelled from outside ends as its work ends. One read at a time.
    template <typename T>
    boost::asio::awaitable<Waited<T>> before(SteadyTime deadline, boost::asio::awaitable<T> work);

    struct State;

private:
    // The read's start and end around the work: `begin` says whether to start it at all.
    std::optional<WaitEnd> begin(const boost::asio::any_io_executor& ex, SteadyTime deadline,
                                 boost::asio::cancellation_slot outer);
    std::optional<WaitEnd> end(boost::asio::cancellation_slot outer);
    boost::asio::cancellation_slot read_slot();

    std::shared_ptr<State> state_;
    std::shared_ptr<void> hook_;  // the token's call-back
};

namespace detail {

// Ends the read as soon as the work has ended, on the work's own side, so that nothing signals
// the read once it is over; a read already ended before it started never runs the work.
bool read_starts(StreamWatch::State& state);
void read_over(StreamWatch::State& state);

template <typename T>
boost::asio::awaitable<Finished<T>> watched(boost::asio::awaitable<T> work, std::shared_ptr<StreamWatch::State> state) {
    if (!read_starts(*state)) co_return Finished<T>{};
    auto finished = co_await finish(std::move(work));
    read_over(*state);
    co_return finished;
}

}  // namespace detail

template <typename T>
boost::asio::awaitable<Waited<T>> StreamWatch::before(SteadyTime deadline, boost::asio::awaitable<T> work) {
    namespace asio = boost::asio;
    const auto ex = co_await asio::this_coro::executor;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer = state.slot();
    if (auto refused = begin(ex, deadline, outer)) co_return std::unexpected(*refused);
    auto finished = co_await asio::co_spawn(ex, detail::watched(std::move(work), state_),
                                            asio::bind_cancellation_slot(read_slot(), asio::use_awaitable));
    if (auto ended = end(outer)) co_return std::unexpected(*ended);
    co_return detail::value_of(std::move(finished));
}

}  // namespace corvo::base

#pragma once
// Wake-ups between the tasks of one exchange (the transfer, the stream's reader, its consumer).
// A waiting task is resumed as a continuation of the task that wakes it: queued on its own executor
// behind the handler that is running, so on the runtime the hand-off goes on on the same thread
// instead of waking a sleeping one for each chunk. From outside the runtime it is a plain post.
//
// Gate: one waiter and a kept wake. Its owner checks its own state, then waits; a wake that comes
// while nobody waits is kept for the next wait, so none is lost. A wait ends with operation_aborted
// when its cancellation slot fires or the gate goes, and with timed_out when its deadline passes.
// A waiter is handed to its executor under the gate's lock, so that once the waiting side has left
// the gate, no other thread still holds anything of the waiter's context.
//
// Queues between tasks are `base::AsyncQueue`.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace corvo::http {

class Gate {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    using Deadline = std::chrono::steady_clock::time_point;

    // `ex` runs the deadline timer and the handlers that bring no executor of their own.
    explicit Gate(boost::asio::any_io_executor ex);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Wakes the waiter, or keeps the wake for the next wait. Safe from any thread.
    void open();

    // The waiting side is done with the gate, which may live on elsewhere: a wait still parked
    // ends (operation_aborted), a wake being handed over has finished with the waiter's executor
    // when this returns, and the gate lets go of the executor it was made with. Waits after this
    // are not allowed; wakes are only kept.
    void leave();

    // Completes once the gate is opened (at once if a wake is kept), or with timed_out once
    // `deadline` has passed. One waiter at a time.
    template <class Token>
    auto async_wait(Token&& token, std::optional<Deadline> deadline = std::nullopt) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler, std::optional<Deadline> until) {
                boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, fallback());
                park(Handler(std::move(handler)), std::move(ex), until);
            },
            token, deadline);
    }

    // The same as a coroutine: nothing once woken, the error otherwise.
    boost::asio::awaitable<boost::system::error_code> wait(std::optional<Deadline> deadline = std::nullopt);

    struct State;

private:
    const boost::asio::any_io_executor& fallback() const;
    void park(Handler handler, boost::asio::any_io_executor ex, std::optional<Deadline> deadline);
    std::shared_ptr<State> s_;
};

}  // namespace corvo::http

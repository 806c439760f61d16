#pragma once
// A bound on the requests of one connection that run at once. acquire() waits, in arrival order,
// until fewer than `bound` permits are out; a permit goes back when its last copy is destroyed,
// from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace corvo::base {

class InFlightLimit {
    struct State;

public:
    class Permit {
    public:
        Permit() = default;
        explicit operator bool() const { return static_cast<bool>(slot_); }

    private:
        friend class InFlightLimit;
        struct Slot;
        std::shared_ptr<Slot> slot_;
    };

    InFlightLimit(boost::asio::any_io_executor ex, std::size_t bound);

    // A permit once one is free; an empty permit when the wait was cancelled. Waiters are served
    // in arrival order.
    boost::asio::awaitable<Permit> acquire();
    // A permit if one is free and nobody waits; an empty one otherwise.
    Permit try_acquire();

    std::size_t bound() const;
    std::size_t in_flight() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvo::base

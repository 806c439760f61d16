#pragma once
// The time-out clock of one job that the job can stop while it waits on someone outside it (a
// user's decision), so that such a wait never counts as the job's own run time.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace corvo::framework::agent {

class JobClock {
public:
    explicit JobClock(std::chrono::milliseconds limit);

    // Stops the clock until the returned hold is dropped; holds may overlap, and the clock runs
    // again once the last one goes.
    [[nodiscard]] std::shared_ptr<void> hold() const;

    // Starts the clock and ends once it has run for its whole limit.
    boost::asio::awaitable<void> run_out() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvo::framework::agent

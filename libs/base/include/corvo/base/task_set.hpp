#pragma once
// Work nobody awaits (background sends, refreshes, summaries), owned by a set that counts each
// task until it ends and can cancel all of them, so nothing is detached and forgotten. The set's
// state is shared with its tasks: a task that ends after the set is gone still finds it.

#include "corvo/base/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace corvo::base {

class TaskSet {
public:
    // `tag` starts the log line of a task that fails, e.g. "[Telemetry]".
    explicit TaskSet(std::string tag);
    // Cancels what is still running.
    ~TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Starts `work` on the task runtime and returns at once. Its failure (an exception) is logged
    // and swallowed: background work never reaches a caller.
    void spawn(boost::asio::awaitable<void> work);
    // The same on `beside`, the strand of the work that takes `work`'s results: the two then take
    // turns on one strand instead of waking each other's threads.
    void spawn(boost::asio::awaitable<void> work, boost::asio::any_io_executor beside);
    // The same, and `stop` ends the task at its next await as the set's cancellation does: the
    // task needs no race of its own against its token.
    void spawn(boost::asio::awaitable<void> work, boost::asio::any_io_executor beside,
               std::optional<CancellationToken> stop);
    // Tasks started and not yet ended.
    std::size_t in_flight() const;
    // Blocks the calling thread until no task is in flight or the time is up; true when idle. For
    // tests and shutdown only.
    bool wait_idle(std::chrono::milliseconds within) const;
    // Ends every task in flight at its next await; tasks started later run normally.
    void cancel_all();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace corvo::base

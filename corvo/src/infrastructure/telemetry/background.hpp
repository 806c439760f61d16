#pragma once
// Background work of telemetry and feature gates: sends and refreshes that nobody awaits. Each task
// is owned by one process-wide set that counts it until it ends and can cancel all of them, so
// nothing is detached and forgotten.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

namespace corvo::telemetry {

// Starts `work` on the task runtime and returns at once. Its failure (an exception) is logged and
// swallowed: background work never reaches a caller.
void spawn_background(boost::asio::awaitable<void> work);
// The same on a strand of its own over `executor`.
void spawn_background(boost::asio::awaitable<void> work, const boost::asio::any_io_executor& executor);

// Tasks started and not yet ended.
std::size_t background_tasks_in_flight();

// Waits until no background task is in flight or the time is up; true when idle. For tests and
// shutdown only: it blocks the calling thread.
bool wait_background_idle(std::chrono::milliseconds within);

// Cancels every task in flight (they end at their next await).
void cancel_background_tasks();

}  // namespace corvo::telemetry

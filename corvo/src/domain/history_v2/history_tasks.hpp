#pragma once
// Work of the history service that nobody awaits (background summaries, sync requests): each task
// is owned by one process-wide set that counts it until it ends and cancels all of them when the
// library is unloaded.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

namespace corvo::history_v2 {

// Starts `work` on the task runtime and returns at once; an exception it throws is logged.
void spawn_history_task(boost::asio::awaitable<void> work);

std::size_t history_tasks_in_flight();
// Blocks the calling thread until no task is in flight or the time is up; for tests and shutdown.
bool wait_history_tasks_idle(std::chrono::milliseconds within);
// Ends every task in flight at its next await.
void cancel_history_tasks();

}  // namespace corvo::history_v2

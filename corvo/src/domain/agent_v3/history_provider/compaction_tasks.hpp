#pragma once
// The background compactions the v3 history stores start: one process-wide set, ended by the
// library's shutdown.

#include <chrono>
#include <cstddef>

namespace corvo::agent_v3 {

// Ends every compaction in flight at its next await.
void cancel_history_compactions();
// Blocks until no compaction is in flight or the time is up; for tests and shutdown.
bool wait_history_compactions_idle(std::chrono::milliseconds within);
std::size_t history_compactions_in_flight();

}  // namespace corvo::agent_v3

/*
 * Forwards the history task functions to one TaskSet, created on first use and shared by the whole
 * process.
 */
#include "domain/history_v2/history_tasks.hpp"

#include "corvo/base/task_set.hpp"

namespace corvo::history_v2 {
namespace {

base::TaskSet& tasks() {
    // Never deleted, so static destruction at exit cannot end the set under running tasks.
    static auto* set = new base::TaskSet("[HistoryV2]");
    return *set;
}

}  // namespace

void spawn_history_task(boost::asio::awaitable<void> work) { tasks().spawn(std::move(work)); }

std::size_t history_tasks_in_flight() { return tasks().in_flight(); }

bool wait_history_tasks_idle(std::chrono::milliseconds within) { return tasks().wait_idle(within); }

void cancel_history_tasks() { tasks().cancel_all(); }

}  // namespace corvo::history_v2

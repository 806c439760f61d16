#include "infrastructure/telemetry/background.hpp"

#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"

namespace corvo::telemetry {
namespace {

base::TaskSet& tasks() {
    // Never destroyed: destroyed at exit, the set would cancel its tasks, and a cancelled delayed
    // flush sends its batch at once, on a worker, while the process tears down its libraries.
    static auto* set = new base::TaskSet("[Telemetry]");
    return *set;
}

}  // namespace

void spawn_background(boost::asio::awaitable<void> work) { tasks().spawn(std::move(work)); }

void spawn_background(boost::asio::awaitable<void> work, const boost::asio::any_io_executor& executor) {
    tasks().spawn(std::move(work), base::own_strand(executor));
}

std::size_t background_tasks_in_flight() { return tasks().in_flight(); }

bool wait_background_idle(std::chrono::milliseconds within) { return tasks().wait_idle(within); }

void cancel_background_tasks() { tasks().cancel_all(); }

}  // namespace corvo::telemetry

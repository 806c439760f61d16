#pragma once
// The turn task sets of the chat services alive in the process: the library's shutdown ends the
// turns, titles and snapshots still running in them before the library goes away.

#include <chrono>
#include <memory>

namespace corvo::base {
class TaskSet;
}

namespace corvo::chat {

// Lists `set` while it lives; an expired set drops out by itself.
void register_turn_tasks(std::weak_ptr<base::TaskSet> set);
// Ends every task of every listed set at its next await.
void cancel_turn_tasks();
// Blocks until every listed set is idle or the time is up; true when all are idle.
bool wait_turn_tasks_idle(std::chrono::milliseconds within);

}  // namespace corvo::chat

/*
 * Keeps a process-wide list of weak pointers to task sets, so that a shutdown can cancel them and
 * then wait for them within one time limit. Both steps work on strong copies taken under the lock,
 * which leaves the mutex free during the cancelling and waiting.
 */
#include "domain/chat/turn_task_sets.hpp"

#include "corvo/base/task_set.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvo::chat {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<base::TaskSet>> sets;
};

Registry& registry() {
    // Never deleted, so it is still usable while static objects are destroyed.
    static auto* r = new Registry;
    return *r;
}

// The live sets, held so that none is destroyed while the shutdown works on it.
std::vector<std::shared_ptr<base::TaskSet>> live_sets() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::shared_ptr<base::TaskSet>> live;
    for (const auto& weak : r.sets)
        if (auto set = weak.lock()) live.push_back(std::move(set));
    return live;
}

}  // namespace

void register_turn_tasks(std::weak_ptr<base::TaskSet> set) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.sets, [](const std::weak_ptr<base::TaskSet>& s) { return s.expired(); });
    r.sets.push_back(std::move(set));
}

void cancel_turn_tasks() {
    for (const auto& set : live_sets()) set->cancel_all();
}

bool wait_turn_tasks_idle(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    bool idle = true;
    for (const auto& set : live_sets()) {
        // The limit covers all sets together: of 500 ms, a first set that takes 300 leaves about
        // 200 for the second.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // wait_idle stands before `&& idle`, so later sets are waited for even after one was not
        // idle.
        idle = set->wait_idle(std::max(left, std::chrono::milliseconds(0))) && idle;
    }
    return idle;
}

}  // namespace corvo::chat

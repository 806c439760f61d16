/*
 * Keeps one lock per workspace path in a process-wide table, keyed by the exact path text, and
 * hands out exclusive holds on it.
 */
#include "domain/wiki/workspace_lock.hpp"

#include <map>
#include <mutex>

namespace corvo::wiki {

namespace {

struct Locks {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<base::RwLockCore>> by_workspace;
};

Locks& locks() {
    static Locks all;
    return all;
}

std::shared_ptr<base::RwLockCore> lock_of(const std::string& workspace_path) {
    Locks& all = locks();
    std::lock_guard guard(all.mutex);
    // Locks nobody holds or waits for are dropped as others are asked for.
    std::erase_if(all.by_workspace, [&](const auto& kv) { return kv.first != workspace_path && kv.second.use_count() == 1; });
    auto& lock = all.by_workspace[workspace_path];
    if (!lock) lock = std::make_shared<base::RwLockCore>();
    return lock;
}

}  // namespace

boost::asio::awaitable<WorkspaceHold> hold_wiki_workspace(std::string workspace_path) {
    // This copy, moved into the hold later, keeps the use count above 1, so lock_of does not drop
    // a lock that is waited for or held.
    auto lock = lock_of(workspace_path);
    auto hold = co_await lock->write();
    co_return WorkspaceHold(std::move(lock), std::move(hold));
}

}  // namespace corvo::wiki

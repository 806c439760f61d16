#pragma once
// One wiki job per workspace at a time: a sync and a diff cache build of the same workspace both
// rewrite its files, so a second one waits for the first (arrival order kept).

#include "corvo/base/async_rw_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace corvo::wiki {

class WorkspaceHold {
public:
    WorkspaceHold(std::shared_ptr<base::RwLockCore> lock, base::RwLockCore::Hold hold)
        : lock_(std::move(lock)), hold_(std::move(hold)) {}

private:
    std::shared_ptr<base::RwLockCore> lock_;
    base::RwLockCore::Hold hold_;  // released before the lock it holds
};

// Waits until no other holder of `workspace_path` remains.
boost::asio::awaitable<WorkspaceHold> hold_wiki_workspace(std::string workspace_path);

}  // namespace corvo::wiki

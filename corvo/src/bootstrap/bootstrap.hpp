#pragma once
// Start-up after BP_Initialize: serve the host's connections, or the WebSocket transport when
// there is no IPC server. `handles` are those the boot configuration watcher was given.

#include "bootstrap/process_handles.hpp"
#include "corvo/base/task_set.hpp"
#include "zuka/ipc/server_core.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace corvo::bootstrap {

boost::asio::awaitable<void> bootstrap(std::shared_ptr<zuka::ipc::IpcServer> server,
                                       std::shared_ptr<ProcessHandles> handles);

// Makes BP_Shutdown cancel the library's task sets (start-up and the service, the connections of
// the servers, the boot configuration stream, the model sync, the backup loops, telemetry sends,
// watchdogs, the history's summaries and sync requests) and wait for their tasks to end, before
// the servers stop. `bootstrap` installs it; repeating it is harmless.
void install_shutdown_hook();

// The set start-up and the service it ends in belong to (BP_Initialize starts it).
base::TaskSet& serving_tasks();

// Cancels every task set of the library and waits, at most `within`, until all are idle; true when
// they are. A set still busy at the end is named in an error line.
bool end_library_tasks(std::chrono::milliseconds within);

}  // namespace corvo::bootstrap

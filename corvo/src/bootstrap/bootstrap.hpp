#pragma once
// Start-up after BP_Initialize: serve the host's connections, or the WebSocket transport when
// there is no IPC server. `handles` are those the boot configuration watcher was given.

#include "bootstrap/process_handles.hpp"
#include "zuka/ipc/server_core.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvo::bootstrap {

boost::asio::awaitable<void> bootstrap(std::shared_ptr<zuka::ipc::IpcServer> server,
                                       std::shared_ptr<ProcessHandles> handles);

// Makes BP_Shutdown cancel the background task sets (telemetry sends, the resolvers' lint and
// problem reports; the history's summaries and sync requests) before the servers stop. `bootstrap` installs it; repeating it is harmless.
void install_shutdown_hook();

}  // namespace corvo::bootstrap

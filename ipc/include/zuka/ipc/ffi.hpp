#pragma once
// The plug-in frame: the library's C tables, the host getter, and the bridges from the host's
// connection callbacks to the queues that the server core and the client connections await.

#include "zuka/ipc/endpoints.hpp"
#include "zuka/ipc/plugin_abi.h"
#include "zuka/ipc/server_core.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zuka::ffi {

// Stores the host getter; the first stored getter stays.
void set_host_getter(BB_GetInterfaceFn getter);
// Records the module value and creates the server and client registries when missing.
void init_frame(std::int32_t module);

// The host table of that name, or nothing (no getter yet, NUL inside the name, or none at host).
std::optional<const void*> get_browser_iface(std::string_view name);

// Asks the host to listen under `name` and starts the server core over its connections.
std::expected<std::shared_ptr<ipc::IpcServer>, std::string> create_browser_server(std::string_view name);

// Opens a connection to the host's IPC server `name`.
std::expected<ipc::ClientHandle, std::string> create_browser_client(std::string_view name);

// Stops every registered server and empties the registry.
void shutdown_servers();

// How many times BP_Shutdown has completed in this process.
std::uint64_t shutdowns_completed();

// Held by BP_Initialize and BP_Shutdown for their whole run: a shutdown that the host calls while
// the library starts waits for the start to be complete, and then ends it.
std::recursive_mutex& lifecycle_mutex();

// Work that BP_Shutdown runs before it stops the servers; start-up installs it. A later call
// replaces the hook, an empty one removes it.
void set_shutdown_hook(std::function<void()> hook);

}  // namespace zuka::ffi

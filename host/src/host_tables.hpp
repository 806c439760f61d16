#pragma once

#include <zuka/ipc/plugin_abi.h>

namespace corvo::host {

class BootService;
class CkgServer;
class IdeConnection;

// Points the host's C tables at their implementations. Without an IDE connection the getter
// offers no "BB_IPC_SERVER;1.0" table, without `network` no "BB_ZUKANET_SERVER;1.0"; with `ckg` the
// client table reaches the IPC server "ckg" through it. Called once,
// before the library is initialised; the objects must outlive every call the library makes into
// the host.
void install_host_tables(IdeConnection* ide, BootService* boot, const BB_ZukaNetServerTable* network = nullptr,
                         CkgServer* ckg = nullptr);

// The getter handed to BP_Initialize.
BB_GetInterfaceFn host_interface_getter();

}  // namespace corvo::host

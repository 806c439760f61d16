#pragma once
// The host's network stack, "BB_ZUKANET_SERVER;1.0", over libzuka_net: Fetch runs ZukaNet_fetch
// with a cancellation token of its own, CancelFetch cancels that token, and the WebSocket slots
// drive ZukaNet_WsClient_*. Answers go to the library's "BP_ZUKANET_CLIENT;1.0" callbacks.

#include <zuka/ipc/plugin_abi.h>

namespace corvo::host {

// The table, answering through `callbacks`; libzuka_net is started on the first request.
const BB_ZukaNetServerTable* host_network_table(const BP_ZukaNetTable* callbacks);

}  // namespace corvo::host

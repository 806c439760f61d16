#pragma once
// Serving host connections: the accept loop and the per-connection JSON-RPC service, which is
// at once the server of the host's calls and a client of the host on the same connection.

#include "infrastructure/protocol/dispatcher.hpp"

#include "zuka/ipc/server_core.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvo::towel {

boost::asio::awaitable<void> serve_ipc_connections(std::shared_ptr<zuka::ipc::IpcServer> server,
                                                   std::shared_ptr<const protocol::RequestDispatcher> context);

boost::asio::awaitable<void> serve_connection(zuka::ipc::AcceptedConnection connection,
                                              std::shared_ptr<const protocol::RequestDispatcher> context);

}  // namespace corvo::towel

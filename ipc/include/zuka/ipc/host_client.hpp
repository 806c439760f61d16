#pragma once
// A JSON-RPC client over a connection the library opens to an IPC server of the host.

#include "zuka/ipc/jsonrpc.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zuka::ipc {

std::expected<std::shared_ptr<rpc::RpcClient>, std::string> open_host_rpc_client(std::string_view server_name,
                                                                                 boost::asio::any_io_executor ex);

}  // namespace zuka::ipc

#pragma once
// The WebSocket transport: the same requests as the host IPC path, on a local TCP port, for
// when start-up has no IPC server. Only clients that present the token from CORVO_WS_TOKEN as
// "Authorization: Bearer <token>", without an Origin header, are let in.

#include "infrastructure/protocol/dispatcher.hpp"

#include "corvo/base/status.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace corvo::transport {

struct TransportError {
    enum class Kind { connection_error, protocol_error, io_error, serialization_error } kind = Kind::io_error;
    std::string text;

    std::string display() const;  // "IO error: ..."
    std::string debug() const;     // IoError("...")
};

// The listen port from PORT0: an optional "+" and decimal digits up to 65535; 40005 otherwise.
std::uint16_t websocket_port_from(const std::optional<std::string>& value);

// The set every connection of the server and each of their requests belong to; BP_Shutdown
// cancels and awaits it.
base::TaskSet& connection_tasks();

boost::asio::awaitable<std::expected<void, TransportError>> start_websocket_server(
    std::shared_ptr<const protocol::RequestDispatcher> context);

}  // namespace corvo::transport

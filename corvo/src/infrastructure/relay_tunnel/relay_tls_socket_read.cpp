// The TLS socket's read.
#include "infrastructure/relay_tunnel/relay_beast_socket_ops.hpp"
#include "infrastructure/relay_tunnel/relay_tls_socket.hpp"

namespace corvo::relay {

template asio::awaitable<std::optional<std::string>> BeastSocket<TlsStream>::read();

}  // namespace corvo::relay

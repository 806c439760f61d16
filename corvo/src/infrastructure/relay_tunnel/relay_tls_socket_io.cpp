// The TLS socket with its write and close.
#include "infrastructure/relay_tunnel/relay_beast_socket_ops.hpp"
#include "infrastructure/relay_tunnel/relay_tls_socket.hpp"

namespace corvo::relay {

std::shared_ptr<Socket> make_tls_socket(asio::any_io_executor strand, std::unique_ptr<WsStream<TlsStream>> ws) {
    return std::make_shared<BeastSocket<TlsStream>>(std::move(strand), std::move(ws));
}

template asio::awaitable<boost::system::error_code> BeastSocket<TlsStream>::write(std::string text);
template asio::awaitable<void> BeastSocket<TlsStream>::close(std::string reason);
template asio::awaitable<void> BeastSocket<TlsStream>::close_frame(std::string reason);

}  // namespace corvo::relay

#include "infrastructure/relay_tunnel/relay_tls_socket.hpp"

namespace corvo::relay {

std::shared_ptr<Socket> make_tls_socket(asio::any_io_executor strand, std::unique_ptr<WsStream<TlsStream>> ws) {
    return std::make_shared<BeastSocket<TlsStream>>(std::move(strand), std::move(ws));
}

}  // namespace corvo::relay

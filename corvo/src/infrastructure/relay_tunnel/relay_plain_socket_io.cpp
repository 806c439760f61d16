#include "infrastructure/relay_tunnel/relay_beast_socket_ops.hpp"

namespace corvo::relay {

std::shared_ptr<Socket> make_plain_socket(asio::any_io_executor strand,
                                          std::unique_ptr<WsStream<beast::tcp_stream>> ws) {
    return std::make_shared<BeastSocket<beast::tcp_stream>>(std::move(strand), std::move(ws));
}

}  // namespace corvo::relay

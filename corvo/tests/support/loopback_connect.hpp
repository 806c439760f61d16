#pragma once
// A test client's connection to a server that is still starting on a port of 127.0.0.1.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <thread>

namespace corvo::testing {

// Connects `socket` to 127.0.0.1:`port` once a server listens there, trying again every `pause`
// until `deadline`; false when none did in time. While nothing listens on the port, a connect can
// come back joined to the socket itself (its own ephemeral port happened to be the one asked for):
// that is no server, and is tried again.
inline bool connect_when_listening(boost::asio::ip::tcp::socket& socket, unsigned short port,
                                   std::chrono::steady_clock::time_point deadline,
                                   std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    for (;;) {
        boost::system::error_code ec;
        socket.connect(server, ec);
        if (!ec) {
            boost::system::error_code local_ec;
            const auto local = socket.local_endpoint(local_ec);
            if (!local_ec && local != server) return true;
        }
        socket.close(ec);
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace corvo::testing

#pragma once
// The errors of the relay tunnel's WebSocket layer and their texts, which the tunnel's own error
// messages carry after "WebSocket error: ".

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace corvo::relay {

struct RelayWebSocketError {
    enum class Kind {
        connection_timeout,
        network_io,
        tls,
        connection_reset,
        connection_refused,
        dns_resolution,
        write_buffer_full,
        protocol_violation,
        invalid_url,
        invalid_params,
        http_handshake,
        authentication,
        invalid_utf8,
        attack_attempt,
        already_closed,
        capacity_exceeded,
        invalid_subprotocol,
        normal_close,
        other,
        pylox,  // the network stack's own error: a code and two texts
    };
    Kind kind = Kind::other;
    std::string detail;
    std::int32_t code = 0;    // pylox only
    std::string second_text;  // pylox only

    RelayWebSocketError(Kind k, std::string text = {}) : kind(k), detail(std::move(text)) {}
    static RelayWebSocketError pylox_error(std::int32_t code, std::string first, std::string second);

    std::string text() const;
    // "WebSocket error: " and the text.
    std::string message() const;

    // The kind a failed socket step reports: the connection failures by their own kinds, every
    // other failure as `step` with the code's text as detail.
    static RelayWebSocketError of(const boost::system::error_code& ec, Kind step);
};

}  // namespace corvo::relay

/*
 * Turns failed socket steps into the WebSocket layer's error kinds and renders those kinds as
 * text. A Boost error code enters through of, which picks a kind and keeps the code's own message
 * only where that kind's text has room for it. The network stack's failures enter through
 * pylox_error instead, with a number and two strings. Both routes end in text, which message wraps
 * with the common prefix.
 */
#include "infrastructure/relay_tunnel/relay_websocket_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace corvo::relay {

std::string RelayWebSocketError::text() const {
    switch (kind) {
        case Kind::connection_timeout: return "Connection timeout";
        case Kind::network_io: return "Network IO error: " + detail;
        case Kind::tls: return "TLS connection error: " + detail;
        case Kind::connection_reset: return "Connection reset by peer";
        case Kind::connection_refused: return "Connection refused";
        case Kind::dns_resolution: return "DNS resolution failed: " + detail;
        case Kind::write_buffer_full: return "Write buffer full, message: " + detail;
        case Kind::protocol_violation: return "Protocol violation: " + detail;
        case Kind::invalid_url: return "Invalid URL: " + detail;
        case Kind::invalid_params: return "Invalid params: " + detail;
        case Kind::http_handshake: return "HTTP handshake error: " + detail;
        case Kind::authentication: return "Authentication failed: " + detail;
        case Kind::invalid_utf8: return "Invalid UTF-8 encoding: " + detail;
        case Kind::attack_attempt: return "Attack attempt detected";
        case Kind::already_closed: return "Connection already closed";
        case Kind::capacity_exceeded: return "Capacity exceeded: " + detail;
        case Kind::invalid_subprotocol: return "Invalid subprotocol: " + detail;
        case Kind::normal_close: return "Connection closed normally";
        case Kind::other: return "Unknown WebSocket error: " + detail;
        // The one kind that reads code and second_text: code 7 with "a" and "b" gives "Pylox
        // error: 7: a: b".
        case Kind::pylox: return "Pylox error: " + std::to_string(code) + ": " + detail + ": " + second_text;
    }
    // Reached only when kind holds a value outside the enumerators; with no default label,
    // compilers can warn about an enumerator the switch lacks.
    return "Unknown WebSocket error: " + detail;
}

RelayWebSocketError RelayWebSocketError::pylox_error(std::int32_t code, std::string first, std::string second) {
    // The constructor fills only kind and detail, so the other two fields are set afterwards.
    RelayWebSocketError e(Kind::pylox, std::move(first));
    e.code = code;
    e.second_text = std::move(second);
    return e;
}

std::string RelayWebSocketError::message() const { return "WebSocket error: " + text(); }

RelayWebSocketError RelayWebSocketError::of(const boost::system::error_code& ec, Kind step) {
    namespace ae = boost::asio::error;
    namespace ws = boost::beast::websocket;
    if (ec == ae::timed_out || ec == boost::beast::error::timeout) return {Kind::connection_timeout};
    if (ec == ae::connection_refused) return {Kind::connection_refused};
    if (ec == ae::connection_reset) return {Kind::connection_reset};
    // Has to come before the category test below: closed belongs to the same Beast category and
    // would otherwise be reported as http_handshake.
    if (ec == ws::error::closed) return {Kind::normal_close};
    if (ec == ae::host_not_found || ec == ae::host_not_found_try_again || ec == ae::no_data ||
        ec == ae::no_recovery)
        return {Kind::dns_resolution, ec.message()};
    // The other failures of the upgrade: the server's answer was no WebSocket handshake.
    if (ec.category() == make_error_code(ws::error::upgrade_declined).category()) return {Kind::http_handshake, ec.message()};
    // Only here does the caller's step decide the kind, so a refused connection stays
    // connection_refused whichever step was passed.
    return {step, ec.message()};
}

}  // namespace corvo::relay

#include "infrastructure/relay_tunnel/tunnel_error.hpp"

#include "corvo/base/duration_text.hpp"

namespace corvo::relay {

std::string TunnelError::text() const {
    switch (kind) {
        case Kind::WebSocket:
            return websocket ? websocket->message() : RelayWebSocketError(RelayWebSocketError::Kind::other).message();
        case Kind::Json: return "JSON serialization error: " + detail;
        case Kind::ConnectionTimeout: return "Connection timeout";
        case Kind::InvalidMessage: return "Invalid message format: " + detail;
        case Kind::StreamNotFound: return "Stream not found: " + detail;
        case Kind::RequestTimeout: return "Request timeout for id: " + detail;
        case Kind::TunnelClosed: return "Tunnel closed";
        case Kind::UnsupportedClient: return "Unsupported WebSocket client: " + detail;
        case Kind::NotConnected: return "Not connected";
        case Kind::ReconnectionDisabled: return "Reconnection disabled";
        case Kind::ReconnectionTimeout: return "Reconnection timeout";
        case Kind::Cancelled: return "Operation cancelled";
        case Kind::TaskJoin: return "Task join error: " + detail;
        case Kind::InvalidConfig: return "Invalid configuration: " + detail;
        case Kind::StreamEnded: return "Stream ended";
        case Kind::HttpResponse: return "HTTP response error: " + std::to_string(status) + " " + detail;
        case Kind::ServerClose: return "Server requested close: " + detail;
        case Kind::StaleHeartbeat:
            return "Stale heartbeat detected: last ping was " + base::duration_text(since_ping) + " ago";
    }
    return "Tunnel closed";
}

}  // namespace corvo::relay

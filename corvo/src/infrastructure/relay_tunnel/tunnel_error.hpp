#pragma once
// The one error of every relay tunnel operation: 18 kinds with fixed display texts, the first
// carrying the finer error of the WebSocket itself.

#include "infrastructure/relay_tunnel/relay_websocket_error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvo::relay {

struct TunnelError {
    enum class Kind {
        WebSocket,
        Json,
        ConnectionTimeout,
        InvalidMessage,
        StreamNotFound,
        RequestTimeout,
        TunnelClosed,
        UnsupportedClient,
        NotConnected,
        ReconnectionDisabled,
        ReconnectionTimeout,
        Cancelled,
        TaskJoin,
        InvalidConfig,
        StreamEnded,
        HttpResponse,
        ServerClose,
        StaleHeartbeat,
    };
    Kind kind = Kind::TunnelClosed;
    // The kinds' text payload (Json, InvalidMessage, StreamNotFound, RequestTimeout,
    // UnsupportedClient, TaskJoin, InvalidConfig, ServerClose) and HttpResponse's message.
    std::string detail;
    std::optional<RelayWebSocketError> websocket;  // WebSocket
    std::uint16_t status = 0;                      // HttpResponse
    std::string body;                              // HttpResponse: carried, never shown
    std::chrono::nanoseconds since_ping{0};        // StaleHeartbeat

    static TunnelError of(Kind kind, std::string detail = {}) {
        TunnelError e;
        e.kind = kind;
        e.detail = std::move(detail);
        return e;
    }
    static TunnelError of_websocket(RelayWebSocketError error) {
        TunnelError e;
        e.kind = Kind::WebSocket;
        e.websocket = std::move(error);
        return e;
    }
    static TunnelError http_response(std::uint16_t status, std::string message, std::string body) {
        TunnelError e = of(Kind::HttpResponse, std::move(message));
        e.status = status;
        e.body = std::move(body);
        return e;
    }
    static TunnelError stale_heartbeat(std::chrono::nanoseconds since_ping) {
        TunnelError e = of(Kind::StaleHeartbeat);
        e.since_ping = since_ping;
        return e;
    }

    std::string text() const;
};

}  // namespace corvo::relay

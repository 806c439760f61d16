#pragma once
// Event-stream attempts through the host's network stack, for the one stream loop
// (http/event_stream): the request carries "x-bridge-transport: zuka" and the headers that lift
// the host's time-out, goes without proxy when asked, and its body is read as it arrives.
// Dropping the body cancels the host request.

#include "infrastructure/http/transport.hpp"

#include <memory>

namespace corvo::net_bridge {

std::shared_ptr<http::StreamTransport> host_stream_transport();

}  // namespace corvo::net_bridge

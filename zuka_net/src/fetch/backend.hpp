#pragma once
// The end of the layer stack: sends one request through the engine.

#include "core/body.hpp"

namespace zuka_net::fetch {

// Starts the engine client when needed, then sends through the engine.
boost::asio::awaitable<Result<Response>> dynamic_backend(Request req);

}  // namespace zuka_net::fetch

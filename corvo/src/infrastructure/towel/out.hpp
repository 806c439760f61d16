#pragma once
// The library's one road for asking the host for something: an "execute_command" call over the
// connection that carries the session's requests.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace corvo::towel {

// Never fails: a failure comes back as {"code": -32001, "message": "zuka_ipc_send error", "detail": ...}.
boost::asio::awaitable<boost::json::value> zuka_ipc_send(std::string channel_id, std::string session_id,
                                                         std::string payload);

}  // namespace corvo::towel

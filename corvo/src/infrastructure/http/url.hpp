#pragma once
// The back end's base URL (the one the dynamic configuration selects, or the other one as backup)
// and the request URL made from it and an endpoint path.

#include "infrastructure/http/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace corvo::http {

// The base without its trailing "/", one "/", the path without its leading "/".
std::string join_url(std::string_view base, std::string_view path);

// dcdn_base_url when the gate is on (or the configuration cannot be read, with an error line),
// else base_url; with `use_backup` the other of the two.
boost::asio::awaitable<std::string> choose_base_url(HTTPClient client, bool use_backup);

// The joined URL, logged as "[HTTPClient] request url ...".
boost::asio::awaitable<std::string> build_request_url(HTTPClient client, std::string path,
                                                      bool use_backup);

}  // namespace corvo::http

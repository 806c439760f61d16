#pragma once

#include <expected>
#include <string>

namespace corvo::host {

// 32 random bytes from /dev/urandom, as 64 lower-case hexadecimal characters.
std::expected<std::string, std::string> random_ws_token();

// Whether a server can listen on `host`:`port` now (bound as the library's server binds, then let
// go): nothing, or why not ("127.0.0.1:40005: Address already in use").
std::expected<void, std::string> websocket_address_free(const std::string& host, unsigned short port);

// Writes the token to the file with permission bits 0600, replacing any earlier file.
std::expected<void, std::string> write_ws_token_file(const std::string& path, const std::string& token);

}  // namespace corvo::host

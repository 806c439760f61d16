#pragma once

#include <expected>
#include <string>

namespace corvo::host {

// 32 random bytes from /dev/urandom, as 64 lower-case hexadecimal characters.
std::expected<std::string, std::string> random_ws_token();

// Writes the token to the file with permission bits 0600, replacing any earlier file.
std::expected<void, std::string> write_ws_token_file(const std::string& path, const std::string& token);

}  // namespace corvo::host

#pragma once
// Whether a local file is binary: by its extension, else by a zero byte in its first 512 KiB.

#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvo::toolcall {

inline constexpr std::size_t binary_sniff_bytes = 524288;

// Blocking; only a regular file is opened (a FIFO or a device would block or never end), and one
// that cannot be opened or read is not binary.
bool is_binary_file(const std::string& path);

// The same on the blocking pool.
boost::asio::awaitable<bool> is_binary_file_async(std::string path);

}  // namespace corvo::toolcall

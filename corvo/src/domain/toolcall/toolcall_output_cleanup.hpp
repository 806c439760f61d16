#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace corvo::toolcall {

// The folder of large tool results saved as files: <temp>/vemo/toolcall-output.
std::filesystem::path toolcall_output_dir();

// Removes entries of that folder older than 30 days.
boost::asio::awaitable<void> cleanup_toolcall_output_files();

}  // namespace corvo::toolcall

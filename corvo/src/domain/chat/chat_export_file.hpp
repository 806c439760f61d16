#pragma once
// The file of an exported conversation: its folder made when missing, the text written whole or
// not at all, so a failed export never leaves half a file where an older one stood.

#include "domain/records/chat/chat_service_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace corvo::chat {

// Runs on the blocking pool; fails with "Failed to create export directory: " or "Failed to write
// export file: " and the cause. Returns the path written.
boost::asio::awaitable<std::expected<std::string, ChatServiceError>> write_export_file(std::string path,
                                                                                      std::string text);

}  // namespace corvo::chat

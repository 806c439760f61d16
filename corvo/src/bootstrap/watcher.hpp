#pragma once
// Reactions to a changed boot configuration (sign-in and sign-out).

#include "ai_config/boot_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace corvo::bootstrap {

boost::asio::awaitable<std::expected<void, std::string>> watch_boot_config(ai_config::BootConfig config);

}  // namespace corvo::bootstrap

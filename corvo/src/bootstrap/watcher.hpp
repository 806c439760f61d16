#pragma once
// Reactions to a changed boot configuration (sign-in and sign-out).

#include "ai_config/boot_config.hpp"

#include "corvo/base/notifier.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace corvo::bootstrap {

// Woken after every applied boot configuration change; requests held back until the boot
// configuration matches them wait on it.
base::Notifier& boot_config_changed();

boost::asio::awaitable<std::expected<void, std::string>> watch_boot_config(ai_config::BootConfig config);

}  // namespace corvo::bootstrap

#pragma once
// Reactions to a changed boot configuration (sign-in and sign-out).

#include "ai_config/boot_config.hpp"
#include "ai_config/source.hpp"
#include "bootstrap/process_handles.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace corvo::bootstrap {

// Closes the custom-model proxy client, pauses the model sync when nobody is signed in, then wakes
// whoever waits for a boot configuration change.
boost::asio::awaitable<std::expected<void, std::string>> watch_boot_config(ai_config::BootConfig config,
                                                                           std::shared_ptr<const ProcessHandles> handles);

// The callback the boot configuration source is given: `watch_boot_config` over `handles`.
ai_config::BootConfigCallback boot_config_watcher(std::shared_ptr<const ProcessHandles> handles);

}  // namespace corvo::bootstrap

#pragma once
// The command red list of the auto-run policy: commands that always need the user's confirmation.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace corvo::run_policy {

// The built-in red list, 30 entries.
std::vector<std::string> default_red_list();

// The red list of the IDE's auto-run configuration, or the built-in one when it cannot be had.
boost::asio::awaitable<std::vector<std::string>> get_command_red_list();

}  // namespace corvo::run_policy

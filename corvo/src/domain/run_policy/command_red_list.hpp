#pragma once
// The command red list of the auto-run policy: commands that always need the user's confirmation.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace corvo::chat {
struct AgentContext;
}

namespace corvo::run_policy {

// The built-in red list, 30 entries.
std::vector<std::string> default_red_list();

// The "commandRedList" of the IDE's dynamic auto-run configuration (an empty list included), or
// the built-in one when the fetch fails or names none.
boost::asio::awaitable<std::vector<std::string>> get_command_red_list(std::shared_ptr<const chat::AgentContext> ctx);

// "v2AlwaysRunDisableRedList": false when the fetch fails or names none.
boost::asio::awaitable<bool> always_run_disables_red_list(std::shared_ptr<const chat::AgentContext> ctx);

}  // namespace corvo::run_policy

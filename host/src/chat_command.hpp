#pragma once

#include <span>

namespace corvo::host {

// `corvo-host chat ...`: one chat turn on a workspace folder with the user's model, the back end
// played by a stand-in inside the host; the exit status of the process.
int run_chat_command(std::span<char* const> args);
// `corvo-host revert`: plays the IDE reverting a chat session to before one of its messages.
int run_revert_command(std::span<char* const> args);

}  // namespace corvo::host

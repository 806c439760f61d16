#pragma once

#include "cli.hpp"

#include "corvo/sandbox/sandbox.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvo::vemo_sandbox {

// Runs one subcommand to its end and gives the process exit status.
boost::asio::awaitable<int> run_subcommand(Cli cli, std::optional<std::string> argv0);

// The console lines of a finished exec, from the hit-restricted line on; the exit status.
int report_exec_result(const sandbox::SandboxExecResult& result);

// Parses the arguments, runs the subcommand on the task runtime (one worker and a blocking pool)
// and returns the exit status.
int run_launcher(const std::vector<std::string>& args);

}  // namespace corvo::vemo_sandbox

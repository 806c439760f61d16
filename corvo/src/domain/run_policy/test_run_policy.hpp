#pragma once
// Which tools a direct test run may start. Until the tool run policy exists, tools that run
// commands or delete files are refused.

#include <optional>
#include <string>
#include <string_view>

namespace corvo::run_policy {

// The refusal text for a tool a test run must not start; nothing when it may run.
std::optional<std::string> refuse_test_run(std::string_view tool_name);

}  // namespace corvo::run_policy

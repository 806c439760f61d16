#include "domain/run_policy/test_run_policy.hpp"

#include <array>

namespace corvo::run_policy {

std::optional<std::string> refuse_test_run(std::string_view tool_name) {
    static constexpr std::array<std::string_view, 2> refused{"run_command", "delete_file"};
    for (auto name : refused)
        if (name == tool_name)
            return "tool " + std::string(tool_name) +
                   " is not run by test_toolcall: tools that run commands or delete files need the tool run policy";
    return std::nullopt;
}

}  // namespace corvo::run_policy

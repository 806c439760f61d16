#pragma once
// What the supervisor's node tests share.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::supervisor::testing {

// How many of the captured log lines hold `text`.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view text);

}  // namespace corvo::agent_v3::supervisor::testing

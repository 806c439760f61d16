#pragma once
// How many captured log lines hold a fragment.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::test_support {

inline std::size_t count_lines(const std::vector<std::string>& lines, std::string_view fragment) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(fragment) != std::string::npos;
    return n;
}

}  // namespace corvo::test_support

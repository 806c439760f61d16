#pragma once

#include <fmt/core.h>

#include <cstdio>
#include <utility>

namespace corvo::host {

// The host's own notes: one line on standard error, prefixed with the program name.
template <typename... Args>
void note(fmt::format_string<Args...> format, Args&&... args) {
    auto text = fmt::format(format, std::forward<Args>(args)...);
    text.insert(0, "corvo-host: ");
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace corvo::host

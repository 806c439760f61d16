// Fuzzes the command extraction of shell lines for every shell: the first byte picks the shell, the
// rest is the line. Every listed command is a non-empty, trimmed text.
#include "domain/toolcall/extract_shell_cmds/extract_shell_cmds.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto shell = static_cast<corvo::toolcall::ShellKind>(data[0] % 4);
    std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
    for (const auto& command : corvo::toolcall::extract_shell_cmds(line, shell)) {
        if (command.empty()) std::abort();
        if (command.front() == ' ' || command.back() == ' ' || command.find('\n') != std::string_view::npos) std::abort();
    }
    return 0;
}

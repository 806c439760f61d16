// Fuzzes the reader of `rg --json` output lines, which carry the text of any file in the
// workspace: the input is one output line. A line that reads is a match of the asked file whose
// text is the line's own, and reading the same line again gives the same match.
#include "domain/workspace/ripgrep_runner.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::string asked = "/w/asked.txt";
    auto match = corvo::workspace::read_match_line(line, asked);
    if (!match) return 0;
    if (match->file_path != asked) std::abort();
    if (match->content.size() > line.size()) std::abort();
    auto again = corvo::workspace::read_match_line(line, asked);
    if (!again || !(*again == *match)) std::abort();
    return 0;
}

// Fuzzes the glob patterns of rule files: the input's lines are the globs of one rule, normalised,
// translated and compiled; the last line is also matched against the compiled set as a path.
#include "domain/rules/rule_index.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> globs;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t nl = text.find('\n', at);
        globs.emplace_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    if (auto set = corvo::rules::build_rule_glob_set(globs)) (void)corvo::rules::glob_set_matches(*set, globs.back());
    return 0;
}

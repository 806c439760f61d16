// Fuzzes the front matter reader of knowledge files: the input is one SKILL.md file's text.
#include "domain/skill/knowledge_loader.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corvo::skill::parse_frontmatter(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

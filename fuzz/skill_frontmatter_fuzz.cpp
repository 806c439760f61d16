// Fuzzes the frontmatter readers of SKILL.md, command and knowledge files: the input is one file's
// text, read as a skill, as a slash command (with the lenient line repair) and as a knowledge item.
#include "domain/skill/skill_loader.hpp"
#include "domain/skill/skill_record.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)corvo::skill::skill_from_skill_md(text, "fuzz", false);
    if (auto yaml = corvo::skill::extract_frontmatter(text)) {
        std::string repaired;
        std::size_t at = 0;
        while (at <= yaml->size()) {
            const std::size_t nl = yaml->find('\n', at);
            repaired += corvo::skill::quote_colon_value(std::string_view(*yaml).substr(at, nl - at));
            if (nl == std::string::npos) break;
            repaired += '\n';
            at = nl + 1;
        }
        (void)corvo::skill::read_optional_texts(repaired, {"name", "description"}, "struct CommandFrontmatter");
    }
    (void)corvo::skill::knowledge_skill(text, "fuzz/entry.md");
    return 0;
}

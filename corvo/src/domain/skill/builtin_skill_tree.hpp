#pragma once
// The builtin skills carried inside the library: the compiled-in SKILL.md texts offered as they are
// ("skill-creator"), and the tree of installable skill folders the builtin sync writes to disk.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvo::skill {

struct EmbeddedSkillFile {
    std::string path;  // relative to the tree root, "/"-separated
    std::string_view contents;
};

struct EmbeddedSkillDir {
    std::string path;
    // Files first, then sub-folders, each group ordered by name.
    std::vector<EmbeddedSkillFile> files;
    std::vector<EmbeddedSkillDir> dirs;
};

// The last component of a "/"-separated path.
std::string_view entry_name(std::string_view path);

// The nine top-level folders in their processing order.
const std::vector<EmbeddedSkillDir>& builtin_skills_tree();

// (name, SKILL.md text) of the compiled-in skills.
std::span<const std::pair<std::string_view, std::string_view>> compiled_in_skills();

}  // namespace corvo::skill

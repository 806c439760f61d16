#include "domain/skill/builtin_skill_tree.hpp"

#include <algorithm>
#include <array>

namespace corvo::skill {

namespace {

struct TreeFile {
    std::string_view path;
    std::string_view contents;
};

constexpr TreeFile tree_files[] = {
#include "domain/skill/builtin_skill_tree.inc"
};

constexpr std::array<std::string_view, 9> root_order = {
    "VEMO-code-review",        "VEMO-debugger",          "VEMO-generate-mini-app",
    "VEMO-insights",           "VEMO-knowledges-init",   "VEMO-knowledges-rebuild",
    "VEMO-knowledges-update",  "VEMO-ui-code-design",    "_shared",
};

constexpr std::pair<std::string_view, std::string_view> compiled[] = {
    {"skill-creator",
#include "domain/skill/skill_creator.inc"
    },
};

EmbeddedSkillDir& child(EmbeddedSkillDir& dir, const std::string& path) {
    for (auto& d : dir.dirs)
        if (d.path == path) return d;
    dir.dirs.push_back(EmbeddedSkillDir{path, {}, {}});
    return dir.dirs.back();
}

void order(EmbeddedSkillDir& dir) {
    std::ranges::sort(dir.files, [](const auto& a, const auto& b) { return entry_name(a.path) < entry_name(b.path); });
    std::ranges::sort(dir.dirs, [](const auto& a, const auto& b) { return entry_name(a.path) < entry_name(b.path); });
    for (auto& d : dir.dirs) order(d);
}

}  // namespace

std::string_view entry_name(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const std::vector<EmbeddedSkillDir>& builtin_skills_tree() {
    static const std::vector<EmbeddedSkillDir> tree = [] {
        EmbeddedSkillDir root;
        for (auto name : root_order) root.dirs.push_back(EmbeddedSkillDir{std::string(name), {}, {}});
        for (const auto& f : tree_files) {
            EmbeddedSkillDir* dir = &root;
            std::size_t at = 0;
            for (std::size_t slash; (slash = f.path.find('/', at)) != std::string_view::npos; at = slash + 1)
                dir = &child(*dir, std::string(f.path.substr(0, slash)));
            dir->files.push_back(EmbeddedSkillFile{std::string(f.path), f.contents});
        }
        for (auto& d : root.dirs) order(d);
        return std::move(root.dirs);
    }();
    return tree;
}

std::span<const std::pair<std::string_view, std::string_view>> compiled_in_skills() { return compiled; }

}  // namespace corvo::skill

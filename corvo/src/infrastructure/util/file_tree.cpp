#include "infrastructure/util/file_tree.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

namespace corvo::util {
namespace {

constexpr std::size_t line_limit = 200;

struct TreeNode {
    std::string name;
    std::vector<std::unique_ptr<TreeNode>> children;
    bool is_dir = false;
};

struct Printer {
    std::string out;
    std::size_t printed = 0;
    std::size_t max_depth = 0;
    std::vector<bool> ancestors_last;  // one flag per level above the node

    void print(const TreeNode& node, std::size_t depth, bool last) {
        ++printed;
        std::string prefix;
        for (bool ancestor_last : ancestors_last) prefix += ancestor_last ? "    " : "│   ";
        out += prefix;
        out += last ? "└── " : "├── ";
        out += node.name;
        if (node.is_dir) out += '/';
        out += '\n';
        if (printed > line_limit) {
            ++printed;
            if (node.is_dir && depth < max_depth) out += prefix + (last ? "    " : "│   ") + "└── ...\n";
            return;
        }
        std::vector<const TreeNode*> children;
        for (const auto& c : node.children) children.push_back(c.get());
        std::stable_sort(children.begin(), children.end(),
                         [](const TreeNode* a, const TreeNode* b) { return a->name < b->name; });
        ancestors_last.push_back(last);
        for (std::size_t i = 0; i < children.size(); ++i) print(*children[i], depth + 1, i + 1 == children.size());
        ancestors_last.pop_back();
    }
};

}  // namespace

std::string build_file_tree(const std::vector<std::string>& paths) {
    std::vector<std::unique_ptr<TreeNode>> roots;  // in order of first appearance
    std::size_t max_depth = 0;
    for (const auto& raw : paths) {
        std::string path = raw;
        std::replace(path.begin(), path.end(), '\\', '/');
        const bool names_dir = path.ends_with('/');
        std::vector<std::string_view> parts;
        std::string_view rest = path;
        for (;;) {
            std::size_t at = rest.find('/');
            std::string_view part = rest.substr(0, at);
            // Empty components (doubled or trailing separators) are left out.
            if (!part.empty()) parts.push_back(part);
            if (at == std::string_view::npos) break;
            rest.remove_prefix(at + 1);
        }
        if (parts.empty()) continue;
        max_depth = std::max(max_depth, parts.size());
        auto* level = &roots;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            auto it = std::find_if(level->begin(), level->end(), [&](const auto& n) { return n->name == parts[i]; });
            TreeNode* node;
            if (it == level->end()) {
                auto created = std::make_unique<TreeNode>();
                created->name = std::string(parts[i]);
                created->is_dir = !last || names_dir;
                node = created.get();
                level->push_back(std::move(created));
            } else {
                node = it->get();
                if (last && names_dir) node->is_dir = true;
            }
            level = &node->children;
        }
    }
    Printer printer;
    printer.max_depth = max_depth;
    for (std::size_t i = 0; i < roots.size(); ++i) printer.print(*roots[i], 1, i + 1 == roots.size());
    return printer.out;
}

}  // namespace corvo::util

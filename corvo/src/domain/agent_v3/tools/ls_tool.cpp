/*
 * Lists a folder and renders it as an indented tree for the model. LSTool::call gathers flat
 * paths, from a virtual directory or from the environment's folder listing; format_result then
 * picks a root, and render_ls_result builds TreeNodes below it and prints them. The two steps
 * share a marker on virtual directory paths: call appends it and insert_tree_path strips it, which
 * tells directories apart without asking the disk.
 */
#include "domain/agent_v3/tools/ls_tool.hpp"

#include "framework/core/error.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
namespace fs = std::filesystem;
using framework::tool::ToolError;

namespace {

// Children are owned by their parent and keyed by name, so paths with a common folder meet in one
// node.
struct TreeNode {
    std::string name;
    bool is_dir = false;
    std::map<std::string, std::unique_ptr<TreeNode>> children;
};

// Splits at slashes and keeps a leading one as its own component, so absolute and relative paths
// stay distinct. Repeated and trailing slashes add nothing: "/a//b/" gives "/", "a", "b".
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (path.starts_with("/")) {
        out.emplace_back("/");
        i = 1;
    }
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The rest of `path` below `root` by whole components; nothing when it lies outside.
std::optional<std::string> below_root(const std::string& path, const std::string& root) {
    // With no root the path is kept whole, and an absolute one then starts its branch with a node
    // named "/".
    if (root.empty()) return path;
    const auto r = components(root);
    const auto p = components(path);
    // Comparing components rather than text keeps siblings apart: below "/ws", "/ws/src/a.cpp"
    // gives "src/a.cpp", while "/ws2/a.cpp" gives nothing.
    if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
    std::string rest;
    for (std::size_t i = r.size(); i < p.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += p[i];
    }
    return rest;
}

void insert_tree_path(TreeNode& root, const std::string& relative, const std::string& full) {
    const auto parts = components(relative);
    TreeNode* node = &root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string name = parts[i];
        bool marked = false;
        if (name.ends_with(virtual_dir_marker)) {
            name.resize(name.size() - virtual_dir_marker.size());
            marked = true;
        }
        // Indexing the map creates an empty slot for a new name, which the null check then fills;
        // a known name leads on into its existing node.
        auto& child = node->children[name];
        if (!child) {
            child = std::make_unique<TreeNode>();
            child->name = name;
            std::error_code ec;
            // The kind is settled when the node is made. A part with more parts after it is a
            // directory, so the disk is asked just for the last one, the part that full names.
            // Product paths are not looked up, and the error_code overload makes a failed lookup
            // count as a file instead of throwing.
            child->is_dir = i + 1 < parts.size() || marked || (!is_product_uri(full) && fs::is_directory(full, ec));
        }
        node = child.get();
    }
}

void render_tree_node(const TreeNode& node, std::size_t depth, std::string& out) {
    for (std::size_t i = 0; i < depth; ++i) out += "  ";
    out += "- ";
    out += node.name;
    // A name that already ends in a slash, such as the "/" node, is not given a second one.
    if (node.is_dir && !node.name.ends_with("/")) out += '/';
    out += '\n';
    std::vector<const TreeNode*> children;
    for (const auto& [_, child] : node.children) children.push_back(child.get());
    // Directories come before files, each group by name: "src/" is printed ahead of "README.md"
    // although "R" sorts before "s".
    std::stable_sort(children.begin(), children.end(), [](const TreeNode* a, const TreeNode* b) {
        if (a->is_dir != b->is_dir) return a->is_dir;
        return a->name < b->name;
    });
    for (const TreeNode* child : children) render_tree_node(*child, depth + 1, out);
}

}  // namespace

std::string render_ls_result(const std::vector<std::string>& files, const std::string& root, bool reach_limit) {
    TreeNode top;
    top.name = root;
    top.is_dir = true;
    for (const auto& file : files) {
        auto rest = below_root(file, root);
        // Skips files outside the root and the root itself, which is already the top node.
        if (!rest || rest->empty()) continue;
        insert_tree_path(top, *rest, file);
    }
    std::string tree;
    render_tree_node(top, 0, tree);
    std::string out;
    if (reach_limit) {
        const std::string n = std::to_string(ls_max_result_chars);
        out = "There are more than " + n +
              " characters in the repository (ie. either there are lots of files, or there are many long filenames). "
              "Use the LS tool (passing a specific directory path) and other tools to explore nested directories. "
              "The first " + n + " characters are included below:\n";
    }
    out += tree;
    out += '\n';
    return out;
}

boost::asio::awaitable<std::expected<LSOutput, ToolError>> LSTool::call(framework::tool::ToolContext context,
                                                                        std::optional<LSParams> params) const {
    if (!params) co_return std::unexpected(params_missing(ls_tool_name, parameters_));
    auto made = file_environment_of(environment_, context);
    if (!made) co_return std::unexpected(std::move(made.error()));
    std::shared_ptr<FileToolEnvironment> env = std::move(*made);

    LSOutput output;
    // This branch comes before the workspace check, so a product path can be listed with no folder
    // open.
    if (co_await env->virtual_paths_enabled() && is_product_uri(params->path)) {
        auto entries = co_await env->list_virtual_dir(params->path);
        if (!entries)
            co_return std::unexpected(ToolError{te::RawError{"Failed to list virtual directory " + params->path +
                                                             ": " + std::move(entries.error())}});
        // Trailing slashes go from both base and entry so that the join has exactly one between
        // them: "x/" and "sub/" give "x/sub".
        std::string base = params->path;
        while (base.ends_with("/")) base.pop_back();
        for (auto& [name, is_dir] : *entries) {
            std::string entry = name;
            while (entry.ends_with("/")) entry.pop_back();
            std::string path = base + "/" + entry;
            if (is_dir) path += virtual_dir_marker;
            output.data.files.push_back(std::move(path));
        }
        co_return output;
    }
    if (env->workspace_folders().empty()) co_return std::unexpected(ToolError{te::RawError{"No workspace folder"}});
    std::optional<std::string> exclude;
    if (params->ignore && !params->ignore->empty()) {
        std::string joined;
        // Patterns are joined into one comma-separated string: "*.o" and "build" become
        // "*.o,build". No patterns leave exclude unset.
        for (const auto& pattern : *params->ignore) joined += (joined.empty() ? "" : ",") + pattern;
        exclude = std::move(joined);
    }
    auto listed = co_await env->list_folder(params->path, std::move(exclude));
    if (!listed) co_return std::unexpected(ToolError{te::RawError{std::move(listed.error())}});
    // An IDE that answers with more entries than were asked for is cut to the bound: the tree is
    // rendered whole into the model's text.
    if (listed->size() > list_folder_max_results) listed->resize(list_folder_max_results);
    for (auto& item : *listed) output.data.files.push_back(std::move(item.path));
    // After the cut above the count cannot exceed the bound, so reaching it exactly is what
    // signals that entries may be left out.
    output.data.reach_limit = output.data.files.size() >= list_folder_max_results;
    co_return output;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> LSTool::format_result(
    framework::tool::ToolContext context, std::optional<LSParams> params, LSOutput output) const {
    std::vector<std::string> folders;
    // A missing or failed environment is no error here; it leaves no folders to choose a root
    // from.
    if (auto env = environment_(context); env && *env) folders = (*env)->workspace_folders();
    std::string root;
    if (params && is_product_uri(params->path)) {
        root = params->path;
    } else if (params) {
        bool found = false;
        for (const auto& folder : folders)
            if (params->path.starts_with(folder)) {
                root = folder;
                found = true;
                break;
            }
        // The root then stays empty, and the tree shows the full paths.
        if (!found) CORVO_LOG_WARN("No workspace folder found as parent of path: {}", params->path);
    } else if (!folders.empty()) {
        root = folders.front();
    }
    co_return boost::json::value(boost::json::string(render_ls_result(output.data.files, root, output.data.reach_limit)));
}

boost::json::value LSTool::result_to_json(LSOutput output) const {
    boost::json::value v = json::encode(output);
    // The file list is dropped from the JSON form, while format_result still renders it from the
    // typed output. This relies on the encoded output being an object.
    v.as_object()["data"] = boost::json::object();
    return v;
}

}  // namespace corvo::agent_v3::tools

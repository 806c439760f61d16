/*
 * Builds prompt lines from terminal records and answers questions about a workspace by reading the
 * environment and the disk. Nothing is cached, so two calls can differ when files or variables
 * change in between. The two skill checks end at the first match; `has_skills` looks one level
 * deep into the skill roots before it falls back on the recursive, slower walk of the knowledges
 * folder that `has_knowledge_skills` relies on alone.
 */
#include "domain/agent_process_v3/common/utils/prompt_helpers.hpp"

#include "corvo/base/env.hpp"

#include <functional>
#include <optional>
#include <system_error>

namespace corvo::agent_process_v3 {

namespace fs = std::filesystem;

namespace {

// The starting folder is depth 0 and the test is `>`, so folders at depth 10 are still listed and
// a call for depth 11 returns at once.
constexpr int max_search_depth = 10;

bool is_existing_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Depth first over `dir` (depth 0), entries in directory order; `skip_dot` leaves out names that
// begin with "."; stops at the first file `match` accepts. Unreadable folders hold nothing.
bool search_files(const fs::path& dir, int depth, bool skip_dot, const std::function<bool(const fs::path&)>& match) {
    if (depth > max_search_depth) return false;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (skip_dot && name.starts_with('.')) continue;
        std::error_code type_ec;
        // Looks at the entry itself without following links, so a symbolic link is neither a
        // regular file nor a directory here and is passed over. That also keeps a link to a parent
        // folder from leading the walk in circles.
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (fs::is_regular_file(status)) {
            if (match(path)) return true;
        } else if (fs::is_directory(status)) {
            if (search_files(path, depth + 1, skip_dot, match)) return true;
        }
    }
    return false;
}

bool holds_skill_folder(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        // Unlike `search_files`, this test follows symbolic links, so a linked skill folder
        // counts. An entry whose type cannot be read is skipped and the scan goes on.
        if (!it->is_directory(ec) || ec) continue;
        if (fs::exists(it->path() / "SKILL.md", ec)) return true;
    }
    return false;
}

bool is_markdown(const fs::path& path) {
    std::string ext = path.extension().string();
    // `extension()` keeps the dot: "notes.MD" gives ".MD", three characters, and passes, while
    // "notes.mdx" gives four and fails.
    if (ext.size() != 3) return false;
    return (ext[1] == 'm' || ext[1] == 'M') && (ext[2] == 'd' || ext[2] == 'D');
}

std::optional<fs::path> home_folder() {
    // An empty value counts as unset; otherwise ".agents/skills" would be looked up relative to
    // the current directory.
    if (auto home = base::read_env_bytes(base::env::home); home && !home->empty()) return fs::path(*home);
    return std::nullopt;
}

}  // namespace

std::vector<std::string> format_terminal_lines(const std::vector<protocol::TerminalInfoItem>& terminals) {
    std::vector<std::string> out;
    out.reserve(terminals.size());
    for (const auto& t : terminals) {
        // Any status other than exactly "Running" is shown as idle, and its command is left out
        // even if the record still carries one.
        const bool running = t.status == "Running";
        std::string line = "- terminal_id: " + std::to_string(t.terminal_id) + ", shell_type: " + t.shell_type +
                           ", idle: " + (running ? "false" : "true") + ", cwd: " + t.cwd;
        if (running && t.command) {
            line += ", command: " + *t.command;
            if (t.command_id) line += ", command_id: " + *t.command_id;
        }
        out.push_back(std::move(line));
    }
    return out;
}

std::string_view diagnostic_severity_label(std::uint64_t severity) {
    // Codes are matched whole, not as bit flags: 3 is "Unknown", not "Hint" and "Info" together.
    switch (severity) {
        case 1: return "Hint";
        case 2: return "Info";
        case 4: return "Warning";
        case 8: return "Error";
        default: return "Unknown";
    }
}

bool should_rename_apply_patch_tool(const model::ModelExtraConfig* extra) {
    // The variable can only turn the renaming on; any other value, "false" included, leaves the
    // choice to the model's switch.
    if (base::read_env_var(base::env::force_v3_rename_custom_tool_apply_patch_name) == "true") return true;
    return extra && extra->v3_rename_custom_tool_apply_patch_name.value_or(false);
}

fs::path knowledges_dir(std::string_view workspace_folder) {
    return fs::path(workspace_folder) / ".vemo" / "knowledges";
}

bool has_knowledge_skills(std::string_view workspace_folder) {
    const fs::path dir = knowledges_dir(workspace_folder);
    if (!is_existing_dir(dir)) return false;
    return search_files(dir, 0, false, [](const fs::path& p) { return p.filename() == "SKILL.md"; });
}

bool has_skills(std::string_view workspace_folder) {
    // The compiled-in skill list is empty in this build: no test for it.
    std::vector<fs::path> roots;
    if (auto data = base::kesto_user_data_dir()) {
        roots.push_back(fs::path(*data) / "builtin_skills");
        roots.push_back(fs::path(*data) / "skills");
    }
    if (auto home = home_folder()) roots.push_back(*home / ".agents" / "skills");
    roots.push_back(fs::path(workspace_folder) / ".vemo" / "skills");
    roots.push_back(fs::path(workspace_folder) / ".agents" / "skills");
    for (const auto& root : roots)
        if (holds_skill_folder(root)) return true;
    const fs::path dir = knowledges_dir(workspace_folder);
    if (!is_existing_dir(dir)) return false;
    // Dot names are skipped only among the entries found below `dir`, so the ".vemo" in the path
    // of `dir` itself does no harm.
    return search_files(dir, 0, true, is_markdown);
}

}  // namespace corvo::agent_process_v3

#include "domain/skill/skill_loader.hpp"

#include "infrastructure/util/text_helpers.hpp"

#include "domain/skill/builtin_skill_tree.hpp"
#include "domain/skill/knowledge_loader.hpp"
#include "domain/skill/skill_roots.hpp"
#include "domain/skill/walked_folders.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/regular_file.hpp"
#include "corvo/base/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

namespace corvo::skill {

namespace fs = std::filesystem;

namespace {

bool blank(const std::optional<std::string>& v) { return !v || util::trimmed_ascii_space(*v).empty(); }

// A skill's text goes into the model's request as JSON: bytes that are no UTF-8 would make every
// request of the turn fail, so such a file is refused like an unreadable one.
std::expected<std::string, std::string> read_file(const fs::path& path) {
    auto read = base::read_regular_file(path.string(), max_skill_file_bytes);
    if (!read && read.error().error == ENOENT) return std::unexpected(std::string("No such file or directory (os error 2)"));
    if (!read) return std::unexpected(read.error().text());
    if (const std::size_t valid = base::utf8::valid_prefix(*read); valid < read->size())
        return std::unexpected("stream did not contain valid UTF-8 (invalid byte at " + std::to_string(valid) + ")");
    return std::move(*read);
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string names_debug(const std::vector<Skill>& skills) {
    std::vector<std::string> names;
    names.reserve(skills.size());
    for (const auto& s : skills) names.push_back(s.name);
    return json::debug_form(names);
}

std::expected<std::vector<Skill>, std::string> load_builtin_folder() {
    auto dir = builtin_skills_dir();
    if (!dir) return std::vector<Skill>{};
    CORVO_LOG_INFO("@@ builtin skills path={}", *dir);
    if (!path_exists(*dir)) {
        CORVO_LOG_WARN("Builtin skills directory does not exist: {}", *dir);
        return std::vector<Skill>{};
    }
    std::vector<Skill> out;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return std::unexpected("Failed to read builtin skills directory " + *dir + ": " + ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("Failed to read directory entry: " + ec.message());
        std::error_code kind;
        if (!it->is_directory(kind)) continue;
        const fs::path file = it->path() / "SKILL.md";
        if (!path_exists(file)) {
            CORVO_LOG_WARN("SKILL.md not found in builtin directory: {}", it->path().string());
            continue;
        }
        auto text = read_file(file);
        std::expected<Skill, std::string> skill =
            text ? skill_from_skill_md(*text, it->path().filename().string(), true)
                 : std::expected<Skill, std::string>(std::unexpected("Failed to read file " + file.string() + ": " + text.error()));
        if (!skill) {
            CORVO_LOG_ERROR("Failed to load builtin skill from {}: {}", file.string(), skill.error());
            continue;
        }
        out.push_back(std::move(*skill));
    }
    if (ec) return std::unexpected("Failed to read directory entry: " + ec.message());
    return out;
}

}  // namespace

std::expected<std::vector<Skill>, std::string> load_skills_from_roots(const std::vector<std::string>& roots,
                                                                      bool global) {
    std::vector<Skill> out;
    for (const auto& root : roots) {
        if (!path_exists(root)) continue;
        const bool agents = is_agents_root(root);
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        if (ec) return std::unexpected("Failed to read directory " + root + ": " + ec.message());
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return std::unexpected("Failed to read directory entry: " + ec.message());
            std::error_code kind;
            if (!it->is_directory(kind)) continue;
            // A folder without a readable SKILL.md is skipped either way: no separate existence test.
            auto text = read_file(it->path() / "SKILL.md");
            if (!text) continue;
            auto skill = skill_from_skill_md(*text, it->path().filename().string(), false);
            if (!skill) continue;
            if (global) skill->scope = SkillScope::Global;
            skill->from_agents = agents;
            out.push_back(std::move(*skill));
        }
        if (ec) return std::unexpected("Failed to read directory entry: " + ec.message());
    }
    return out;
}

std::expected<Skill, std::string> load_command_file(const fs::path& base_dir, const fs::path& file) {
    auto text = read_file(file);
    if (!text) return std::unexpected(std::move(text.error()));
    auto split = split_frontmatter(*text);
    if (!split) return std::unexpected(std::move(split.error()));
    static constexpr std::string_view record = "struct CommandFrontmatter";
    auto front = read_optional_texts(split->yaml, {"name", "description"}, record);
    if (!front) {
        std::string repaired;
        std::string_view rest = split->yaml;
        while (true) {
            const std::size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            repaired += quote_colon_value(line);
            if (nl == std::string_view::npos) break;
            repaired += '\n';
            rest.remove_prefix(nl + 1);
        }
        front = read_optional_texts(repaired, {"name", "description"}, record);
        if (!front) return std::unexpected("Failed to parse frontmatter: " + front.error());
    }
    std::error_code ec;
    fs::path rel = fs::relative(file, base_dir, ec);
    if (ec) rel = file.filename();
    rel.replace_extension();
    std::string folder = rel.generic_string();
    std::ranges::replace(folder, '\\', '/');
    Skill s;
    const auto& name = front->values[0];
    if (name && !name->empty()) {
        s.name = *name;
    } else {
        s.name = folder;
        std::ranges::replace(s.name, '/', ':');
    }
    s.description = front->values[1].value_or("");
    s.detail = std::move(split->body);
    s.folder_name = std::move(folder);
    s.scope = SkillScope::Command;
    return s;
}

namespace {

void walk_commands(const fs::path& base_dir, const fs::path& dir, std::vector<Skill>& out, std::size_t depth,
                   std::size_t& remaining, WalkedFolders& walked) {
    if (remaining == 0) {
        CORVO_LOG_WARN("Max command files ({}) reached, skipping remaining files", max_command_files);
        return;
    }
    if (depth >= max_command_scan_depth) {
        CORVO_LOG_WARN("Max scan depth ({}) reached, skipping: {}", max_command_scan_depth, dir.string());
        return;
    }
    if (!walked.enter(dir)) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        CORVO_LOG_WARN("Failed to read commands directory {}: {}", dir.string(), ec.message());
        return;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (remaining == 0) return;
        std::error_code kind;
        const fs::path path = it->path();
        if (fs::is_directory(path, kind)) {
            walk_commands(base_dir, path, out, depth + 1, remaining, walked);
        } else if (path.extension() == ".md") {
            auto command = load_command_file(base_dir, path);
            if (!command) {
                CORVO_LOG_WARN("Failed to load command {}: {}", path.string(), command.error());
                continue;
            }
            out.push_back(std::move(*command));
            --remaining;
        }
    }
}

}  // namespace

void load_commands(const fs::path& base_dir, const fs::path& dir, std::vector<Skill>& out, std::size_t depth,
                   std::size_t& remaining) {
    WalkedFolders walked;
    walk_commands(base_dir, dir, out, depth, remaining, walked);
}

Skill knowledge_skill(std::string_view content, std::string_view rel) {
    const std::string_view trimmed = util::trimmed_ascii_space(content);
    OptionalTexts front;
    front.values.resize(3);
    if (auto yaml = extract_frontmatter(trimmed))
        if (auto read = read_optional_texts(*yaml, {"title", "name", "description"}, "struct ShadowKnowledgeFrontmatter"))
            front = std::move(*read);
    auto split = split_frontmatter(trimmed);
    std::string body = split ? std::move(split->body) : std::string(trimmed);
    Skill s;
    const auto& given = front.values[0] ? front.values[0] : front.values[1];
    if (!blank(given)) {
        s.name = *given;
    } else {
        std::string_view stem = rel;
        if (stem.ends_with(".md")) stem.remove_suffix(3);
        for (char c : stem) {
            if (c == '/') s.name += " / ";
            else s.name += c;
        }
    }
    s.description = !blank(front.values[2]) ? *front.values[2] : "Knowledge from .vemo/knowledges/" + std::string(rel);
    s.detail = "Source: .vemo/knowledges/" + std::string(rel) + "\n\n" + body;
    s.folder_name = std::string(rel);
    s.scope = SkillScope::ShadowKnowledge;
    s.user_invocable = false;
    return s;
}

const std::vector<Skill>& builtin_skill_list() {
    static const std::vector<Skill> list = [] {
        std::vector<Skill> out;
        for (const auto& [name, text] : compiled_in_skills()) {
            auto skill = skill_from_skill_md(text, name, true);
            if (!skill) {
                CORVO_LOG_ERROR("Failed to parse builtin skill '{}': {}", name, skill.error());
                continue;
            }
            out.push_back(std::move(*skill));
        }
        return out;
    }();
    return list;
}

std::vector<Skill> load_all_skills(const std::vector<std::string>& workspace_folders, bool enable_agents_dir) {
    const std::vector<Skill>& compiled = builtin_skill_list();
    std::vector<Skill> builtin = load_builtin_folder().value_or(std::vector<Skill>{});
    const std::vector<std::string> roots = global_skill_roots(enable_agents_dir);
    CORVO_LOG_INFO("@@ global skill roots={}", json::debug_form(roots));
    std::vector<Skill> global = load_skills_from_roots(roots, true).value_or(std::vector<Skill>{});

    std::unordered_map<std::string, Skill> merged;
    merged.reserve(compiled.size() + builtin.size() + global.size());
    // The global configuration is read again for each skill, so an edit shows at once.
    for (const std::vector<Skill>* source : std::initializer_list<const std::vector<Skill>*>{&compiled, &builtin})
        for (Skill s : *source) {
            s.enabled = !is_skill_disabled(s.name);
            merged.insert_or_assign(s.name, std::move(s));
        }
    for (Skill& s : global) {
        if (s.from_agents) {
            if (auto it = merged.find(s.name); it != merged.end() && !it->second.from_agents) continue;
            s.enabled = true;
        } else {
            s.enabled = !is_skill_disabled(s.name);
        }
        merged.insert_or_assign(s.name, std::move(s));
    }

    std::vector<std::vector<Skill>> project(workspace_folders.size());
    for (std::size_t i = 0; i < workspace_folders.size(); ++i) {
        const std::string& folder = workspace_folders[i];
        const fs::path knowledges = knowledges_dir(folder);
        std::error_code ec;
        if (fs::is_directory(knowledges, ec)) {
            std::vector<fs::path> files;
            if (auto walked = read_knowledge_dir(knowledges, 0, files); !walked)
                CORVO_LOG_WARN("{}", walked.error());
            for (const auto& file : files) {
                auto text = read_file(file);
                if (!text) {
                    CORVO_LOG_WARN("Failed to read shadow knowledge file {}: {}", file.string(), text.error());
                    continue;
                }
                std::error_code rel_ec;
                fs::path rel = fs::relative(file, knowledges, rel_ec);
                if (rel_ec) {
                    CORVO_LOG_WARN("Failed to compute shadow knowledge relative path for {}: {}", file.string(),
                                   rel_ec.message());
                    continue;
                }
                std::string rel_text = rel.generic_string();
                std::ranges::replace(rel_text, '\\', '/');
                Skill k = knowledge_skill(*text, rel_text);
                if (merged.contains(k.name)) {
                    const std::string base = k.name + " [" + k.folder_name + "]";
                    std::string candidate = base;
                    for (int n = 2; merged.contains(candidate); ++n) candidate = base + " (" + std::to_string(n) + ")";
                    k.name = std::move(candidate);
                }
                merged.emplace(k.name, std::move(k));
            }
        }
        auto roots_of = project_skill_roots(folder, enable_agents_dir);
        if (!roots_of) continue;
        CORVO_LOG_INFO("@@ project skill roots={}", json::debug_form(*roots_of));
        project[i] = load_skills_from_roots(*roots_of, false).value_or(std::vector<Skill>{});
    }

    std::unordered_map<std::string, std::size_t> folders_with;
    for (const auto& list : project) {
        std::unordered_set<std::string> seen;
        for (const auto& s : list)
            if (seen.insert(s.name).second) ++folders_with[s.name];
    }

    for (std::size_t i = 0; i < workspace_folders.size(); ++i) {
        const std::string& folder = workspace_folders[i];
        std::string display = fs::path(folder).filename().string();
        if (display.empty()) display = folder;
        const auto config = read_skill_config(fs::path(folder) / ".vemo" / "skill-config.json");
        for (Skill& s : project[i]) {
            const std::string plain = s.name;
            if (folders_with[plain] >= 2) {
                s.name = plain + " [" + display + "]";
                s.source_workspace_folder = folder;
            }
            if (s.from_agents) {
                if (auto it = merged.find(s.name); it != merged.end() && !it->second.from_agents) continue;
            } else if (config.contains(plain)) {
                continue;
            }
            s.enabled = true;
            merged.insert_or_assign(s.name, std::move(s));
        }
        const fs::path commands = fs::path(folder) / ".vemo" / "commands";
        if (path_exists(commands)) {
            std::vector<Skill> found;
            std::size_t budget = max_command_files;
            load_commands(commands, commands, found, 0, budget);
            for (Skill& c : found) merged.insert_or_assign(c.name, std::move(c));
        }
    }

    std::vector<Skill> out;
    out.reserve(merged.size());
    for (auto& [name, s] : merged) out.push_back(std::move(s));
    sort_skills_by_name(out);
    CORVO_LOG_INFO("[load_all_skills] sorted skills: {}", names_debug(out));
    return out;
}

}  // namespace corvo::skill

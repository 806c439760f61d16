#include "domain/skill/skill_roots.hpp"

#include "domain/skill/knowledge_loader.hpp"

#include "domain/ide_command/typed_commands.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/regular_file.hpp"

#include <pwd.h>
#include <unistd.h>


namespace corvo::skill {

namespace fs = std::filesystem;

namespace {

struct SkillConfigDocument {
    std::optional<std::vector<std::string>> disabled_skills;
};
CORVO_JSON_RECORD(SkillConfigDocument, (), (disabled_skills))
constexpr json::RecordOptions corvo_json_options(const SkillConfigDocument*) {
    return {.naming = json::Naming::camel_case};
}

std::string join(std::string_view root, std::string_view leaf) { return (fs::path(root) / leaf).string(); }

// HOME when set and not empty, else the account's home folder.
std::optional<std::string> os_home() {
    if (auto home = base::read_env_var(base::env::home); home && !home->empty()) return home;
    struct passwd pw{};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

bool candidate_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

class IdeSkillSettings final : public SkillIde {
public:
    boost::asio::awaitable<bool> agents_dir_enabled(chat::AgentContext context) override {
        co_return co_await ide_command::fetch_agents_dir_enabled(std::move(context));
    }
    boost::asio::awaitable<std::expected<std::string, ide_command::IdeCommandInvokeError>> product_data_folder(
        chat::AgentContext context) override {
        co_return co_await ide_command::fetch_product_data_folder_path(std::move(context));
    }
};

}  // namespace

bool is_agents_root(std::string_view root) {
    for (const auto& part : fs::path(root))
        if (part == ".agents") return true;
    return false;
}

std::expected<std::string, std::string> builtin_skills_dir() {
    auto data = base::kesto_user_data_dir();
    if (!data) return std::unexpected(std::move(data.error()));
    return join(*data, "builtin_skills");
}

std::vector<std::string> global_skill_roots(bool enable_agents_dir) {
    std::vector<std::string> roots;
    if (auto data = base::kesto_user_data_dir()) roots.push_back(join(*data, "skills"));
    std::optional<std::string> home = base::read_env_var(base::env::home);
    if (!home || home->empty()) home = base::read_env_var(base::env::userprofile);
    if (enable_agents_dir && home && !home->empty()) roots.push_back((fs::path(*home) / ".agents" / "skills").string());
    return roots;
}

std::expected<std::string, std::string> project_skills_dir(std::string_view workspace_folder) {
    return (fs::path(workspace_folder) / ".vemo" / "skills").string();
}

std::expected<std::vector<std::string>, std::string> project_skill_roots(std::string_view workspace_folder,
                                                                         bool enable_agents_dir) {
    auto product = project_skills_dir(workspace_folder);
    if (!product) return std::unexpected(std::move(product.error()));
    std::vector<std::string> roots;
    roots.reserve(2);
    roots.push_back(std::move(*product));
    if (enable_agents_dir) roots.push_back((fs::path(workspace_folder) / ".agents" / "skills").string());
    return roots;
}

fs::path knowledges_dir(std::string_view workspace_folder) {
    return fs::path(workspace_folder) / ".vemo" / "knowledges";
}

std::expected<std::string, std::string> home_agents_skills_dir() {
    std::optional<std::string> home = base::read_env_var(base::env::home);
    if (!home) home = base::read_env_var(base::env::userprofile);
    if (!home) return std::unexpected(std::string("HOME/USERPROFILE environment variable not found: environment variable not found"));
    return (fs::path(*home) / ".agents" / "skills").string();
}

std::unordered_set<std::string> read_skill_config(const fs::path& path) {
    auto text = base::read_regular_file(path.string(), max_skill_file_bytes);
    if (!text) return {};
    auto doc = json::from_text<SkillConfigDocument>(*text);
    if (!doc || !doc->disabled_skills) return {};
    return {doc->disabled_skills->begin(), doc->disabled_skills->end()};
}

std::unordered_set<std::string> load_disabled_skills() {
    if (auto data = base::read_env_var(base::env::user_data_dir)) return read_skill_config(fs::path(*data) / "skill-config.json");
    auto home = os_home();
    if (!home) return {};
    return read_skill_config(fs::path(*home) / ".vemo" / "skill-config.json");
}

bool is_skill_disabled(std::string_view name) { return load_disabled_skills().contains(std::string(name)); }

std::shared_ptr<SkillIde> ide_skill_settings() { return std::make_shared<IdeSkillSettings>(); }

boost::asio::awaitable<std::expected<std::string, std::string>> product_skills_dir(SkillIde& ide,
                                                                                   chat::AgentContext context) {
    auto folder = co_await ide.product_data_folder(context);
    if (!folder) co_return std::unexpected("Failed to get product data folder path: " + folder.error().debug());
    if (folder->empty()) co_return std::string("skills");
    co_return (fs::path(*folder) / "skills").string();
}

boost::asio::awaitable<std::expected<std::string, std::string>> find_skill_path(
    SkillIde& ide, std::vector<std::string> workspace_folders, Skill skill, chat::AgentContext context) {
    if (skill.is_builtin) co_return std::string();
    const std::string& name = skill.folder_name;
    switch (skill.scope) {
        case SkillScope::Global: {
            const bool agents = co_await ide.agents_dir_enabled(context);
            // The roots the global skills are loaded from come first, so that the path reported is
            // the one the skill was read from.
            std::vector<std::string> roots = global_skill_roots(agents);
            if (skill.from_agents) std::ranges::stable_partition(roots, &is_agents_root);
            for (const auto& root : roots)
                if (fs::path candidate = fs::path(root) / name; candidate_exists(candidate)) co_return candidate.string();
            auto product = co_await product_skills_dir(ide, context);
            if (!product) co_return std::unexpected(std::move(product.error()));
            std::vector<std::string> ide_roots{*product};
            if (agents)
                if (auto home = home_agents_skills_dir()) {
                    if (skill.from_agents) ide_roots.insert(ide_roots.begin(), *home);
                    else ide_roots.push_back(*home);
                }
            for (const auto& root : ide_roots)
                if (fs::path candidate = fs::path(root) / name; candidate_exists(candidate)) co_return candidate.string();
            auto again = co_await product_skills_dir(ide, context);
            if (!again) co_return std::unexpected(std::move(again.error()));
            co_return (fs::path(*again) / name).string();
        }
        case SkillScope::Command: {
            for (const auto& folder : workspace_folders) {
                // ".md" is appended: the loader removed only that one ending ("a.b.md" is "a.b").
                fs::path candidate = fs::path(folder) / ".vemo" / "commands" / (name + ".md");
                if (candidate_exists(candidate)) co_return candidate.string();
            }
            co_return std::string();
        }
        case SkillScope::ShadowKnowledge: {
            for (const auto& folder : workspace_folders)
                if (fs::path candidate = knowledges_dir(folder) / name; candidate_exists(candidate)) co_return candidate.string();
            if (workspace_folders.empty()) co_return std::string();
            co_return (knowledges_dir(workspace_folders.front()) / name).string();
        }
        default: break;
    }
    std::vector<std::string> search;
    if (skill.source_workspace_folder) {
        search.push_back(*skill.source_workspace_folder);
        for (const auto& f : workspace_folders)
            if (f != *skill.source_workspace_folder) search.push_back(f);
    } else {
        search = workspace_folders;
    }
    for (const auto& folder : search) {
        const bool agents = co_await ide.agents_dir_enabled(context);
        auto product = project_skills_dir(folder);
        if (!product) co_return std::unexpected(std::move(product.error()));
        std::vector<fs::path> roots{fs::path(*product)};
        if (agents) {
            fs::path agents_root = fs::path(folder) / ".agents" / "skills";
            if (skill.from_agents) roots.insert(roots.begin(), agents_root);
            else roots.push_back(agents_root);
        }
        for (const auto& root : roots)
            if (fs::path candidate = root / name; candidate_exists(candidate)) co_return candidate.string();
    }
    if (workspace_folders.empty()) co_return std::string();
    auto first = project_skills_dir(workspace_folders.front());
    if (!first) co_return std::unexpected(std::move(first.error()));
    co_return (fs::path(*first) / name).string();
}

}  // namespace corvo::skill

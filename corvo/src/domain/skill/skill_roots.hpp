#pragma once
// Where skills lie: the builtin skills folder of the user data directory, the global roots (the
// user data directory's "skills" and <home>/.agents/skills), the project roots of each workspace
// folder, the knowledges and commands folders; the "skill-config.json" files that switch skills
// off; the two IDE settings (the agents-folder switch, the product data folder); and the path of
// one loaded skill.

#include "domain/records/chat/agent_context.hpp"
#include "domain/skill/skill_record.hpp"
#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace corvo::skill {

// <user data dir>/builtin_skills; the user data dir is KESTO_USER_DATA_DIR, else <home>/.vemo-local
// with a warning. Errors: "HOME/USERPROFILE environment variable not found: ...".
std::expected<std::string, std::string> builtin_skills_dir();
// [<user data dir>/skills, <home>/.agents/skills (only when enabled and a home is known)].
std::vector<std::string> global_skill_roots(bool enable_agents_dir);
// <folder>/.vemo/skills.
std::expected<std::string, std::string> project_skills_dir(std::string_view workspace_folder);
// [<folder>/.vemo/skills, <folder>/.agents/skills (only when enabled)].
std::expected<std::vector<std::string>, std::string> project_skill_roots(std::string_view workspace_folder,
                                                                         bool enable_agents_dir);
// <folder>/.vemo/knowledges.
std::filesystem::path knowledges_dir(std::string_view workspace_folder);
// A root with a path component ".agents".
bool is_agents_root(std::string_view root);
// <HOME, else USERPROFILE>/.agents/skills.
std::expected<std::string, std::string> home_agents_skills_dir();

// The "disabledSkills" of a "skill-config.json"; empty when the file is missing, unreadable or not
// exactly {"disabledSkills": [texts...]} (other keys ignored).
std::unordered_set<std::string> read_skill_config(const std::filesystem::path& path);
// The user's file: <KESTO_USER_DATA_DIR>/skill-config.json, else <home>/.vemo/skill-config.json.
std::unordered_set<std::string> load_disabled_skills();
bool is_skill_disabled(std::string_view name);

// The IDE settings the skill code asks for, once per question (2000 ms, without the completion line).
class SkillIde {
public:
    virtual ~SkillIde() = default;
    // "AI.skills.enableAgentsDir": off only for a reply with code 0 and data false or absent.
    virtual boost::asio::awaitable<bool> agents_dir_enabled(chat::AgentContext context) = 0;
    virtual boost::asio::awaitable<std::expected<std::string, ide_command::IdeCommandInvokeError>>
    product_data_folder(chat::AgentContext context) = 0;
};
// Over the IDE commands of the request's connection.
std::shared_ptr<SkillIde> ide_skill_settings();

// The IDE's product data folder joined with "skills"; "Failed to get product data folder path: " +
// the error's debug form.
boost::asio::awaitable<std::expected<std::string, std::string>> product_skills_dir(SkillIde& ide,
                                                                                   chat::AgentContext context);

// The folder of a skill (the file of a command); "" when no path applies. A global skill is looked
// for first in the roots it is loaded from, then in the IDE's product folder.
boost::asio::awaitable<std::expected<std::string, std::string>> find_skill_path(
    SkillIde& ide, std::vector<std::string> workspace_folders, Skill skill, chat::AgentContext context);

}  // namespace corvo::skill

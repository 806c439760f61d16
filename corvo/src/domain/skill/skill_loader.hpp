#pragma once
// The skill list of a request, read from disk on every call: the compiled-in builtin skills, the
// builtin skills folder, the global roots, and per workspace folder its knowledges, project skills
// and slash commands, merged by name and ordered by name. Plain blocking reads: callers on the task
// runtime run it on the blocking pool.

#include "domain/skill/skill_record.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace corvo::skill {

inline constexpr std::size_t max_command_files = 500;
inline constexpr std::size_t max_command_scan_depth = 20;

// The skill folders under `roots` (a root that does not exist is skipped); scope Global when
// `global`, else Project. A root that cannot be listed fails the whole call.
std::expected<std::vector<Skill>, std::string> load_skills_from_roots(const std::vector<std::string>& roots,
                                                                      bool global);

// The command files below `dir` appended to `out`, at most `remaining` of them (decremented);
// links to folders are followed, each folder walked once.
void load_commands(const std::filesystem::path& base_dir, const std::filesystem::path& dir, std::vector<Skill>& out,
                   std::size_t depth, std::size_t& remaining);
// One command file; the error is what the walk logs.
std::expected<Skill, std::string> load_command_file(const std::filesystem::path& base_dir,
                                                    const std::filesystem::path& file);

// A knowledge file's skill, from its text and its path below the knowledges folder.
Skill knowledge_skill(std::string_view content, std::string_view rel);

// The compiled-in skills ("skill-creator"), parsed once.
const std::vector<Skill>& builtin_skill_list();

std::vector<Skill> load_all_skills(const std::vector<std::string>& workspace_folders, bool enable_agents_dir);

}  // namespace corvo::skill

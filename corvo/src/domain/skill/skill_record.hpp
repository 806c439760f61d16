#pragma once
// The record of one loaded skill, slash command or knowledge item, the frontmatter that SKILL.md,
// knowledge and command files share, and the small rules of skill lists: visibility to the model,
// order by name, the lenient repair of a frontmatter line and the texts the model is shown.

#include "corvo/base/json_codec.hpp"

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::skill {

enum class SkillScope { Project = 0, Global = 1, Builtin = 2, Command = 3, ShadowKnowledge = 4 };
BOOST_DESCRIBE_ENUM(SkillScope, Project, Global, Builtin, Command, ShadowKnowledge)
std::string_view scope_name(SkillScope scope);

// Written with its fields in this order; `source_workspace_folder` as null when absent,
// `model_name` left out when absent.
struct Skill {
    std::string name;
    std::string description;
    std::string detail;
    std::string folder_name;
    bool is_builtin = false;
    SkillScope scope = SkillScope::Project;
    bool enabled = true;
    bool user_invocable = true;
    bool disable_model_invocation = false;
    bool from_agents = false;
    std::optional<std::string> source_workspace_folder;
    std::optional<std::string> model_name;
    bool operator==(const Skill&) const = default;
};
CORVO_JSON_RECORD(Skill, (),
                  (name, description, detail, folder_name, is_builtin, scope, enabled, user_invocable,
                   disable_model_invocation, from_agents, source_workspace_folder, model_name))
inline constexpr std::string_view skill_left_out_when_absent[] = {"model_name"};
constexpr json::RecordOptions corvo_json_options(const Skill*) {
    return {.null_for_absent = true, .left_out_when_absent = skill_left_out_when_absent};
}

// The frontmatter's YAML text and the body after the closing delimiter: leading white space is
// dropped, "---" must follow ("File does not contain frontmatter"), then line ends; the YAML ends
// at the first line feed followed by "---" ("Frontmatter closing delimiter not found"); the body is
// the rest after those dashes, trimmed.
struct FrontmatterSplit {
    std::string yaml;
    std::string body;
};
std::expected<FrontmatterSplit, std::string> split_frontmatter(std::string_view text);
// Only the YAML text.
std::expected<std::string, std::string> extract_frontmatter(std::string_view text);

// "name" and "description" required; "disable-model-invocation" (false) and "user-invocable"
// (true) may be absent or null.
struct SkillMdFrontmatter {
    std::string name;
    std::string description;
    bool disable_model_invocation = false;
    bool user_invocable = true;
};
// Errors: the split's, or "Failed to parse frontmatter: " + the reader's message.
std::expected<std::pair<SkillMdFrontmatter, std::string>, std::string> parse_skill_md(std::string_view text);

// One skill from its SKILL.md text: scope Builtin when `builtin`, else Project.
std::expected<Skill, std::string> skill_from_skill_md(std::string_view text, std::string_view folder_name,
                                                      bool builtin);

// Optional texts of a YAML mapping by key; a repeated key or a value that is no text fails with
// the reader's message.
struct OptionalTexts {
    std::vector<std::optional<std::string>> values;
};
std::expected<OptionalTexts, std::string> read_optional_texts(std::string_view yaml,
                                                              std::initializer_list<std::string_view> keys,
                                                              std::string_view record_name);

// A plain value that holds a further colon, put in double quotes (inner double quotes escaped);
// every other line unchanged.
std::string quote_colon_value(std::string_view line);

inline constexpr std::string_view knowledges_skill_names[] = {"VEMO-knowledges-init", "VEMO-knowledges-update",
                                                              "VEMO-knowledges-rebuild"};
bool is_knowledges_skill(std::string_view name);

// Listed to the model: enabled and not barred from model invocation, or mentioned by the user.
bool is_listed_skill(const Skill& skill, const std::set<std::string, std::less<>>& mentioned);
// Stable, by name compared byte by byte.
void sort_skills_by_name(std::vector<Skill>& skills);

// "No skills found in the workspace." or "Found N skill(s):\n\n" with one numbered entry each.
std::string format_skill_list(const std::vector<Skill>& skills);
// "# <name>\n\n**Description:** <description>\n\n**Details:** <detail>".
std::string format_skill_details(const Skill& skill);

}  // namespace corvo::skill

CORVO_JSON_RECORD_EXTERN(corvo::skill::Skill);

#pragma once
// Installing one builtin skill folder: its files rendered for the installation (placeholders
// filled, the SKILL.md description in the UI language), a fingerprint of what would be written
// compared with what is installed, and the rewrite or removal of the installed folder.

#include "domain/skill/builtin_skill_tree.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvo::skill {

enum class SkillLanguage : std::uint8_t { English = 0, Chinese = 1, Japanese = 2 };
std::string_view language_name(SkillLanguage language);
// Lower-cased: "zh-cn", "zh", "zh-tw", "zh-hk" Chinese; "ja", "ja-jp" Japanese; anything else English.
SkillLanguage skill_language_for_ui(std::string_view code);

bool is_placeholder_file(std::string_view extension);  // "md" or "py"
std::string replace_skill_placeholders(std::string_view text, std::string_view skill_dir,
                                       std::string_view product_data_dir);
std::string unquote_frontmatter_value(std::string_view value);
// The frontmatter's description lines replaced by one "description: " line in the language.
std::string localize_skill_description(std::string_view text, SkillLanguage language);

// The fingerprint of the folder as it would be written, and of an installed folder.
std::uint64_t hash_builtin_skill_dir(const EmbeddedSkillDir& dir, std::string_view skill_dir,
                                     std::string_view product_data_dir, SkillLanguage language);
std::expected<std::uint64_t, std::string> hash_installed_skill_dir(const std::filesystem::path& dir);

std::expected<void, std::string> write_builtin_skill_dir(const EmbeddedSkillDir& dir,
                                                         const std::filesystem::path& target,
                                                         std::string_view skill_dir,
                                                         std::string_view product_data_dir, SkillLanguage language);
// Writes `dir` as <builtin_dir>/<name> unless what is installed is the same.
std::expected<void, std::string> sync_builtin_skill(const EmbeddedSkillDir& dir,
                                                    const std::filesystem::path& builtin_dir,
                                                    std::string_view product_data_dir, SkillLanguage language);
// Removes <builtin_dir>/<name> when it exists; logs the outcome.
void remove_builtin_skill_dir(const std::filesystem::path& builtin_dir, std::string_view name,
                              std::string_view reason);

}  // namespace corvo::skill

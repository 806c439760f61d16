#pragma once
// The front matter of the workspace's Markdown documents (skills and knowledges) and the loader of
// the knowledges kept in ".vemo/knowledges".

#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::skill {

struct SkillFrontmatter {
    std::string name;
    std::string description;
};

// The YAML block between a leading "---" line and the next "---" line, read as {name,
// description}, both required. Errors: "File does not contain frontmatter", "Invalid frontmatter
// format", "Frontmatter closing delimiter not found", "Failed to parse frontmatter: " + the reason.
std::expected<SkillFrontmatter, std::string> parse_skill_frontmatter(std::string_view text);
// The text after the closing delimiter line ("" when there is none).
std::string frontmatter_body(std::string_view text);

// The YAML mapping of a knowledge file's front matter; other keys are ignored.
struct KnowledgeFrontmatter {
    std::string name;
    std::string description;
};

struct ParsedKnowledge {
    KnowledgeFrontmatter frontmatter;
    std::string body;  // everything after the closing "---", untrimmed
};

// The front matter between a leading "---" (after white space) and the first line that starts
// with "---". Errors: "File does not contain frontmatter", "Frontmatter closing delimiter not
// found", "Failed to parse frontmatter: " + the YAML reader's text, "Frontmatter requires
// non-empty 'name'".
std::expected<ParsedKnowledge, std::string> parse_frontmatter(std::string_view text);

struct KnowledgeEntry {
    std::string title;        // the front matter's name, trimmed
    std::string description;
    std::string detail;       // the body, trimmed
    std::string path;         // the file's folder relative to the knowledges folder, "/"-separated
    std::string file_path;    // the file's own path
    bool operator==(const KnowledgeEntry&) const = default;
};

// Walks stop 10 folder levels below where they start and at 500 collected paths.
inline constexpr std::size_t max_knowledge_depth = 10;
inline constexpr std::size_t max_knowledge_files = 500;

// A skill, command or knowledge file is read only when it is a regular file of at most this much
// (what a folder's link points at may be a device or a file of /proc without end).
inline constexpr std::uint64_t max_skill_file_bytes = 16 << 20;

// Appends the `SKILL.md` files below `directory` (symbolic links followed, each folder walked
// once), depth first, the entries of each folder in name order. Fails when a folder or an entry
// cannot be read.
std::expected<void, std::string> collect_knowledge_files(const std::filesystem::path& directory, std::size_t depth,
                                                         std::vector<std::filesystem::path>& out);
// The same walk for the visible Markdown files (".md"; names starting with "." are skipped).
std::expected<void, std::string> read_knowledge_dir(const std::filesystem::path& directory, std::size_t depth,
                                                    std::vector<std::filesystem::path>& out);

// The knowledges of the folders, in their order: each folder's `SKILL.md` files below
// .vemo/knowledges. A file that cannot be read or parsed is logged and skipped; a missing
// knowledges folder gives none. Blocking.
std::expected<std::vector<KnowledgeEntry>, std::string> load_knowledges_in(const std::vector<std::string>& folders);

// The same for the request's workspace folders, on the blocking pool; "No workspace folder
// available" when the request names none.
boost::asio::awaitable<std::expected<std::vector<KnowledgeEntry>, std::string>> load_knowledges(
    chat::AgentContext context);

}  // namespace corvo::skill

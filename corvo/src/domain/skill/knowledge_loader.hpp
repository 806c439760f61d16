#pragma once
// The front matter of the workspace's Markdown documents (skills and knowledges) and the loader of
// the knowledges kept in ".vemo/knowledges".

#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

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

struct KnowledgeEntry {
    std::string title;        // the front matter's non-empty name
    std::string description;
    std::string detail;       // the body
    std::string path;         // relative to the workspace
    std::string file_path;    // the file's own path
    bool operator==(const KnowledgeEntry&) const = default;
};

// The knowledges under `workspace`/.vemo/knowledges, Markdown files in name order; a missing
// folder gives none, a file that cannot be read or parsed (or has an empty name) is logged and
// skipped.
std::vector<KnowledgeEntry> load_knowledges_from(const std::filesystem::path& workspace);

// The same for the request's first workspace folder, read on the blocking pool; fails only when the
// request has no workspace folder.
boost::asio::awaitable<std::expected<std::vector<KnowledgeEntry>, std::string>> load_knowledges(
    chat::AgentContext context);

}  // namespace corvo::skill

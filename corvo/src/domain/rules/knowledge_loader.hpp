#pragma once
// The knowledges of a workspace: Markdown files with front matter in ".vemo/knowledges", read into
// entries (title, description, body and paths) in file-name order.

#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::rules {

inline constexpr std::string_view knowledges_folder = ".vemo/knowledges";

// The front matter of a Markdown file ("---" lines around a YAML mapping) and the body after it.
struct SkillFrontmatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::string body;
};

// Fails when the text does not open with a "---" line, the closing "---" line is missing, or the
// front matter is not a YAML mapping of texts where it names "name" or "description".
std::expected<SkillFrontmatter, std::string> parse_skill_frontmatter(std::string_view text);

struct KnowledgeEntry {
    std::string title;        // the front matter's non-empty "name"
    std::string description;  // "" when not given
    std::string detail;       // the body
    std::string path;         // relative to the workspace folder
    std::string file_path;    // the file's own path
    bool operator==(const KnowledgeEntry&) const = default;
};

// Blocking. The entries of the ".md" files of the knowledges folder under `workspace`; a missing
// folder or one that is no folder gives none; a file that does not read or parse is logged and
// skipped.
std::vector<KnowledgeEntry> read_knowledges(const std::filesystem::path& workspace);

// The workspace folder of the request: its first workspace folder, else its workspace folder.
std::optional<std::string> knowledge_workspace(const chat::AgentContext& context);

// The knowledges of the request's workspace, read on the blocking pool; fails only without a
// workspace folder ("No workspace folder").
boost::asio::awaitable<std::expected<std::vector<KnowledgeEntry>, std::string>> load_knowledges(
    chat::AgentContext context);

}  // namespace corvo::rules

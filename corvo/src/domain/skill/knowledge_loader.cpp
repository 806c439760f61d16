#include "domain/skill/knowledge_loader.hpp"

#include "domain/skill/walked_folders.hpp"

#include "infrastructure/util/text_helpers.hpp"
#include "infrastructure/yaml/yaml_reader.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/regular_file.hpp"
#include "corvo/base/utf8.hpp"
#include "corvo/base/runtime.hpp"

#include <algorithm>
#include <cerrno>

namespace corvo::skill {

namespace fs = std::filesystem;

namespace {

struct Split {
    std::string_view block;
    std::string_view body;
};

std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::expected<Split, std::string> split(std::string_view text) {
    if (!text.starts_with("---")) return std::unexpected("File does not contain frontmatter");
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos || strip_cr(text.substr(0, first_end)) != "---")
        return std::unexpected("Invalid frontmatter format");
    std::size_t at = first_end + 1;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (strip_cr(line) == "---") {
            Split out{text.substr(first_end + 1, at - first_end - 1),
                      end == std::string_view::npos ? std::string_view() : text.substr(end + 1)};
            return out;
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::unexpected("Frontmatter closing delimiter not found");
}


}  // namespace

std::expected<SkillFrontmatter, std::string> parse_skill_frontmatter(std::string_view text) {
    auto parts = split(text);
    if (!parts) return std::unexpected(parts.error());
    auto doc = yaml::parse_document(parts->block);
    if (!doc) return std::unexpected("Failed to parse frontmatter: " + doc.error().text());
    SkillFrontmatter out;
    static constexpr yaml::Field fields[] = {{"name", true}, {"description", true}};
    auto read = yaml::read_record(**doc, "struct SkillFrontmatter", fields,
                                  [&](std::size_t i, const yaml::Node& value) -> std::expected<void, yaml::Error> {
                                      auto t = yaml::read_text(value);
                                      if (!t) return std::unexpected(t.error());
                                      (i == 0 ? out.name : out.description) = std::move(*t);
                                      return {};
                                  });
    if (!read) return std::unexpected("Failed to parse frontmatter: " + read.error().text());
    return out;
}

std::string frontmatter_body(std::string_view text) {
    auto parts = split(text);
    return parts ? std::string(parts->body) : std::string();
}

namespace {

constexpr std::string_view leading_space = " \t\n\r\f\v";


enum class WalkKind { skill_files, markdown };

std::expected<void, std::string> walk(const fs::path& directory, std::size_t depth, std::vector<fs::path>& out,
                                      WalkKind kind, WalkedFolders& walked) {
    if (depth > max_knowledge_depth || out.size() >= max_knowledge_files) return {};
    if (!walked.enter(directory)) return {};
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return std::unexpected("Failed to read knowledges directory " + directory.string() + ": " + ec.message());
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("Failed to read directory entry: " + ec.message());
        entries.push_back(*it);
    }
    if (ec) return std::unexpected("Failed to read directory entry: " + ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    auto reached_limit = [&] {
        if (out.size() < max_knowledge_files) return false;
        if (kind == WalkKind::skill_files)
            CORVO_LOG_WARN("Knowledge file count reached limit {}, stopping traversal under {}", max_knowledge_files,
                           directory.string());
        return true;
    };
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (kind == WalkKind::markdown && name.starts_with('.')) continue;
        std::error_code kind_ec;
        if (entry.is_directory(kind_ec)) {
            if (auto below = walk(entry.path(), depth + 1, out, kind, walked); !below) return below;
            if (reached_limit()) return {};
            continue;
        }
        const bool wanted = kind == WalkKind::skill_files ? name == "SKILL.md" && entry.is_regular_file(kind_ec)
                                                          : entry.path().extension() == ".md" && entry.is_regular_file(kind_ec);
        if (!wanted) continue;
        out.push_back(entry.path());
        if (reached_limit()) return {};
    }
    return {};
}

std::expected<std::string, std::string> read_utf8(const fs::path& path) {
    auto read = base::read_regular_file(path.string(), max_skill_file_bytes);
    if (!read && read.error().error == ENOENT) return std::unexpected(std::string("cannot open the file"));
    if (!read) return std::unexpected(read.error().text());
    std::string text = std::move(*read);
    if (const std::size_t valid = base::utf8::valid_prefix(text); valid < text.size())
        return std::unexpected("stream did not contain valid UTF-8 (invalid byte at " + std::to_string(valid) + ")");
    return text;
}

// The knowledges of one folder's knowledges folder, appended to `out`.
std::expected<void, std::string> load_folder(const std::string& folder, std::vector<KnowledgeEntry>& out) {
    const fs::path knowledges = fs::path(folder) / ".vemo" / "knowledges";
    CORVO_LOG_INFO("@@ knowledges path={}", knowledges.string());
    std::error_code ec;
    if (!fs::exists(knowledges, ec)) {
        CORVO_LOG_WARN("Knowledges directory does not exist: {}", knowledges.string());
        return {};
    }
    if (!fs::is_directory(knowledges, ec)) {
        CORVO_LOG_WARN("Knowledges path is not a directory: {}", knowledges.string());
        return {};
    }
    std::vector<fs::path> files;
    if (auto collected = collect_knowledge_files(knowledges, 0, files); !collected)
        return std::unexpected("Failed to load knowledges: " + collected.error());
    for (const auto& file : files) {
        auto text = read_utf8(file);
        if (!text) {
            CORVO_LOG_WARN("Failed to read knowledge file {}: {}", file.string(), text.error());
            continue;
        }
        const fs::path holder = file.parent_path();
        auto [left, right] = std::mismatch(knowledges.begin(), knowledges.end(), holder.begin(), holder.end());
        if (left != knowledges.end()) {
            CORVO_LOG_WARN("Failed to compute relative path for knowledge file {}", file.string());
            continue;
        }
        fs::path relative;
        for (; right != holder.end(); ++right) relative /= *right;
        std::string path = relative.generic_string();
        std::replace(path.begin(), path.end(), '\\', '/');
        auto parsed = parse_frontmatter(*text);
        if (!parsed) {
            CORVO_LOG_WARN("Failed to parse knowledge file {} ({}): {}", file.string(), path, parsed.error());
            continue;
        }
        out.push_back({std::string(util::trimmed_unicode_space(parsed->frontmatter.name)), std::move(parsed->frontmatter.description),
                       std::string(util::trimmed_unicode_space(parsed->body)), std::move(path), json::utf8_lossy(file.string())});
    }
    return {};
}

}  // namespace

std::expected<ParsedKnowledge, std::string> parse_frontmatter(std::string_view text) {
    const std::size_t start = text.find_first_not_of(leading_space);
    text.remove_prefix(start == std::string_view::npos ? text.size() : start);
    if (!text.starts_with("---")) return std::unexpected(std::string("File does not contain frontmatter"));
    text.remove_prefix(3);
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
    const std::size_t close = text.find("\n---");
    if (close == std::string_view::npos) return std::unexpected(std::string("Frontmatter closing delimiter not found"));
    auto doc = yaml::parse_document(text.substr(0, close));
    if (!doc) return std::unexpected("Failed to parse frontmatter: " + doc.error().text());
    ParsedKnowledge out;
    static constexpr yaml::Field fields[] = {{"name", true}, {"description", true}};
    auto read = yaml::read_record(**doc, "struct KnowledgeFrontmatter", fields,
                                  [&](std::size_t i, const yaml::Node& value) -> std::expected<void, yaml::Error> {
                                      auto t = yaml::read_text(value);
                                      if (!t) return std::unexpected(t.error());
                                      (i == 0 ? out.frontmatter.name : out.frontmatter.description) = std::move(*t);
                                      return {};
                                  });
    if (!read) return std::unexpected("Failed to parse frontmatter: " + read.error().text());
    if (util::trimmed_unicode_space(out.frontmatter.name).empty())
        return std::unexpected(std::string("Frontmatter requires non-empty 'name'"));
    out.body = std::string(text.substr(close + 4));
    return out;
}

std::expected<void, std::string> collect_knowledge_files(const fs::path& directory, std::size_t depth,
                                                         std::vector<fs::path>& out) {
    WalkedFolders walked;
    return walk(directory, depth, out, WalkKind::skill_files, walked);
}

std::expected<void, std::string> read_knowledge_dir(const fs::path& directory, std::size_t depth,
                                                    std::vector<fs::path>& out) {
    WalkedFolders walked;
    return walk(directory, depth, out, WalkKind::markdown, walked);
}

std::expected<std::vector<KnowledgeEntry>, std::string> load_knowledges_in(const std::vector<std::string>& folders) {
    std::vector<KnowledgeEntry> out;
    for (const auto& folder : folders)
        if (auto loaded = load_folder(folder, out); !loaded) return std::unexpected(std::move(loaded.error()));
    return out;
}

boost::asio::awaitable<std::expected<std::vector<KnowledgeEntry>, std::string>> load_knowledges(
    chat::AgentContext context) {
    std::vector<std::string> folders;
    if (context.workspace_folders) folders = *context.workspace_folders;
    else if (context.workspace_folder) folders.push_back(*context.workspace_folder);
    else co_return std::unexpected(std::string("No workspace folder available"));
    // Named: g++ 12 destroys a capturing lambda temporary of a co_await expression twice.
    auto load = [folders = std::move(folders)] { return load_knowledges_in(folders); };
    auto loaded = co_await base::run_blocking(std::move(load));
    if (!loaded) co_return std::unexpected(std::string("knowledge loading was cancelled"));
    co_return std::move(*loaded);
}

}  // namespace corvo::skill

#include "domain/rules/knowledge_loader.hpp"

#include "infrastructure/yaml/yaml_reader.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace corvo::rules {

namespace fs = std::filesystem;

namespace {

// The line starting at `pos` without its line end, and where the next line starts.
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t pos) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return {line, end == std::string_view::npos ? text.size() : end + 1};
}

bool is_fence(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line == "---";
}

}  // namespace

std::expected<SkillFrontmatter, std::string> parse_skill_frontmatter(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto [first, pos] = line_at(text, 0);
    if (!is_fence(first)) return std::unexpected("missing front matter");
    const std::size_t yaml_start = pos;
    std::size_t yaml_end = std::string_view::npos;
    while (pos < text.size()) {
        auto [line, next] = line_at(text, pos);
        if (is_fence(line)) {
            yaml_end = pos;
            pos = next;
            break;
        }
        pos = next;
    }
    if (yaml_end == std::string_view::npos) return std::unexpected("unterminated front matter");
    auto document = yaml::parse_document(text.substr(yaml_start, yaml_end - yaml_start));
    if (!document) return std::unexpected(document.error().text());
    SkillFrontmatter out;
    out.body = std::string(text.substr(pos));
    if ((*document)->kind == yaml::Node::Kind::empty) return out;
    auto entries = yaml::read_mapping(**document, "front matter");
    if (!entries) return std::unexpected(entries.error().text());
    for (const auto& [key, value] : *entries) {
        if (key->kind != yaml::Node::Kind::scalar) continue;
        std::optional<std::string>* into =
            key->text == "name" ? &out.name : key->text == "description" ? &out.description : nullptr;
        if (!into) continue;
        auto read = yaml::read_optional_text(*value);
        if (!read) return std::unexpected(read.error().text());
        *into = std::move(*read);
    }
    return out;
}

std::vector<KnowledgeEntry> read_knowledges(const fs::path& workspace) {
    const fs::path folder = workspace / knowledges_folder;
    CORVO_LOG_INFO("@@ knowledges path={}", folder.string());
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        CORVO_LOG_INFO("Knowledges directory does not exist: {}", folder.string());
        return {};
    }
    if (!fs::is_directory(folder, ec)) {
        CORVO_LOG_WARN("Knowledges path is not a directory: {}", folder.string());
        return {};
    }
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && it->path().extension() == ".md") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    std::vector<KnowledgeEntry> entries;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in && !in.eof()) {
            CORVO_LOG_WARN("Failed to read knowledge file {}", file.string());
            continue;
        }
        const fs::path relative = file.lexically_relative(workspace);
        if (relative.empty()) {
            CORVO_LOG_WARN("Failed to compute relative path for knowledge file {}", file.string());
            continue;
        }
        auto parsed = parse_skill_frontmatter(text.str());
        if (!parsed || !parsed->name || parsed->name->empty()) {
            CORVO_LOG_WARN("Failed to parse knowledge file {}: {}", file.string(),
                           parsed ? std::string("no name") : parsed.error());
            continue;
        }
        entries.push_back(KnowledgeEntry{*parsed->name, parsed->description.value_or(""), std::move(parsed->body),
                                         relative.string(), file.string()});
    }
    return entries;
}

std::optional<std::string> knowledge_workspace(const chat::AgentContext& context) {
    if (context.workspace_folders && !context.workspace_folders->empty()) return context.workspace_folders->front();
    if (context.workspace_folder && !context.workspace_folder->empty()) return context.workspace_folder;
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::vector<KnowledgeEntry>, std::string>> load_knowledges(
    chat::AgentContext context) {
    std::optional<std::string> workspace = knowledge_workspace(context);
    if (!workspace) co_return std::unexpected(std::string("No workspace folder"));
    auto job = [folder = fs::path(*workspace)] { return read_knowledges(folder); };
    std::optional<std::vector<KnowledgeEntry>> entries = co_await base::run_blocking(std::move(job));
    co_return std::move(*entries);
}

}  // namespace corvo::rules

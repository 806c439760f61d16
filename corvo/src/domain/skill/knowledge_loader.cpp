#include "domain/skill/knowledge_loader.hpp"

#include "infrastructure/yaml/yaml_reader.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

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

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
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

std::vector<KnowledgeEntry> load_knowledges_from(const fs::path& workspace) {
    const fs::path folder = workspace / ".vemo" / "knowledges";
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
        if (it->path().extension() == ".md" && it->is_regular_file(ec)) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    std::vector<KnowledgeEntry> out;
    for (const auto& file : files) {
        auto text = read_text(file);
        if (!text) {
            CORVO_LOG_WARN("Failed to read knowledge file {}", file.string());
            continue;
        }
        std::error_code rel_ec;
        const fs::path relative = fs::relative(file, workspace, rel_ec);
        if (rel_ec || relative.empty()) {
            CORVO_LOG_WARN("Failed to compute relative path for knowledge file {}", file.string());
            continue;
        }
        auto front = parse_skill_frontmatter(*text);
        if (!front || front->name.empty()) {
            CORVO_LOG_WARN("Failed to parse knowledge file {}: {}", file.string(),
                           front ? std::string("empty name") : front.error());
            continue;
        }
        out.push_back({front->name, front->description, frontmatter_body(*text), relative.generic_string(),
                       file.string()});
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<KnowledgeEntry>, std::string>> load_knowledges(
    chat::AgentContext context) {
    std::optional<std::string> folder = context.workspace_folder;
    if ((!folder || folder->empty()) && context.workspace_folders && !context.workspace_folders->empty())
        folder = context.workspace_folders->front();
    if (!folder || folder->empty()) co_return std::unexpected("no workspace folder available");
    // Named: g++ 12 destroys a capturing lambda temporary of a co_await expression twice.
    auto load = [path = fs::path(*folder)] { return load_knowledges_from(path); };
    auto loaded = co_await base::run_blocking(std::move(load));
    if (!loaded) co_return std::unexpected("knowledge loading was cancelled");
    co_return std::move(*loaded);
}

}  // namespace corvo::skill

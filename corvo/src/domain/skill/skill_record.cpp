#include "domain/skill/skill_record.hpp"

#include "infrastructure/util/text_helpers.hpp"

#include "infrastructure/yaml/yaml_reader.hpp"

#include <algorithm>

CORVO_JSON_RECORD_INSTANTIATE(corvo::skill::Skill);

namespace corvo::skill {

namespace {

std::expected<bool, yaml::Error> read_flag(const yaml::Node& node, bool absent) {
    if (node.kind == yaml::Node::Kind::empty || node.kind == yaml::Node::Kind::null) return absent;
    if (node.kind == yaml::Node::Kind::scalar && node.plain) {
        if (node.text == "true" || node.text == "True" || node.text == "TRUE") return true;
        if (node.text == "false" || node.text == "False" || node.text == "FALSE") return false;
    }
    return std::unexpected(yaml::invalid_type(node, "a boolean"));
}

// Line ends as the YAML reader takes them: a carriage return before a line feed is dropped.
std::string lf_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n'))) out += text[i];
    return out;
}

}  // namespace

std::string_view scope_name(SkillScope scope) {
    switch (scope) {
        case SkillScope::Project: return "Project";
        case SkillScope::Global: return "Global";
        case SkillScope::Builtin: return "Builtin";
        case SkillScope::Command: return "Command";
        case SkillScope::ShadowKnowledge: return "ShadowKnowledge";
    }
    return "Project";
}

std::expected<FrontmatterSplit, std::string> split_frontmatter(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && util::is_ascii_space(text[start])) ++start;
    text.remove_prefix(start);
    if (!text.starts_with("---")) return std::unexpected("File does not contain frontmatter");
    std::string_view rest = text.substr(3);
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
    const std::size_t close = rest.find("\n---");
    if (close == std::string_view::npos) return std::unexpected("Frontmatter closing delimiter not found");
    return FrontmatterSplit{std::string(rest.substr(0, close)), std::string(util::trimmed_ascii_space(rest.substr(close + 4)))};
}

std::expected<std::string, std::string> extract_frontmatter(std::string_view text) {
    auto split = split_frontmatter(text);
    if (!split) return std::unexpected(std::move(split.error()));
    return std::move(split->yaml);
}

std::expected<std::pair<SkillMdFrontmatter, std::string>, std::string> parse_skill_md(std::string_view text) {
    auto split = split_frontmatter(text);
    if (!split) return std::unexpected(std::move(split.error()));
    auto doc = yaml::parse_document(lf_only(split->yaml));
    if (!doc) return std::unexpected("Failed to parse frontmatter: " + doc.error().text());
    SkillMdFrontmatter front;
    static constexpr yaml::Field fields[] = {
        {"name", true}, {"description", true}, {"disable-model-invocation", false}, {"user-invocable", false}};
    auto read = yaml::read_record(
        **doc, "struct SkillFrontmatter", fields,
        [&](std::size_t i, const yaml::Node& value) -> std::expected<void, yaml::Error> {
            if (i < 2) {
                auto t = yaml::read_text(value);
                if (!t) return std::unexpected(t.error());
                (i == 0 ? front.name : front.description) = std::move(*t);
                return {};
            }
            auto flag = read_flag(value, i == 3);
            if (!flag) return std::unexpected(flag.error());
            (i == 2 ? front.disable_model_invocation : front.user_invocable) = *flag;
            return {};
        });
    if (!read) return std::unexpected("Failed to parse frontmatter: " + read.error().text());
    return std::pair{std::move(front), std::move(split->body)};
}

std::expected<Skill, std::string> skill_from_skill_md(std::string_view text, std::string_view folder_name,
                                                      bool builtin) {
    auto parsed = parse_skill_md(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    Skill s;
    s.name = std::move(parsed->first.name);
    s.description = std::move(parsed->first.description);
    s.detail = std::move(parsed->second);
    s.folder_name = std::string(folder_name);
    s.user_invocable = parsed->first.user_invocable;
    s.disable_model_invocation = parsed->first.disable_model_invocation;
    s.is_builtin = builtin;
    s.scope = builtin ? SkillScope::Builtin : SkillScope::Project;
    return s;
}

std::expected<OptionalTexts, std::string> read_optional_texts(std::string_view yaml_text,
                                                              std::initializer_list<std::string_view> keys,
                                                              std::string_view record_name) {
    auto doc = yaml::parse_document(lf_only(yaml_text));
    if (!doc) return std::unexpected(doc.error().text());
    std::vector<yaml::Field> fields;
    for (auto k : keys) fields.push_back({k, false});
    OptionalTexts out;
    out.values.resize(fields.size());
    auto read = yaml::read_record(**doc, record_name, fields,
                                  [&](std::size_t i, const yaml::Node& value) -> std::expected<void, yaml::Error> {
                                      auto t = yaml::read_optional_text(value);
                                      if (!t) return std::unexpected(t.error());
                                      out.values[i] = std::move(*t);
                                      return {};
                                  });
    if (!read) return std::unexpected(read.error().text());
    return out;
}

std::string quote_colon_value(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::string(line);
    const std::string_view value = util::trimmed_ascii_space(line.substr(colon + 1));
    if (value.empty() || value.front() == '"' || value.front() == '\'' || value.front() == '[' ||
        value.front() == '{' || value.find(':') == std::string_view::npos)
        return std::string(line);
    std::string out(line.substr(0, colon));
    out += ": \"";
    for (char c : value) {
        if (c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool is_knowledges_skill(std::string_view name) {
    return std::ranges::find(knowledges_skill_names, name) != std::end(knowledges_skill_names);
}

bool is_listed_skill(const Skill& skill, const std::set<std::string, std::less<>>& mentioned) {
    return (skill.enabled && !skill.disable_model_invocation) || mentioned.contains(skill.name);
}

void sort_skills_by_name(std::vector<Skill>& skills) {
    std::ranges::stable_sort(skills, [](const Skill& a, const Skill& b) { return a.name < b.name; });
}

std::string format_skill_list(const std::vector<Skill>& skills) {
    if (skills.empty()) return "No skills found in the workspace.";
    std::string out = "Found " + std::to_string(skills.size()) + " skill(s):\n\n";
    std::size_t n = 0;
    for (const auto& s : skills)
        out += std::to_string(++n) + ". **" + s.name + "**\n   Description: " + s.description + "\n\n";
    return out;
}

std::string format_skill_details(const Skill& skill) {
    return "# " + skill.name + "\n\n**Description:** " + skill.description + "\n\n**Details:** " + skill.detail;
}

}  // namespace corvo::skill

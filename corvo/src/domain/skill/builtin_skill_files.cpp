#include "domain/skill/builtin_skill_files.hpp"

#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/log.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace corvo::skill {

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(text, at, hit - at);
        out += to;
    }
    out.append(text, at, std::string::npos);
    text = std::move(out);
}

std::string extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

std::string app_id(std::string_view product_data_dir) {
    fs::path p(product_data_dir);
    std::string last = p.filename().string();
    if (last.empty() && p.has_relative_path()) last = p.parent_path().filename().string();
    if (last.empty() || last == "." || last == "..") return "unknown";
    std::size_t dots = 0;
    while (dots < last.size() && last[dots] == '.') ++dots;
    return last.substr(dots);
}

// XXH3 over the canonical stream; the fingerprint is compared within one call and never stored.
class Hasher {
public:
    Hasher() { XXH3_64bits_reset(&state_); }
    void bytes(std::string_view data) { XXH3_64bits_update(&state_, data.data(), data.size()); }
    void number(std::uint64_t v) {
        char le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((v >> (8 * i)) & 0xff);
        bytes(std::string_view(le, 8));
    }
    void name(std::string_view n) {
        number(1);
        number(n.size());
        bytes(n);
    }
    void contents(std::string_view c) {
        number(c.size());
        bytes(c);
    }
    std::uint64_t value() const { return XXH3_64bits_digest(&state_); }

private:
    XXH3_state_t state_;
};

std::string rendered(const EmbeddedSkillFile& file, std::string_view skill_dir, std::string_view product_data_dir,
                     SkillLanguage language) {
    const std::string_view name = entry_name(file.path);
    if (!is_placeholder_file(extension_of(name))) return std::string(file.contents);
    std::string text = replace_skill_placeholders(file.contents, skill_dir, product_data_dir);
    if (name == "SKILL.md") text = localize_skill_description(text, language);
    return text;
}

void hash_embedded(Hasher& h, const EmbeddedSkillDir& dir, std::string_view skill_dir,
                   std::string_view product_data_dir, SkillLanguage language) {
    for (const auto& f : dir.files) {
        h.name(entry_name(f.path));
        h.contents(rendered(f, skill_dir, product_data_dir, language));
    }
    for (const auto& d : dir.dirs) {
        h.name(entry_name(d.path));
        hash_embedded(h, d, skill_dir, product_data_dir, language);
    }
}

std::expected<void, std::string> hash_disk(Hasher& h, const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> files, dirs;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ec.message());
        std::error_code kind;
        if (fs::is_regular_file(it->path(), kind)) files.push_back(it->path());
        else if (fs::is_directory(it->path(), kind)) dirs.push_back(it->path());
    }
    auto by_name = [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); };
    std::ranges::sort(files, by_name);
    std::ranges::sort(dirs, by_name);
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) return std::unexpected("Failed to read " + f.string());
        std::ostringstream s;
        s << in.rdbuf();
        if (in.bad()) return std::unexpected("Failed to read " + f.string());
        h.name(f.filename().string());
        h.contents(s.str());
    }
    for (const auto& d : dirs) {
        h.name(d.filename().string());
        if (auto r = hash_disk(h, d); !r) return r;
    }
    return {};
}

std::string quoted_if_needed(std::string_view value) {
    const bool quote = value.find_first_of("\n:#") != std::string_view::npos ||
                       (!value.empty() && (value.front() == '"' || value.front() == '\''));
    if (!quote) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string_view language_name(SkillLanguage language) {
    switch (language) {
        case SkillLanguage::Chinese: return "Chinese";
        case SkillLanguage::Japanese: return "Japanese";
        case SkillLanguage::English: break;
    }
    return "English";
}

SkillLanguage skill_language_for_ui(std::string_view code) {
    std::string lower(code);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "zh-cn" || lower == "zh" || lower == "zh-tw" || lower == "zh-hk") return SkillLanguage::Chinese;
    if (lower == "ja" || lower == "ja-jp") return SkillLanguage::Japanese;
    return SkillLanguage::English;
}

bool is_placeholder_file(std::string_view extension) { return extension == "md" || extension == "py"; }

std::string replace_skill_placeholders(std::string_view text, std::string_view skill_dir,
                                       std::string_view product_data_dir) {
    std::string out(text);
    replace_all(out, "{{SKILL_DIR}}", skill_dir);
    replace_all(out, "{{PRODUCT_DATA_DIR}}", product_data_dir);
    replace_all(out, "{{APP_ID}}", app_id(product_data_dir));
    return out;
}

std::string unquote_frontmatter_value(std::string_view value) {
    value = util::trimmed_ascii_space(value);
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
        std::string inner(value.substr(1, value.size() - 2));
        replace_all(inner, "\\\"", "\"");
        replace_all(inner, "\\'", "'");
        return inner;
    }
    return std::string(value);
}

std::string localize_skill_description(std::string_view text, SkillLanguage language) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (nl == std::string_view::npos) {
            if (!line.empty()) lines.push_back(line);
            break;
        }
        lines.push_back(line);
        at = nl + 1;
    }
    std::size_t open = 0;
    while (open < lines.size() && util::trimmed_ascii_space(lines[open]) != "---") ++open;
    if (open == lines.size()) return std::string(text);
    std::size_t close = open + 1;
    while (close < lines.size() && util::trimmed_ascii_space(lines[close]) != "---") ++close;
    if (close == lines.size()) return std::string(text);
    std::optional<std::string> base, zh, ja;
    std::vector<std::string_view> kept;
    for (std::size_t i = open + 1; i < close; ++i) {
        const std::string_view t = util::trimmed_ascii_space(lines[i]);
        if (t.starts_with("description_zh:")) zh = unquote_frontmatter_value(t.substr(15));
        else if (t.starts_with("description_ja:")) ja = unquote_frontmatter_value(t.substr(15));
        else if (t.starts_with("description:")) base = unquote_frontmatter_value(t.substr(12));
        else kept.push_back(lines[i]);
    }
    const std::optional<std::string>& chosen =
        language == SkillLanguage::Chinese && zh ? zh : language == SkillLanguage::Japanese && ja ? ja : base;
    std::string out = "---\n";
    for (auto l : kept) out.append(l).push_back('\n');
    out += "description: " + quoted_if_needed(chosen.value_or("")) + "\n---\n";
    for (std::size_t i = close + 1; i < lines.size(); ++i) out.append(lines[i]).push_back('\n');
    const bool input_ends = text.ends_with('\n');
    if (input_ends && !out.ends_with('\n')) out += '\n';
    if (!input_ends && out.ends_with('\n')) out.pop_back();
    return out;
}

std::uint64_t hash_builtin_skill_dir(const EmbeddedSkillDir& dir, std::string_view skill_dir,
                                     std::string_view product_data_dir, SkillLanguage language) {
    Hasher h;
    hash_embedded(h, dir, skill_dir, product_data_dir, language);
    return h.value();
}

std::expected<std::uint64_t, std::string> hash_installed_skill_dir(const fs::path& dir) {
    Hasher h;
    if (auto r = hash_disk(h, dir); !r) return std::unexpected(std::move(r.error()));
    return h.value();
}

std::expected<void, std::string> write_builtin_skill_dir(const EmbeddedSkillDir& dir, const fs::path& target,
                                                         std::string_view skill_dir,
                                                         std::string_view product_data_dir, SkillLanguage language) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected("Failed to create " + target.string() + ": " + ec.message());
    for (const auto& f : dir.files) {
        const fs::path dest = target / std::string(entry_name(f.path));
        const std::string text = rendered(f, skill_dir, product_data_dir, language);
        std::ofstream out(dest, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) return std::unexpected("Failed to write " + dest.string());
        CORVO_LOG_DEBUG("[BuiltinSkillSync] Wrote file: {}", dest.string());
    }
    for (const auto& d : dir.dirs)
        if (auto r = write_builtin_skill_dir(d, target / std::string(entry_name(d.path)), skill_dir,
                                             product_data_dir, language);
            !r)
            return r;
    return {};
}

std::expected<void, std::string> sync_builtin_skill(const EmbeddedSkillDir& dir, const fs::path& builtin_dir,
                                                    std::string_view product_data_dir, SkillLanguage language) {
    std::string name(entry_name(dir.path));
    if (name.empty()) name = "unknown";
    const fs::path target = builtin_dir / name;
    const std::string skill_dir = target.string();
    const std::uint64_t expected = hash_builtin_skill_dir(dir, skill_dir, product_data_dir, language);
    std::error_code ec;
    if (fs::exists(target, ec)) {
        if (auto installed = hash_installed_skill_dir(target)) {
            if (*installed == expected) {
                CORVO_LOG_DEBUG("[BuiltinSkillSync] Skill '{}' is up-to-date, skipping", name);
                return {};
            }
            CORVO_LOG_INFO("[BuiltinSkillSync] Skill '{}' has changed (language={}), rewriting", name,
                           language_name(language));
            remove_builtin_skill_dir(builtin_dir, name, "content changed");
        }
    }
    if (auto r = write_builtin_skill_dir(dir, target, skill_dir, product_data_dir, language); !r) return r;
    CORVO_LOG_INFO("[BuiltinSkillSync] Successfully synced builtin skill '{}' (language={})", name,
                   language_name(language));
    return {};
}

void remove_builtin_skill_dir(const fs::path& builtin_dir, std::string_view name, std::string_view reason) {
    const fs::path path = builtin_dir / std::string(name);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    fs::remove_all(path, ec);
    if (ec) {
        CORVO_LOG_WARN("[BuiltinSkillSync] Failed to remove skill directory '{}': {}", name, ec.message());
        return;
    }
    CORVO_LOG_INFO("[BuiltinSkillSync] Removed skill '{}' ({})", name, reason);
}

}  // namespace corvo::skill

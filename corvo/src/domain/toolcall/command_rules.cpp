#include "domain/toolcall/command_rules.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/utf8.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

namespace corvo::toolcall {

namespace {

std::uint32_t decode(std::string_view s, std::size_t& i) {
    const auto step = base::utf8::step(s, i);
    i += step.length;
    return step.code_point;
}

std::uint32_t lower(std::uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
    if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x17F) {
        bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
        if (odd_upper ? (cp % 2 == 1) : (cp % 2 == 0)) return cp + 1;
        return cp;
    }
    if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
    return cp;
}

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_separator(std::uint32_t cp) {
    return is_white_space(cp) || cp == '"' || cp == '\'' || cp == '(' || cp == ')' || cp == '/' || cp == '\\' ||
           cp == '`';
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        auto cp = decode(text, i);
        if (is_separator(cp)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(text.substr(at, i - at));
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// POSIX shell word splitting; nothing when a quote is left open.
std::optional<std::vector<std::string>> shell_words(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'') {
            auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            cur.append(text.substr(i + 1, close - i - 1));
            i = close;
            in_word = true;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < text.size() && text[j] != '"'; ++j) {
                if (text[j] == '\\' && j + 1 < text.size() &&
                    (text[j + 1] == '"' || text[j + 1] == '\\' || text[j + 1] == '$' || text[j + 1] == '`'))
                    ++j;
                cur += text[j];
            }
            if (j >= text.size()) return std::nullopt;
            i = j;
            in_word = true;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) return std::nullopt;
            cur += text[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) out.push_back(std::move(cur));
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word) out.push_back(std::move(cur));
    return out;
}

// The text after the shell's quote removal, words joined by single spaces; nothing when that
// changes nothing or a quote is left open. A quote inside a word ("r''m") hides no command name.
std::optional<std::string> dequoted(std::string_view text) {
    if (text.find_first_of("'\"\\") == std::string_view::npos) return std::nullopt;
    auto words = shell_words(text);
    if (!words) return std::nullopt;
    std::string out;
    for (const auto& w : *words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

bool has_word(std::string_view text, const std::string& word) {
    auto ws = words_of(text);
    return std::find(ws.begin(), ws.end(), word) != ws.end();
}

// A rule in regular-expression form that compiles is searched in the whole command; any other
// rule (plain, an empty pattern, or one that does not compile) is read as a plain rule.
std::optional<std::string> regex_hit(std::string_view command, const std::string& rule, bool& compiled) {
    std::string pattern, flags;
    compiled = false;
    if (!RE2::FullMatch(rule, regex_rule_pattern(), &pattern, &flags) || pattern.empty()) return std::nullopt;
    std::string inline_flags;
    for (char f : std::string_view("ims"))
        if (flags.find(f) != std::string::npos) inline_flags += f;
    auto re = compiled_regex(inline_flags.empty() ? pattern : "(?" + inline_flags + ")" + pattern);
    if (!re) {
        CORVO_LOG_ERROR("js_regex {} is not a valid js regex", rule);
        return std::nullopt;
    }
    compiled = true;
    re2::StringPiece input(command.data(), command.size());
    re2::StringPiece match;
    if (re->Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::string(match.data(), match.size());
    return std::nullopt;
}

// The command as every plain rule reads it: lower-cased whole, and split into its single commands
// (each kept beside its lower-cased form, and that form after quote removal where it differs);
// made once per match, not once per rule.
struct PlainSubject {
    struct Entry {
        std::string entry;
        std::string entry_l;
        std::optional<std::string> dequoted_l;
    };
    std::string command_l;
    std::optional<std::string> dequoted_l;
    std::vector<Entry> entries;
};

PlainSubject plain_subject(std::string_view command, ShellKind shell) {
    PlainSubject subject{unicode_lower(command), std::nullopt, {}};
    subject.dequoted_l = dequoted(subject.command_l);
    for (auto& entry : split_command_line(command, shell)) {
        std::string entry_l = unicode_lower(entry);
        auto dequoted_l = dequoted(entry_l);
        subject.entries.push_back({std::move(entry), std::move(entry_l), std::move(dequoted_l)});
    }
    return subject;
}

std::optional<std::string> plain_hit(const PlainSubject& subject, const std::string& rule) {
    static const RE2 word_only("^[\\pL\\pM\\pN\\p{Pc}]+$");
    const std::string rule_l = unicode_lower(rule);
    auto split = shell_words(rule_l);
    const bool word_rule = split && split->size() == 1 && RE2::FullMatch(rule_l, word_only);
    auto hits = [&](const std::string& text_l, const std::optional<std::string>& dequoted_l) {
        auto in = [&](const std::string& t) { return word_rule ? has_word(t, rule_l) : t.find(rule_l) != std::string::npos; };
        return in(text_l) || (dequoted_l && in(*dequoted_l));
    };
    for (const auto& e : subject.entries)
        if (hits(e.entry_l, e.dequoted_l)) return word_rule ? e.entry : e.entry_l;
    if (hits(subject.command_l, subject.dequoted_l)) return subject.command_l;
    return std::nullopt;
}

}  // namespace

const RE2& regex_rule_pattern() {
    static const RE2 re("^/(.*)/([gimsuyd]*)$");
    return re;
}

const RE2& leading_literal_pattern() {
    static const RE2 re("^[a-zA-Z_][a-zA-Z0-9_\\-]*");
    return re;
}

const RE2& leading_group_pattern() {
    static const RE2 re("^\\(([^)]+)\\)");
    return re;
}

std::shared_ptr<const RE2> compiled_regex(const std::string& expression) {
    static std::mutex m;
    static auto* cache = new std::unordered_map<std::string, std::shared_ptr<const RE2>>();
    constexpr std::size_t max_entries = 1024;
    {
        std::lock_guard lock(m);
        if (auto it = cache->find(expression); it != cache->end()) return it->second;
    }
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(expression, options);
    std::shared_ptr<const RE2> stored = re->ok() ? re : nullptr;
    std::lock_guard lock(m);
    if (cache->size() >= max_entries) cache->clear();
    cache->emplace(expression, stored);
    return stored;
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) base::utf8::append(out, lower(decode(text, i)));
    return out;
}

std::vector<std::string> split_command_line(std::string_view command, ShellKind shell) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& c : extract_shell_cmds(command, shell))
        if (!c.empty() && seen.insert(c).second) out.push_back(std::move(c));
    return out;
}

std::pair<bool, std::optional<std::vector<std::string>>> match_command_rules(std::string_view command,
                                                                             const std::vector<std::string>& rules,
                                                                             ShellKind shell) {
    if (command.empty()) return {false, std::nullopt};
    std::vector<std::string> hits;
    std::optional<PlainSubject> subject;
    const std::optional<std::string> command_dequoted = dequoted(command);
    for (const auto& rule : rules) {
        bool compiled = false;
        auto hit = regex_hit(command, rule, compiled);
        if (compiled && !hit && command_dequoted) hit = regex_hit(*command_dequoted, rule, compiled);
        if (!compiled) {
            if (!subject) subject = plain_subject(command, shell);
            hit = plain_hit(*subject, rule);
        }
        if (hit) hits.push_back(std::move(*hit));
    }
    if (hits.empty()) return {false, std::nullopt};
    return {true, std::move(hits)};
}

}  // namespace corvo::toolcall

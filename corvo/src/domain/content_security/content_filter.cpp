/*
 * Runs a text through a list of rules and reports a pass, a block, a masked text or an error.
 * Masking rules rewrite a working copy, which the rules after them then see; a blocking rule
 * searches that copy and ends the run at its first match. An enabled script rule, or a pattern
 * that does not compile when its turn comes, ends the run with an error. Masking goes through a
 * replacement loop that expands "$" references to the groups of each match.
 */
#include "domain/content_security/content_filter.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

namespace corvo::content_security {
namespace {

// A bad pattern does not throw: callers must check ok() before matching. RE2's own logging is off
// because the callers return the error text themselves.
std::unique_ptr<RE2> compile(const std::string& pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    return std::make_unique<RE2>(pattern, options);
}

std::string invalid_pattern_message(const std::string& pattern, const std::string& error) {
    return "Invalid regex pattern: " + pattern + ", error: " + error;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text of group `name` (a number or a group name) of one match; empty when the group does
// not exist or took no part.
std::string_view group_text(const RE2& re, const std::vector<re2::StringPiece>& groups, std::string_view name) {
    // Only an all-digit name is a group number; "1a" is looked up as a group name.
    const bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::size_t index = groups.size();
    if (numeric) {
        // At most nine digits fit an unsigned long, so stoul cannot throw for range.
        if (name.size() > 9) return {};
        index = std::stoul(std::string(name));
    } else {
        const auto& named = re.NamedCapturingGroups();
        auto found = named.find(std::string(name));
        if (found == named.end()) return {};
        index = static_cast<std::size_t>(found->second);
    }
    if (index >= groups.size() || groups[index].data() == nullptr) return {};
    return std::string_view(groups[index].data(), groups[index].size());
}

// The replacement of one match, its "$" references expanded.
void expand(const RE2& re, std::string_view replacement, const std::vector<re2::StringPiece>& groups,
            std::string& out) {
    // An unbraced name runs as far as name characters do: "$1x" asks for a group called "1x",
    // while "${1}x" gives group 1 followed by "x".
    for (std::size_t i = 0; i < replacement.size();) {
        const char c = replacement[i];
        if (c != '$' || i + 1 == replacement.size()) {
            out += c;
            ++i;
            continue;
        }
        const char next = replacement[i + 1];
        if (next == '$') {
            out += '$';
            i += 2;
        } else if (next == '{') {
            const std::size_t close = replacement.find('}', i + 2);
            // Without a closing brace the "$" is literal, and the next turns copy the "{" and what
            // follows as plain text.
            if (close == std::string_view::npos) {
                out += '$';
                ++i;
                continue;
            }
            out += group_text(re, groups, replacement.substr(i + 2, close - i - 2));
            i = close + 1;
        } else if (is_name_char(next)) {
            std::size_t end = i + 1;
            while (end < replacement.size() && is_name_char(replacement[end])) ++end;
            out += group_text(re, groups, replacement.substr(i + 1, end - i - 1));
            i = end;
        } else {
            out += '$';
            ++i;
        }
    }
}

// The length of the UTF-8 sequence that starts at `pos` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The lead byte gives the length: 0xE4 shifted right by 4 is 0xE, so 3 bytes. The minimum
    // below keeps a sequence cut off at the end inside the text.
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    return std::min(n, text.size() - pos);
}

// Every non-overlapping match of `re` in `text`, from the left, replaced; nothing when none matched.
std::optional<std::string> replace_all(const RE2& re, std::string_view text, std::string_view replacement) {
    // RE2 does not count the whole match, which takes the extra place at index 0.
    const int group_count = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(group_count));
    const bool literal = replacement.find('$') == std::string_view::npos;
    std::string out;
    bool matched = false;
    std::size_t pos = 0;     // where the next search starts
    std::size_t copied = 0;  // the text before this is in `out`
    std::size_t last_end = std::string_view::npos;
    // The end position is included so that an empty match there is still found.
    while (pos <= text.size()) {
        // The whole text is passed with a start position, not a substring, so that "^" and "\b"
        // still see what stands before `pos`.
        if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), group_count)) break;
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        // With "a*" replaced by "-", "baac" becomes "-b-c-": the empty match at 3, where "aa"
        // ended, is skipped, and the one at 4 counts.
        if (start == end && start == last_end) {
            // An empty match right after the previous match does not count.
            if (pos >= text.size()) break;
            pos += char_length(text, pos);
            continue;
        }
        matched = true;
        out.append(text.substr(copied, start - copied));
        if (literal)
            out += replacement;
        else
            expand(re, replacement, groups, out);
        copied = end;
        last_end = end;
        if (start == end) {
            if (end >= text.size()) break;
            // Stepping over one whole character guarantees progress and avoids searching from
            // inside a UTF-8 sequence. The character is not lost, since `copied` still points
            // before it.
            pos = end + char_length(text, end);
        } else {
            pos = end;
        }
    }
    if (!matched) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// Sorts a copy, as the rule is const; details with equal sequence keep their list order.
std::vector<ContentSecurityRuleDetail> sorted_details(const ContentSecurityRule& rule) {
    auto details = rule.rule_details;
    std::stable_sort(details.begin(), details.end(),
                     [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    return details;
}

}  // namespace

std::string_view scene_type_name(SceneType scene) {
    switch (scene) {
        case SceneType::Chat: return "Chat";
        case SceneType::Completion: return "Completion";
        case SceneType::KnowledgeUpload: return "KnowledgeUpload";
    }
    return "Chat";
}

std::string_view action_type_name(ActionType action) {
    return action == ActionType::Block ? "Block" : "Desensitize";
}

std::string_view rule_point_name(RulePoint point) { return point == RulePoint::Pre ? "Pre" : "Post"; }

// An empty optional means that the pattern compiles.
std::optional<std::string> pattern_error(const std::string& pattern) {
    auto re = compile(pattern);
    if (re->ok()) return std::nullopt;
    return invalid_pattern_message(pattern, re->error());
}

ContentFilterResult run_content_filter(std::string_view text, const std::vector<ContentSecurityRule>& rules) {
    std::string working(text);
    std::vector<std::string> masking_rules;
    for (const auto& rule : rules) {
        // Tested before the rule type, so a disabled script rule causes no error.
        if (!rule.is_enabled) continue;
        if (rule.rule_type == RuleType::Script)
            return FilterError{"Content filter execution error: Script rules are not supported: " + rule.rule_name};
        const auto details = sorted_details(rule);
        if (rule.action_type == ActionType::Desensitize) {
            // The details work in sequence on this copy, each seeing the replacements of those
            // before it.
            std::string masked = working;
            bool matched = false;
            for (const auto& detail : details) {
                auto re = compile(detail.regex_pattern);
                if (!re->ok()) return FilterError{invalid_pattern_message(detail.regex_pattern, re->error())};
                // The default applies only when no replacement is set; one that is set but empty
                // deletes the match.
                const std::string replacement = detail.replacement.value_or("***");
                if (auto replaced = replace_all(*re, masked, replacement)) {
                    masked = std::move(*replaced);
                    matched = true;
                }
            }
            if (matched) {
                // A rule without a name still masks but is left out of the reported names.
                if (!rule.rule_name.empty()) masking_rules.push_back(rule.rule_name);
                working = std::move(masked);
            }
            continue;
        }
        for (const auto& detail : details) {
            auto re = compile(detail.regex_pattern);
            if (!re->ok()) return FilterError{invalid_pattern_message(detail.regex_pattern, re->error())};
            re2::StringPiece found;
            // Searches the text as masked so far, so what an earlier rule replaced no longer
            // triggers a block. The matched text is copied because `found` points into `working`,
            // which ends with this call.
            if (re->Match(working, 0, working.size(), RE2::UNANCHORED, &found, 1))
                return FilterBlocked{rule.rule_name, detail.rule_detail_name, std::string(found.data(), found.size())};
        }
    }
    // Compares the texts, not the matches: a rule whose replacement restores the same text, such
    // as "$0", counts as a pass.
    if (working == text) return FilterPass{};
    std::string names;
    for (std::size_t i = 0; i < masking_rules.size(); ++i) {
        if (i) names += ", ";
        names += masking_rules[i];
    }
    return FilterDesensitized{std::move(names), std::move(working)};
}

}  // namespace corvo::content_security

/*
 * Turns the rules reported by the IDE into immutable entities and matches file paths against their
 * globs. Each glob is normalized, translated to an RE2 expression and added to a set anchored at
 * both ends, so a pattern has to match the whole path. A rule keeps its own set for single checks;
 * FileRulesMatcher reuses the expressions stored there to match a path against all rules of a list
 * at once. A pattern that fails is logged and skipped without losing the rule's other patterns.
 */
#include "domain/rules/rule_index.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/rules/rule_metadata.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::rules {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

using DetailsResult = std::expected<ide_command::GetRulesDetailsResponse, std::string>;

// Escapes only characters special to RE2. A backslash in front of any other character could change
// its meaning: "\d" would match a digit instead of the letter d.
std::string escaped(char c) {
    static constexpr std::string_view specials = "\\.+*?()|[]{}^$";
    std::string out;
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
    return out;
}

// Brace groups nest at most this deep: each level is a call of translate, and a rule file's glob
// of some hundred thousand "{" would end the stack.
constexpr int max_brace_depth = 1000;

// The glob from `at` to its end or to the end of the current brace group, as an RE2 expression;
// nothing when it does not compile.
std::expected<std::string, std::string> translate(std::string_view glob, std::size_t& at, int depth) {
    std::string out;
    while (at < glob.size()) {
        const char c = glob[at];
        // Stops on the delimiter without consuming it, so the caller can see whether another
        // alternative follows. At depth 0 both characters are ordinary text.
        if (depth > 0 && (c == ',' || c == '}')) return out;
        if (c == '\\') {
            if (at + 1 == glob.size()) return std::unexpected(std::string("dangling escape"));
            out += escaped(glob[at + 1]);
            at += 2;
        } else if (c == '*') {
            std::size_t end = at;
            while (end < glob.size() && glob[end] == '*') ++end;
            // "**" crosses folders only as a whole path component. In "a**" or "***" the run of
            // stars acts like a single "*".
            const bool starts_component = at == 0 || glob[at - 1] == '/';
            const bool ends_component = end == glob.size() || glob[end] == '/';
            if (end - at == 2 && starts_component && ends_component) {
                if (end == glob.size()) {
                    // "**" alone, or "/**" at the end: anything below.
                    out += ".*";
                } else {
                    // "**/" at the start or "/**/" inside: any number of folders, none included.
                    out += "(?:.*/)?";
                    ++end;
                }
            } else {
                out += "[^/]*";
            }
            at = end;
        } else if (c == '?') {
            out += "[^/]";
            ++at;
        } else if (c == '[') {
            std::size_t i = at + 1;
            std::string cls = "[";
            if (i < glob.size() && (glob[i] == '!' || glob[i] == '^')) {
                cls += '^';
                ++i;
            }
            bool closed = false;
            // A "]" in first place, also after a negation, is a member and not the end: "[]a]"
            // becomes "[\]a]". A "-" is copied as it is, so ranges such as "[a-z]" keep working.
            for (bool first = true; i < glob.size(); ++i, first = false) {
                if (glob[i] == ']' && !first) {
                    closed = true;
                    break;
                }
                if (glob[i] == '\\' || glob[i] == '[' || glob[i] == ']' || glob[i] == '^') cls += '\\';
                cls += glob[i];
            }
            if (!closed) return std::unexpected(std::string("unclosed character class"));
            out += cls + "]";
            at = i + 1;
        } else if (c == '{') {
            // Checked before descending, which bounds the recursion: 1000 nested groups are
            // accepted and the next one is refused.
            if (depth == max_brace_depth) return std::unexpected(std::string("alternatives nested too deeply"));
            ++at;
            std::vector<std::string> alternatives;
            for (;;) {
                // Each call leaves `at` on "," or "}", and the loop steps over it. For "{a,b}" the
                // calls return "a" and "b", giving "(?:a|b)"; the group keeps the "|" from
                // splitting the text around it.
                auto alternative = translate(glob, at, depth + 1);
                if (!alternative) return alternative;
                if (!alternative->empty()) alternatives.push_back(std::move(*alternative));
                if (at >= glob.size()) return std::unexpected(std::string("unclosed alternatives"));
                if (glob[at++] == '}') break;
            }
            out += "(?:";
            for (std::size_t k = 0; k < alternatives.size(); ++k) out += (k ? "|" : "") + alternatives[k];
            out += ")";
        } else {
            out += escaped(c);
            ++at;
        }
    }
    // Inside a group the loop ends normally only on a delimiter, so arriving here means that the
    // glob ran out before its "}".
    if (depth > 0) return std::unexpected(std::string("unclosed alternatives"));
    return out;
}

std::string trimmed(std::string_view text) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// Builds the entity completely before it is shared as const, so readers need no lock. If the
// metadata cannot be read, the rule survives without description and globs, and one for specific
// files then matches no path.
SharedRule rule_from_detail(const ide_command::RuleDetail& detail, std::string_view scope_name) {
    RuleEntity rule;
    rule.id = base::uuid_v4();
    rule.path = json::utf8_lossy(detail.file_path);
    rule.content = detail.content;
    rule.mode = rule_apply_mode_from_text(detail.mode);
    rule.created_time = detail.created_time;
    rule.modified_time = detail.modified_time;
    rule.workspace_folder = detail.workspace_folder;
    if (detail.metadata) {
        auto decoded = json::from_value<RuleMetadata>(*detail.metadata);
        if (decoded) {
            rule.description = decoded->description;
            rule.globs = decoded->globs;
        } else {
            CORVO_LOG_WARN("[RuleService::load_rules] Failed to parse {} rule metadata for {}: {}", scope_name, rule.path,
                           decoded.error().message);
        }
    }
    // Globs of rules in other modes are kept but not compiled, so `matches` is false for those
    // rules.
    if (rule.mode == RuleApplyMode::apply_to_specific_files && rule.globs && !rule.globs->empty())
        rule.glob_set = build_rule_glob_set(*rule.globs);
    return std::make_shared<const RuleEntity>(std::move(rule));
}


// One anchored set of the compiled patterns: a path is matched against all of them at once.
class RuleGlobSet {
public:
    RuleGlobSet() : set(set_options(), RE2::ANCHOR_BOTH) {}
    static RE2::Options set_options() {
        RE2::Options options;
        options.set_log_errors(false);
        // Lets "." match a newline too, so "**" also covers paths that contain one.
        options.set_dot_nl(true);
        return options;
    }
    RE2::Set set;
    std::size_t size = 0;
    // Kept as text because a compiled RE2::Set does not hand its patterns back, and
    // FileRulesMatcher needs them to build the combined set.
    std::vector<std::string> expressions;  // those in the set, in order
};

// The file rules of a project in one anchored set: a path is matched once against every pattern
// of every rule, and each hit names its rule's place in the list.
class FileRulesMatcher {
public:
    explicit FileRulesMatcher(const std::vector<SharedRule>& rules) : set_(RuleGlobSet::set_options(), RE2::ANCHOR_BOTH) {
        for (std::size_t i = 0; i < rules.size(); ++i) {
            if (!rules[i]->glob_set) continue;
            // RE2 numbers the patterns in the order they are added, starting at 0, so pushing an
            // owner only after a successful Add keeps owners_ aligned with the hit numbers.
            for (const auto& expression : rules[i]->glob_set->expressions)
                if (set_.Add(expression, nullptr) >= 0) owners_.push_back(i);
        }
        compiled_ = !owners_.empty() && set_.Compile();
    }
    // The places of the rules that match the path, in order; nothing when the set could not be built.
    std::optional<std::vector<std::size_t>> matching(std::string_view path) const {
        // Nullopt means that there is no usable set, also when no rule had a pattern; an empty
        // vector means that no rule matched.
        if (!compiled_) return std::nullopt;
        std::vector<int> hits;
        std::vector<std::size_t> out;
        if (!set_.Match(re2::StringPiece(path.data(), path.size()), &hits)) return out;
        for (int hit : hits) out.push_back(owners_[static_cast<std::size_t>(hit)]);
        // One rule can be hit through several patterns, and std::unique removes only neighbours,
        // hence the sort. With owners_ {0, 0, 2} and all three patterns hit, the result is {0, 2}.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

private:
    RE2::Set set_;
    std::vector<std::size_t> owners_;  // the rule of each pattern in the set
    bool compiled_ = false;
};

// The pointer is non-null even when no rule has a glob set; matching_file_rules then returns
// nullopt.
std::shared_ptr<const FileRulesMatcher> build_file_rules_matcher(const std::vector<SharedRule>& rules) {
    return std::make_shared<const FileRulesMatcher>(rules);
}

std::optional<std::vector<std::size_t>> matching_file_rules(const FileRulesMatcher& matcher, std::string_view path) {
    return matcher.matching(path);
}

std::expected<std::string, std::string> translate_rule_glob(std::string_view glob) {
    std::size_t at = 0;
    return translate(glob, at, 0);
}

std::string normalize_rule_glob(std::string_view pattern) {
    std::string text = trimmed(pattern);
    if (text.find('/') == std::string::npos) text = "**/" + text;
    return text;
}

std::shared_ptr<const RuleGlobSet> build_rule_glob_set(const std::vector<std::string>& globs) {
    auto set = std::make_shared<RuleGlobSet>();
    std::vector<std::string> normalized;
    for (const auto& glob : globs) {
        normalized.push_back(normalize_rule_glob(glob));
        auto expression = translate_rule_glob(normalized.back());
        if (expression) {
            std::string error;
            // RE2 can still refuse a translated glob, for example the reversed range "[z-a]". Its
            // message replaces the expression, so both kinds of failure reach the one warning
            // below.
            if (set->set.Add(*expression, &error) < 0) expression = std::unexpected(std::move(error));
            else set->expressions.push_back(*expression);
        }
        if (!expression) {
            CORVO_LOG_WARN("[RuleEntity] Failed to build glob for pattern '{}': {}", normalized.back(), expression.error());
            continue;
        }
        ++set->size;
    }
    if (set->size == 0) return nullptr;
    // A set must be compiled after its last Add and before its first Match. This can fail although
    // each pattern was accepted on its own.
    if (!set->set.Compile()) {
        CORVO_LOG_WARN("[RuleEntity] Failed to build GlobSet: {}", "the patterns do not fit the matcher's memory");
        return nullptr;
    }
    std::string listed = "[";
    // Lists all normalized patterns, including those that failed, so the list can be longer than
    // the logged count.
    for (std::size_t i = 0; i < normalized.size(); ++i) listed += (i ? ", \"" : "\"") + normalized[i] + "\"";
    listed += "]";
    CORVO_LOG_DEBUG("[RuleEntity] Built GlobSet with {} patterns: {}", set->size, listed);
    return set;
}

// Passing no hit list asks only whether some pattern matches, which is enough for a single rule.
bool glob_set_matches(const RuleGlobSet& set, std::string_view path) {
    return set.set.Match(re2::StringPiece(path.data(), path.size()), nullptr);
}

RuleApplyMode rule_apply_mode_from_text(std::string_view text) {
    if (text == "applyToSpecificFiles") return RuleApplyMode::apply_to_specific_files;
    if (text == "manual") return RuleApplyMode::manual;
    if (text == "modelDecision") return RuleApplyMode::model_decision;
    // A mode not known here makes the rule apply always instead of dropping it.
    return RuleApplyMode::always_apply;
}

RuleDetailsFetch ide_rule_details() {
    // The lambda takes its arguments by value and captures nothing. The coroutine therefore owns
    // what it uses after a suspension; a capture would live in the closure object and could be
    // gone by then.
    return [](chat::AgentContext context, std::string scope,
              std::optional<std::vector<std::string>> targets) -> asio::awaitable<DetailsResult> {
        ide_command::GetRulesDetailsParams params;
        params.scope = std::move(scope);
        params.target_file_paths = std::move(targets);
        auto reply = co_await ide_command::invoke_get_rules_details_command(std::move(context), std::move(params));
        if (!reply) co_return std::unexpected(reply.error().display());
        co_return std::move(*reply);
    };
}

}  // namespace corvo::rules

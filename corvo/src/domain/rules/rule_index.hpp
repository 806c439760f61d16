#pragma once
// One rule as the IDE reported it, with the glob set of a rule for specific files compiled once,
// and the IDE's rule details command.

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::rules {

// How a rule applies, from the IDE's `mode` ("alwaysApply", "applyToSpecificFiles", "manual",
// "modelDecision"), with its stored code.
enum class RuleApplyMode : std::uint8_t { always_apply = 0, apply_to_specific_files = 1, manual = 2, model_decision = 3 };

// The compiled patterns of a rule for specific files; a path matches when one pattern matches it whole.
class RuleGlobSet;
// The file rules of a project matched at once.
class FileRulesMatcher;

// A glob as rules give it: trimmed, "**/" in front when it names no folder.
std::string normalize_rule_glob(std::string_view pattern);
// The RE2 expression of a glob, to be matched against a whole path: "*" and "?" stay within a
// folder, a whole-component "**" crosses folders, "\\" escapes, "{a,b}" drops empty alternatives;
// the error text of a glob that does not translate.
std::expected<std::string, std::string> translate_rule_glob(std::string_view glob);
// The glob set of the patterns that compile (the others are logged and left out); none when no
// pattern compiled.
std::shared_ptr<const RuleGlobSet> build_rule_glob_set(const std::vector<std::string>& globs);
bool glob_set_matches(const RuleGlobSet& set, std::string_view path);

// One rule as reported, immutable once built.
struct RuleEntity {
    std::string id;  // a random UUID (version 4), new for every load of the rule
    std::string path;
    std::string content;
    RuleApplyMode mode = RuleApplyMode::always_apply;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> globs;
    std::optional<std::int64_t> created_time;
    std::optional<std::int64_t> modified_time;
    std::optional<std::string> workspace_folder;
    // Only for rules that apply to specific files, with at least one pattern that compiled.
    std::shared_ptr<const RuleGlobSet> glob_set;

    // Whether the rule's glob set matches the whole path; a rule without one matches nothing.
    bool matches(std::string_view path) const { return glob_set && glob_set_matches(*glob_set, path); }
};
using SharedRule = std::shared_ptr<const RuleEntity>;
using WorkspaceRules = std::map<RuleApplyMode, std::vector<SharedRule>>;

// Exact and case-sensitive; any other text, the empty one too, is always_apply.
RuleApplyMode rule_apply_mode_from_text(std::string_view text);

// A rule of a later load that is new, or whose modified time changed; scope "user" or "project".
struct UpdatedRule {
    std::string path;
    std::string scope;
    bool operator==(const UpdatedRule&) const = default;
};

struct LoadRulesOutcome {
    std::vector<UpdatedRule> updated_rules;
    // The rules the IDE named for the target files (mode modelDecision and blank paths left out).
    std::vector<std::string> on_demand_rule_paths;
};

// The IDE's rule details of one scope ("user" or "project"), optionally for target files; a
// failure's text.
using RuleDetailsFetch = std::function<boost::asio::awaitable<std::expected<ide_command::GetRulesDetailsResponse, std::string>>(
    chat::AgentContext, std::string scope, std::optional<std::vector<std::string>> target_file_paths)>;
// The IDE's "getRulesDetails" command.
RuleDetailsFetch ide_rule_details();

// One reported rule ("global" or "workspace" names the scope in the log); metadata that cannot be
// read is left out with a warning.
SharedRule rule_from_detail(const ide_command::RuleDetail& detail, std::string_view scope_name);

// The file rules of a project in one set; nothing when none has a glob set.
std::shared_ptr<const FileRulesMatcher> build_file_rules_matcher(const std::vector<SharedRule>& rules);
// The places in `rules` (the list the matcher was built from) of those that match the path, in
// order; nothing when the set could not be built.
std::optional<std::vector<std::size_t>> matching_file_rules(const FileRulesMatcher& matcher, std::string_view path);

}  // namespace corvo::rules

#pragma once
// The rules the IDE last reported for one project: the user's own (global) rules in the IDE's
// order, the project's rules grouped by apply mode, and every rule by its path. A registry keeps
// the index of the five most recently used projects; the first use of a project loads it.

#include "domain/records/chat/agent_context.hpp"
#include "domain/rules/project_rules.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvo::rules {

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
    RuleApplyCode mode = RuleApplyCode::always_apply;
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
using WorkspaceRules = std::map<RuleApplyCode, std::vector<SharedRule>>;

// Exact and case-sensitive; any other text is always_apply.
RuleApplyCode rule_apply_code_from_text(std::string_view text);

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

class RuleIndex {
public:
    explicit RuleIndex(RuleDetailsFetch fetch) : fetch_(std::move(fetch)) {}

    // Asks the IDE for the user rules, the project rules and, when target files are given, the
    // project rules of those files, all at once, and replaces the rules of each scope. A failed
    // scope is emptied (logged); the load itself never fails.
    boost::asio::awaitable<LoadRulesOutcome> load_rules(chat::AgentContext context,
                                                        std::optional<std::vector<std::string>> target_files);
    // The global rules' contents joined with "\n"; the always-apply project rules' the same, when there are any.
    std::pair<std::string, std::optional<std::string>> get_rule_texts() const;
    // The rule stored under exactly this path (a project rule wins over a user rule).
    SharedRule get_rule_by_path(const std::string& path) const;
    std::vector<SharedRule> get_global_rules() const;
    WorkspaceRules get_workspace_rules() const;
    // The paths of the project rules of one mode, in the IDE's order.
    std::vector<std::string> rule_paths_by_mode(RuleApplyCode mode) const;
    // The project rules for specific files whose glob set matches the path, in their order.
    std::vector<SharedRule> get_rules_for_file(std::string_view path) const;
    // True for the first caller only: that one loads the index for the registry.
    bool claim_first_scan() { return !scanned_.exchange(true); }

private:
    RuleDetailsFetch fetch_;
    mutable std::shared_mutex global_mutex_;
    std::vector<SharedRule> global_rules_;
    mutable std::shared_mutex workspace_mutex_;
    WorkspaceRules workspace_rules_;
    std::shared_ptr<const FileRulesMatcher> file_rules_;  // beside workspace_rules_, under its lock
    mutable std::shared_mutex path_mutex_;
    std::map<std::string, SharedRule> rule_path_map_;
    std::mutex first_load_mutex_;
    bool first_load_ = true;
    std::atomic<bool> scanned_{false};
};

class RuleIndexRegistry {
public:
    static constexpr std::size_t capacity = 5;

    explicit RuleIndexRegistry(RuleDetailsFetch fetch) : fetch_(std::move(fetch)) {}
    // The index of the project ("" when none), created empty when it is not held; never loads.
    std::shared_ptr<RuleIndex> rule_index(const std::string& project_id);
    // The index of the context's project, loaded by the first scan of it (also when a lookup made
    // it before). A later caller gets it at once, also while that load still runs.
    boost::asio::awaitable<std::shared_ptr<RuleIndex>> scan_rule_files(chat::AgentContext context);
    // Whether the context's project has rules that apply to specific files.
    boost::asio::awaitable<bool> has_file_specific_rules(chat::AgentContext context);

private:
    // The held or a new index.
    std::shared_ptr<RuleIndex> find_or_insert(const std::string& project_id);

    RuleDetailsFetch fetch_;
    std::mutex mutex_;
    // Most recently used first.
    std::list<std::pair<std::string, std::shared_ptr<RuleIndex>>> indexes_;
};

// The custom-rules resolver's rule services over the registry's indexes: each load reloads the
// project's index (and counts as its first scan).
std::shared_ptr<ProjectRulesSource> indexed_rules_source(std::shared_ptr<RuleIndexRegistry> indexes);

}  // namespace corvo::rules

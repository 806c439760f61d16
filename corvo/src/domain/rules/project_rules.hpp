#pragma once
// The per-project rule service as the custom-rules resolver uses it: reloading the rules, the
// rule files of one apply mode, and the rules whose patterns match a file. The source gives the
// service of a request's project; until the rule service lands, its stand-in fails every load.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/context/render_context_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::rules {

enum class RuleApplyCode { always_apply = 0, apply_to_specific_files = 1, manual = 2, model_decision = 3 };

struct LoadedRules {
    std::vector<context::TextPair> updated;    // rule file path and update type
    std::vector<std::string> on_demand_paths;  // rule files fetched for the mentioned files
};

struct LoadRulesFailed {};

class ProjectRules {
public:
    virtual ~ProjectRules() = default;
    virtual boost::asio::awaitable<std::expected<LoadedRules, LoadRulesFailed>> load_rules(
        chat::AgentContext context, std::optional<std::vector<std::string>> mentioned_files) = 0;
    // The rule-file paths of the rules of one mode, as the service holds them now.
    virtual std::vector<std::string> rule_paths_of_mode(RuleApplyCode mode) const = 0;
    // The rule-file paths of the mode-1 rules whose patterns match the workspace-relative path.
    virtual std::vector<std::string> rules_for_file(const std::string& relative_path) const = 0;
};

class ProjectRulesSource {
public:
    virtual ~ProjectRulesSource() = default;
    // The rule service of the project ("" when the context has none).
    virtual std::shared_ptr<ProjectRules> for_project(const std::string& project_id) const = 0;
};

class UnavailableProjectRulesSource final : public ProjectRulesSource {
public:
    std::shared_ptr<ProjectRules> for_project(const std::string& project_id) const override;
};

}  // namespace corvo::rules

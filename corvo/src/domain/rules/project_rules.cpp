#include "domain/rules/project_rules.hpp"

namespace corvo::rules {

namespace {

class UnavailableProjectRules final : public ProjectRules {
public:
    boost::asio::awaitable<std::expected<LoadedRules, LoadRulesFailed>> load_rules(
        chat::AgentContext, std::optional<std::vector<std::string>>) override {
        co_return std::unexpected(LoadRulesFailed{});
    }
    std::vector<std::string> rule_paths_of_mode(RuleApplyCode) const override { return {}; }
    std::vector<std::string> rules_for_file(const std::string&) const override { return {}; }
};

}  // namespace

std::shared_ptr<ProjectRules> UnavailableProjectRulesSource::for_project(const std::string&) const {
    static const auto rules = std::make_shared<UnavailableProjectRules>();
    return rules;
}

}  // namespace corvo::rules

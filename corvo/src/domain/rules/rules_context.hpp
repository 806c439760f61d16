#pragma once
// The prompt variables of a request's environment: the rules block (the always-applied and the
// agent-requestable project rules and the user's own rules, within a byte budget that drops whole
// rules, the later ones first) and the runtime environments the IDE reports.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/turn_facts.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/rules/rule_index.hpp"
#include "infrastructure/protocol/runtime_environment.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvo::rules {

inline constexpr std::uint64_t default_rules_budget = 20000;

// The model's `v3_custom_rules_max_chars` when set (0 included), else the default.
std::uint64_t rules_budget(const model::CustomModel* model);

struct FormattedRules {
    std::string text;
    bool cut = false;
};
// "- <path>[: <description>]\n" when `with_header`, then "<content>\n" when `with_content`, rule by
// rule while the total stays within `budget`; the first rule that does not fit ends the list.
FormattedRules format_rule_list(const std::vector<SharedRule>& rules, std::uint64_t budget, bool with_header,
                                bool with_content);

// The "<rules>" block; empty when all three lists are.
std::string render_rules_block(const std::vector<SharedRule>& always_applied, const std::vector<SharedRule>& user,
                               const std::vector<SharedRule>& agent_requestable, std::uint64_t budget);

class RuleServiceRegistry;

using VariablesMap = std::map<std::string, std::string>;

class EnvironmentContextService {
public:
    virtual ~EnvironmentContextService() = default;
    // Writes the rules block of the context's project under "environment_context" (nothing when
    // there are no rules), brand-masked as the request's configuration asks for the model.
    virtual boost::asio::awaitable<void> render_rules_context(chat::AgentContext context,
                                                              const model::CustomModel* model_info,
                                                              VariablesMap& variables) = 0;
    // Writes "init_env_enabled", "actived_environments" and "supported_environments" when the turn
    // has a runtime environment list.
    virtual boost::asio::awaitable<void> get_environment_info(const chat::TurnFacts& entity,
                                                              VariablesMap& variables) = 0;
};

// The installed environments as the tools' hint shows them.
using EnvironmentHint = std::function<std::string(const std::vector<protocol::RuntimeEnvironment>&)>;

class EnvironmentContextServiceImpl final : public EnvironmentContextService {
public:
    EnvironmentContextServiceImpl(std::shared_ptr<RuleServiceRegistry> rules, EnvironmentHint hint)
        : rules_(std::move(rules)), hint_(std::move(hint)) {}
    boost::asio::awaitable<void> render_rules_context(chat::AgentContext context, const model::CustomModel* model_info,
                                                      VariablesMap& variables) override;
    boost::asio::awaitable<void> get_environment_info(const chat::TurnFacts& entity, VariablesMap& variables) override;

private:
    std::shared_ptr<RuleServiceRegistry> rules_;
    EnvironmentHint hint_;
};

}  // namespace corvo::rules

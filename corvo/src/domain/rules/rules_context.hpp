#pragma once
// The rules block of a prompt: the always-applied and the agent-requestable project rules and the
// user's own rules, within a byte budget that drops whole rules, the later ones first.

#include "domain/records/model/custom_model.hpp"
#include "domain/rules/rule_index.hpp"

#include <cstdint>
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

}  // namespace corvo::rules

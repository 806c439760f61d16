#pragma once
// Pieces of a server-driven turn start that decide on their own: the raw rules sent with a
// decoupled turn and their character budget, the folder names of the tool cache, and the inbox
// poll interval.

#include "domain/adapter/agent_server_bodies.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

inline constexpr std::size_t default_raw_rules_max_chars = 100000;

// One scanned rule file.
struct ScannedRule {
    std::string path;
    std::string content;
    std::optional<std::string> description;
};

// The scanned rules a decoupled turn sends: always-apply project rules ("AlwaysApply"), then the
// global rules ("user"), then the model-decision project rules ("ModelDecision").
std::vector<adapter::RawRule> collect_raw_rules(const std::vector<ScannedRule>& always_apply,
                                                const std::vector<ScannedRule>& global,
                                                const std::vector<ScannedRule>& model_decision);

struct TruncatedRules {
    std::vector<adapter::RawRule> kept;
    std::size_t total_chars = 0;  // includes the first dropped rule, where the walk stopped
};

// Keeps rules while the running byte total of path, content and description stays within
// `max_chars`; the first rule over it and every later one are dropped.
TruncatedRules truncate_raw_rules(std::vector<adapter::RawRule> rules, std::size_t max_chars);

// The rules a decoupled turn start found: the project's always-apply and model-decision rules,
// the global rules, and the kinds present among the project's rules by their debug names
// ("AlwaysApply", "ApplyToSpecificFiles", "Manual", "ModelDecision"), in that order.
struct RawRulesScan {
    std::vector<ScannedRule> always_apply;
    std::vector<ScannedRule> global;
    std::vector<ScannedRule> model_decision;
    std::vector<std::string_view> project_kinds;
};

// Brand masking of a rule's texts; empty when masking does not apply.
using RawRuleMask = std::function<std::string(std::string_view)>;

// The raw rules of a decoupled turn: collected, their path, content and description masked when
// `mask` is given, and cut to `max_chars`; each step logged with "[RawRules] ".
std::vector<adapter::RawRule> raw_rules_for_turn(RawRulesScan scan, const RawRuleMask& mask, std::size_t max_chars);

// Whether `name` (an agent id or sub-agent name) may name a tool-cache folder: one plain path
// component, so nothing is written or removed outside the cache base directory.
bool is_plain_folder_name(std::string_view name);

// The inbox poll interval of a background agent run: a configured value below 1 ms becomes 1000.
std::uint64_t inbox_check_interval_ms(std::int64_t configured);

}  // namespace corvo::plan

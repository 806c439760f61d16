#pragma once
// The content filter: an ordered list of security rules applied to one text. Masking rules
// rewrite the working text, blocking rules refuse it; every pattern is an RE2 expression, so
// matching is linear in the text and needs no clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::content_security {

enum class RuleType : std::uint8_t { Regex, Script };
enum class SceneType : std::uint8_t { Chat, Completion, KnowledgeUpload };
enum class ActionType : std::uint8_t { Block, Desensitize };
enum class RulePoint : std::uint8_t { Pre, Post };

std::string_view scene_type_name(SceneType scene);
std::string_view action_type_name(ActionType action);
std::string_view rule_point_name(RulePoint point);

struct ContentSecurityRuleDetail {
    std::string rule_detail_id;
    std::string rule_detail_name;
    std::string regex_pattern;
    // "***" when absent.
    std::optional<std::string> replacement;
    std::int32_t sequence = 0;
};

struct ContentSecurityRule {
    std::string rule_id;
    std::string tenant_id;
    std::string rule_name;
    RuleType rule_type = RuleType::Regex;
    SceneType scene_type = SceneType::Chat;
    std::vector<RulePoint> execution_points;
    ActionType action_type = ActionType::Block;
    bool is_enabled = false;
    std::vector<ContentSecurityRuleDetail> rule_details;
};

struct FilterPass {};
struct FilterBlocked {
    std::string rule_name;
    std::string detail_name;
    std::optional<std::string> matched_content;
};
struct FilterDesensitized {
    // The names of the masking rules, joined by ", ".
    std::string rule_names;
    std::string content;
};
struct FilterTimeout {
    std::string rule_name;
};
struct FilterError {
    std::string message;
};
using ContentFilterResult = std::variant<FilterPass, FilterBlocked, FilterDesensitized, FilterTimeout, FilterError>;

// "Invalid regex pattern: {pattern}, error: {error}" for a pattern RE2 refuses.
std::optional<std::string> pattern_error(const std::string& pattern);

ContentFilterResult run_content_filter(std::string_view text, const std::vector<ContentSecurityRule>& rules);

}  // namespace corvo::content_security

#pragma once
// Small prompt-text helpers: the language name of a locale code, and the text of a rule list
// within a byte budget.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::prompt {

// The English name of a locale code (case-insensitive: "zh-CN" gives "Chinese"); an unknown code
// comes back as given, the empty code gives `fallback`.
std::string language_name_for_locale(std::string_view code, std::string_view fallback);

// The three fields of a rule the list reads.
struct RuleText {
    std::string name;
    std::string content;
    std::optional<std::string> description;
};

struct RuleListText {
    std::string text;
    bool truncated = false;
};

// Each rule as "- name[: description]\n" (with_header) and "content\n" (with_content), while the
// running byte total stays at or under `limit`; the first rule that does not fit ends the list.
RuleListText render_rule_list(const std::vector<RuleText>& rules, std::size_t limit, bool with_content,
                              bool with_header);

}  // namespace corvo::prompt

// The rules block: which lists it shows, their order, and the budget that drops whole rules.

#include "domain/rules/rules_context.hpp"

#include <gtest/gtest.h>

namespace corvo::rules {
namespace {

// An absent description and an empty one are different inputs: without one the header is "-
// /p/b.md", with an empty one it is "- /p/e.md: ".
SharedRule rule(std::string path, std::string content, std::optional<std::string> description = {}) {
    RuleEntity r;
    r.path = std::move(path);
    r.content = std::move(content);
    r.description = std::move(description);
    return std::make_shared<const RuleEntity>(std::move(r));
}

// The opening lines are spelled out in full, line break included, so a changed word in the
// rendered block fails these tests.
const std::string always_open =
    "<always_applied_workspace_rules description=\"These are workspace-level rules that the agent must always follow.\">\n";
const std::string requestable_open =
    "<agent_requestable_workspace_rules description=\"These are workspace-level rules that the agent should follow. "
    "They can request the full details of the rule with the Read tool.\">\n";
const std::string user_open =
    "<user_rules description=\"These are rules set by the user that you should follow if appropriate.\">\n";

TEST(RulesBlock, ShowsTheListsThatHaveRulesInTheirOrder) {
    // Without a single rule the result is an empty string, not an empty pair of rules tags.
    EXPECT_EQ(render_rules_block({}, {}, {}, default_rules_budget), "");
    EXPECT_EQ(render_rules_block({}, {rule("/u/a.md", "be brief")}, {}, default_rules_budget),
              "<rules>\n" + user_open + "be brief\n</user_rules>\n\n</rules>\n");
    // The lists are passed as always applied, user, requestable, but the block shows the
    // requestable section before the user one.
    EXPECT_EQ(render_rules_block({rule("/p/a.md", "use tabs", "style"), rule("/p/b.md", "no tabs")},
                                 {rule("/u/a.md", "be brief")},
                                 {rule("/p/d.md", "secret details", "when deploying"), rule("/p/e.md", "x", "")},
                                 default_rules_budget),
              "<rules>\n" + always_open + "- /p/a.md: style\nuse tabs\n- /p/b.md\nno tabs\n</always_applied_workspace_rules>\n\n" +
                  requestable_open + "- /p/d.md: when deploying\n- /p/e.md: \n</agent_requestable_workspace_rules>\n\n" +
                  user_open + "be brief\n</user_rules>\n\n</rules>\n")
        << "a requestable rule shows its header only; an empty description still gets its colon";
}

TEST(RulesBlock, TheBudgetDropsWholeRulesAlwaysAppliedFirstServed) {
    // 60 bytes, then 50: only the first fits 100; the user rules get the 40 left.
    const auto first = rule("/p/a.md", std::string(60 - 10 - 1, 'a'));  // "- /p/a.md\n" is 10 bytes
    // The header takes 10 bytes and the line break 1, which leaves 39 for the content.
    const auto second = rule("/p/b.md", std::string(50 - 10 - 1, 'b'));
    const auto user_fits = rule("/u/u.md", std::string(39, 'u'));       // 40 with its line break
    const auto user_late = rule("/u/v.md", "v");
    auto formatted = format_rule_list({first, second}, 100, true, true);
    EXPECT_EQ(formatted.text.size(), 60u);
    EXPECT_TRUE(formatted.cut);
    // The budget is spent in another order than the sections are shown. The first rule takes 60
    // and user_fits the other 40. The requestable header needs 10 bytes and finds nothing left;
    // served before the user rules, it would have fitted.
    const std::string block = render_rules_block({first, second}, {user_fits, user_late}, {rule("/p/d.md", "d")}, 100);
    EXPECT_NE(block.find("[always applied workspace rules omitted due to size limit]\n</always_applied"), std::string::npos)
        << block;
    EXPECT_NE(block.find(std::string(39, 'u') + "\n[user rules omitted due to size limit]"), std::string::npos) << block;
    EXPECT_NE(block.find(requestable_open + "[agent requestable rules omitted due to size limit]"), std::string::npos)
        << block;
    // A rule that does not fit leaves no part of its content behind.
    EXPECT_EQ(block.find("bbb"), std::string::npos);

    // Budget 0: every section is there, with no rule and its note.
    const std::string empty = render_rules_block({first}, {user_late}, {rule("/p/d.md", "d")}, 0);
    EXPECT_EQ(empty, "<rules>\n" + always_open + "[always applied workspace rules omitted due to size limit]\n" +
                         "</always_applied_workspace_rules>\n\n" + requestable_open +
                         "[agent requestable rules omitted due to size limit]\n</agent_requestable_workspace_rules>\n\n" +
                         user_open + "[user rules omitted due to size limit]\n</user_rules>\n\n</rules>\n");
    // A rule that fills the budget exactly is shown.
    EXPECT_FALSE(format_rule_list({user_fits}, 40, false, true).cut);
    // With the third argument false the path line is neither shown nor counted, so the rule costs
    // 39 + 1 = 40 bytes and a budget of 39 drops it.
    EXPECT_TRUE(format_rule_list({user_fits}, 39, false, true).cut);
}

TEST(RulesBlock, TheModelsSettingIsTheBudget) {
    model::CustomModel model;
    // A null model and a model without extra configuration both get the default of 20000.
    EXPECT_EQ(rules_budget(nullptr), 20000u);
    EXPECT_EQ(rules_budget(&model), 20000u);
    // A configured 0 is a real budget and must not be taken for an unset value.
    model.extra_config.emplace().v3_custom_rules_max_chars = 0;
    EXPECT_EQ(rules_budget(&model), 0u);
}

}  // namespace
}  // namespace corvo::rules

// The raw rules of a decoupled turn start and their budget, tool-cache folder names and the inbox
// poll interval.

#include "domain/plan/simple_service_v2/turn_start_rules.hpp"
#include "http/support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace corvo::plan {
namespace {

TEST(RawRules, OrderByKindAndCutAtTheBudget) {
    // The three arguments are the always-applied, the global and the model-decided rules. The kind
    // of a rule comes from the argument it stands in, and the result keeps that order, which
    // matters because the budget cuts from the end.
    const auto rules = collect_raw_rules({{"/p/a.md", "always", std::nullopt}}, {{"/g/u.md", "user rule", "d"}},
                                         {{"/p/m.md", "decide", std::nullopt}});
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].rule_type, "AlwaysApply");
    EXPECT_EQ(rules[1].rule_type, "user");
    EXPECT_EQ(rules[2].rule_type, "ModelDecision");
    // A missing description is written as null and the key is kept, so readers can rely on all
    // four keys being there.
    EXPECT_EQ(boost::json::serialize(json::encode(rules[0])),
              R"({"file_path":"/p/a.md","content":"always","rule_type":"AlwaysApply","description":null})");

    // Three rules of 40 bytes each under a budget of 100: two stay, the walk stops at 120.
    std::vector<adapter::RawRule> forty;
    // The 40 bytes are path 10, content 25 and description 5; the type "user" is not counted.
    for (int i = 0; i < 3; ++i) forty.push_back({std::string(10, 'p'), std::string(25, 'c'), "user", std::string(5, 'd')});
    auto cut = truncate_raw_rules(forty, 100);
    EXPECT_EQ(cut.kept.size(), 2u);
    // The total includes the rule that broke the budget: 40, 80, then 120 is above 100 and the
    // walk ends. It is therefore not the size of what was kept, which is 80.
    EXPECT_EQ(cut.total_chars, 120u);
    EXPECT_EQ(truncate_raw_rules(forty, 80).kept.size(), 2u);  // exactly at the budget stays
    auto none = truncate_raw_rules(forty, 39);
    EXPECT_TRUE(none.kept.empty());
    // The first rule alone is over 39, so nothing is kept, and the total of 40 shows where the
    // walk stopped. Rules are dropped whole, not shortened to fit.
    EXPECT_EQ(none.total_chars, 40u);
    const auto blank = truncate_raw_rules({adapter::RawRule{}}, 0);  // absent texts count nothing
    EXPECT_EQ(blank.kept.size(), 1u);
    EXPECT_EQ(blank.total_chars, 0u);
}

// Each step of a decoupled turn's rules is logged: what was found, each rule as sent (masked),
// and the cut at the budget.
TEST(RawRules, TheTurnsRulesAreMaskedCutAndLogged) {
    RawRulesScan scan;
    scan.always_apply = {{"/p/Corvo.md", "use Corvo", std::nullopt}};
    scan.global = {{"/g/u.md", std::string(50, 'u'), "Corvo rule"}};
    scan.model_decision = {{"/p/m.md", "decide", std::nullopt}};
    // The kinds are given separately from the rules and only show up in the log line, so "Manual"
    // can be listed although no such rule is passed on.
    scan.project_kinds = {"AlwaysApply", "Manual", "ModelDecision"};
    http_test::LogCapture log;
    const RawRuleMask mask = [](std::string_view text) {
        std::string out(text);
        // The search starts again from the beginning after each replacement. It ends because the
        // inserted text does not contain the text searched for.
        for (auto at = out.find("Corvo"); at != std::string::npos; at = out.find("Corvo")) out.replace(at, 5, "IDE");
        return out;
    };
    // Masking comes before measuring. The first rule is 9 + 7 + 0 = 16 bytes once masked, the
    // second 7 + 50 + 8 = 65, and 16 + 65 = 81 is above 40, so one rule stays and the total is
    // logged as 81.
    auto kept = raw_rules_for_turn(scan, mask, 40);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].file_path, "/p/IDE.md");
    EXPECT_EQ(kept[0].content, "use IDE");
    EXPECT_TRUE(log.contains("[RawRules] decouple_enabled=true, global_rules=1, "
                             "project_rules_types=[AlwaysApply, Manual, ModelDecision], should_mask=true"))
        << log.text();
    EXPECT_TRUE(log.contains("[RawRules] rule[0]: type=AlwaysApply, path=/p/IDE.md, content_len=7, desc_len=0"))
        << log.text();
    EXPECT_TRUE(log.contains("[RawRules] rule[1]: type=user, path=/g/u.md, content_len=50, desc_len=8")) << log.text();
    // The third rule is logged although the walk stops at the second, so the rule lines describe
    // the list before the cut.
    EXPECT_TRUE(log.contains("[RawRules] rule[2]: type=ModelDecision, path=/p/m.md, content_len=6, desc_len=0"))
        << log.text();
    EXPECT_TRUE(log.contains("[RawRules] pre_truncate=3, post_truncate=1, raw_rules_max_chars=40, total_chars=81"))
        << log.text();

    http_test::LogCapture plain;
    // An empty mask function is allowed and means no masking; it must be tested before it is
    // called, since calling an empty std::function throws.
    EXPECT_EQ(raw_rules_for_turn({}, RawRuleMask(), 100000).size(), 0u);
    EXPECT_TRUE(plain.contains("[RawRules] decouple_enabled=true, global_rules=0, project_rules_types=[], "
                               "should_mask=false"))
        << plain.text();
    EXPECT_TRUE(plain.contains("[RawRules] pre_truncate=0, post_truncate=0, raw_rules_max_chars=100000, total_chars=0"))
        << plain.text();
}

TEST(ToolCacheFolders, OnlyOnePlainComponentNamesAFolder) {
    struct Case {
        std::string name;
        bool plain;
    };
    // Names with a dot inside are fine, but "." and ".." as a whole are not, as they would lead to
    // the folder itself or its parent. Both kinds of slash are refused on any platform. The last
    // name needs its explicit length of 3: built from a plain literal it would end at the zero
    // byte and become "a", which is accepted.
    const std::vector<Case> cases = {
        {"builder", true},     {"custom_66a1b2", true}, {"agent.v2", true},   {"", false},
        {".", false},          {"..", false},           {"../x", false},      {"a/b", false},
        {"/etc", false},       {"a\\b", false},         {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plain_folder_name(c.name), c.plain) << c.name;
}

TEST(InboxInterval, BelowOneMillisecondBecomesOneSecond) {
    // Zero and negative settings fall back to 1000 ms. Without this the poll could run with no
    // pause, or a negative number could turn into a huge unsigned one.
    EXPECT_EQ(inbox_check_interval_ms(0), 1000u);
    EXPECT_EQ(inbox_check_interval_ms(-5), 1000u);
    // 1 is the smallest value used as given, so the fallback is not a general minimum of one
    // second.
    EXPECT_EQ(inbox_check_interval_ms(1), 1u);
    EXPECT_EQ(inbox_check_interval_ms(2500), 2500u);
}

}  // namespace
}  // namespace corvo::plan

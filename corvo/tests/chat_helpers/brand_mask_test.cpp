// Brand masking and restoring over texts and JSON, with configured and built-in rules.
#include "infrastructure/branding/mask_brand.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace corvo {
namespace {

using branding::MbRule;

TEST(BrandRules, BuiltInList) {
    auto rules = branding::default_brand_pairs();
    ASSERT_EQ(rules.size(), 46u);
    EXPECT_EQ(rules[0], (MbRule{"Vemo IDE", "Agent IDE"}));
    EXPECT_EQ(rules[2], (MbRule{"Vemo's", "Agent's"}));
    EXPECT_EQ(rules[5], (MbRule{"VEMO Rules", "AGENT Rules"}));
    EXPECT_EQ(rules[6], (MbRule{".vemo-cn-local/", "._agent-cn-local/"}));
    EXPECT_EQ(rules[7], (MbRule{".vemo-cn-local\\", "._agent-cn-local\\"}));
    EXPECT_EQ(rules[8], (MbRule{"`.vemo-cn-local`", "`._agent-cn-local`"}));
    EXPECT_EQ(rules[9], (MbRule{".vemo-cn-local", "._agent-cn-local"}));
    EXPECT_EQ(rules[42], (MbRule{".vemo/", "._agent/"}));
    EXPECT_EQ(rules[45], (MbRule{".vemo", "._agent"}));
    EXPECT_EQ(branding::brand_mask_rules({}), rules);
    EXPECT_EQ(branding::brand_mask_rules({{"a", "b"}}), (std::vector<MbRule>{{"a", "b"}}));
}

TEST(BrandMask, TextBothDirections) {
    struct Case {
        std::vector<MbRule> rules;
        std::string product;  // product wording
        std::string neutral;  // what masking gives
    };
    const Case cases[] = {
        // Built-in rules when none are configured.
        {{}, "Ask Vemo's agent in Vemo IDE", "Ask Agent's agent in Agent IDE"},
        {{}, "/home/u/.vemo-cn/x", "/home/u/._agent-cn/x"},
        {{}, "see `.vemo`", "see `._agent`"},
        {{}, "C:\\Users\\u\\.vemo-beta\\cache", "C:\\Users\\u\\._agent-beta\\cache"},
        {{}, "nothing to see", "nothing to see"},
        {{}, "vemo ide stays", "vemo ide stays"},  // case-sensitive
        // Configured rules replace the built-in ones; a rule with an empty side does nothing.
        {{{"Acme", ""}}, "Acme and Vemo IDE", "Acme and Vemo IDE"},
        {{{"", "Agent"}}, "Agent", "Agent"},
        {{{"Acme", "Tool"}}, "Acme Acme", "Tool Tool"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(branding::mask_brand_text(c.product, c.rules), c.neutral) << c.product;
        EXPECT_EQ(branding::unmask_brand_text(c.neutral, c.rules), c.product) << c.neutral;
    }
    // Occurrences do not overlap, and text a rule inserted is not searched again by that rule.
    EXPECT_EQ(branding::mask_brand_text("aaa", {{"aa", "b"}}), "ba");
    EXPECT_EQ(branding::unmask_brand_text("xx", {{"xxx", "x"}}), "xxxxxx");
}

TEST(BrandMask, RuleOrderDecidesChains) {
    // The first rule's product form is the second rule's neutral form.
    std::vector<MbRule> chained = {{"B", "A"}, {"C", "B"}};
    EXPECT_EQ(branding::unmask_brand_text("A", chained), "C");
    std::vector<MbRule> reversed = {{"C", "B"}, {"B", "A"}};
    EXPECT_EQ(branding::unmask_brand_text("A", reversed), "B");
    // Masking takes the rules in the same order, not reversed.
    EXPECT_EQ(branding::mask_brand_text("C", reversed), "A");
    EXPECT_EQ(branding::mask_brand_text("C", chained), "B");
}

TEST(BrandMask, JsonRestoresValuesOnly) {
    auto value = boost::json::parse(
        R"({"Agent IDE":"Agent IDE","n":3,"b":true,"z":null,"list":["Agent AI",["._agent/x",{"k":"Agent's"}]]})");
    auto restored = branding::unmask_brand_json(value, {});
    EXPECT_EQ(json::to_text(restored),
              R"({"Agent IDE":"Vemo IDE","n":3,"b":true,"z":null,"list":["Vemo AI",[".vemo/x",{"k":"Vemo's"}]]})");
    EXPECT_EQ(json::to_text(branding::unmask_brand_json(boost::json::value(7), {})), "7");
}

}  // namespace
}  // namespace corvo

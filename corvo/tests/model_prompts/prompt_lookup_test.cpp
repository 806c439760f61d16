// Per-model prompt lookups over a small map set: placeholder fallback with the exact flag off,
// default functions, tool tables without fallback per tool, and the summary template set.
#include "domain/model/prompt_lookup.hpp"

#include "infrastructure/util/string_store.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <tuple>

namespace corvo::model {
namespace {

using Key = std::tuple<std::string, RawChatFunction, std::string, std::string, bool>;
using ConfigKey = std::tuple<std::string, RawChatFunction, std::string, bool>;

// The manager's maps keyed by user and the key parts; the environment is left out.
class FakeMaps final : public ModelPromptMaps {
public:
    std::map<Key, PromptTemplateTable> coder, builder;
    std::map<Key, ToolPromptTable> tools;
    std::map<Key, PromptTemplateSets> sets;
    std::map<Key, std::string> detail_names;
    std::map<ConfigKey, std::vector<std::string>> models;
    std::map<ConfigKey, bool> entries;
    std::map<std::tuple<std::string, RawChatFunction, ModelUsage>, std::vector<std::string>> usages;

    static Key key(const ModelPromptRef& r) {
        return {r.context.user_info.user_id, r.function, std::string(r.config_name), std::string(r.model_name), r.exact};
    }
    static ConfigKey key(const ModelConfigRef& r) {
        return {r.context.user_info.user_id, r.function, std::string(r.config_name), r.exact};
    }
    template <class M, class K>
    static const typename M::mapped_type* find(const M& m, const K& k) {
        auto it = m.find(k);
        return it == m.end() ? nullptr : &it->second;
    }

    const PromptTemplateTable* prompt_templates(const ModelPromptRef& r) const override { return find(coder, key(r)); }
    const PromptTemplateTable* prompt_templates_builder(const ModelPromptRef& r) const override {
        return find(builder, key(r));
    }
    const ToolPromptTable* tool_descriptions(const ModelPromptRef& r) const override { return find(tools, key(r)); }
    const PromptTemplateSets* prompt_template_sets(const ModelPromptRef& r) const override { return find(sets, key(r)); }
    std::optional<std::string> prompt_config_model_name(const ModelPromptRef& r) const override {
        auto* name = find(detail_names, key(r));
        return name ? std::optional(*name) : std::nullopt;
    }
    bool has_config_entry(const ModelConfigRef& r) const override { return entries.contains(key(r)); }
    const std::vector<std::string>* config_models(const ModelConfigRef& r) const override { return find(models, key(r)); }
    const std::vector<std::string>* usage_configs(const chat::AgentContext& c, RawChatFunction f,
                                                  ModelUsage u) const override {
        return find(usages, std::tuple{c.user_info.user_id, f, u});
    }
};

chat::AgentContext user(std::string id) {
    chat::AgentContext context;
    context.user_info.user_id = std::move(id);
    return context;
}

const std::string placeholder_config(placeholder_config_name), placeholder_model(placeholder_model_name);

TEST(PromptLookup, TemplateFallsBackToThePlaceholderOnlyWithoutExact) {
    FakeMaps maps;
    const auto f = RawChatFunction::vond_coder;
    maps.coder[{"u", f, "cfg", "m", false}] = {{"own", "model text"}};
    maps.coder[{"u", f, placeholder_config, placeholder_model, false}] = {{"own", "placeholder own"},
                                                                          {"shared", "placeholder text"}};
    maps.coder[{"u", f, "cfg", "m", true}] = {{"own", "exact text"}};
    auto ctx = user("u");

    struct Case {
        std::string key;
        bool exact;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"own", false, "model text"},
        {"shared", false, "placeholder text"},
        {"missing", false, std::nullopt},
        {"own", true, "exact text"},
        {"shared", true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_prompt_template_for_model(maps, ctx, std::nullopt, "cfg", "m", c.key, c.exact), c.expected)
            << c.key << " exact " << c.exact;

    // A model without any entry still finds the placeholder's template; another user finds nothing.
    EXPECT_EQ(get_prompt_template_for_model(maps, ctx, f, "other", "x", "shared", false), "placeholder text");
    EXPECT_EQ(get_prompt_template_for_model(maps, user("v"), f, "cfg", "m", "own", false), std::nullopt);
}

TEST(PromptLookup, DefaultFunctionsOfCoderAndBuilder) {
    FakeMaps maps;
    maps.coder[{"u", RawChatFunction::vond_coder, "cfg", "m", true}] = {{"k", "coder"}};
    maps.builder[{"u", RawChatFunction::vond_builder, "cfg", "m", true}] = {{"k", "builder"}};
    maps.builder[{"u", RawChatFunction::chat_v3, "cfg", "m", true}] = {{"k", "builder chat_v3"}};
    auto ctx = user("u");
    EXPECT_EQ(get_prompt_template_for_model(maps, ctx, std::nullopt, "cfg", "m", "k", true), "coder");
    EXPECT_EQ(get_builder_prompt_template_for_model(maps, ctx, std::nullopt, "cfg", "m", "k", true), "builder");
    EXPECT_EQ(get_builder_prompt_template_for_model(maps, ctx, RawChatFunction::chat_v3, "cfg", "m", "k", true),
              "builder chat_v3");
    EXPECT_EQ(get_prompt_template_for_model(maps, ctx, RawChatFunction::vond_builder, "cfg", "m", "k", true),
              std::nullopt);
}

TEST(PromptLookup, ToolTableFallsBackOnlyWhenTheModelHasNone) {
    FakeMaps maps;
    const auto f = RawChatFunction::builder_v3;
    ToolPromptEntry read{"read files", std::string("read a.txt"), boost::json::object{{"path", "text"}}};
    ToolPromptEntry edit{"edit files", std::nullopt, nullptr};
    maps.tools[{"u", f, "cfg", "m", false}] = {{1, read}};
    maps.tools[{"u", f, placeholder_config, placeholder_model, false}] = {{1, edit}, {2, edit}};
    auto ctx = user("u");
    EXPECT_EQ(get_tool_prompt_for_model(maps, ctx, f, "cfg", "m", 1, false), read);
    // The model's table exists but lacks tool 2: no look into the placeholder's.
    EXPECT_EQ(get_tool_prompt_for_model(maps, ctx, f, "cfg", "m", 2, false), std::nullopt);
    // No table for the model: the placeholder's, unless exact.
    EXPECT_EQ(get_tool_prompt_for_model(maps, ctx, f, "cfg", "other", 2, false), edit);
    EXPECT_EQ(get_tool_prompt_for_model(maps, ctx, f, "cfg", "other", 2, true), std::nullopt);
}

class SummaryTemplates : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISABLE_QUELLON_PROMPT");
        const auto f = RawChatFunction::chat;
        maps.usages[{"u", f, ModelUsage::summary}] = {"sum-cfg", "later-cfg"};
        maps.models[{"u", f, "sum-cfg", true}] = {"plain", "model__v2", "other__v2"};
        maps.entries[{"u", f, "sum-cfg", true}] = true;
        maps.detail_names[{"u", f, "sum-cfg", "model__v2", true}] = "detail-name";
        maps.sets[{"u", f, "sum-cfg", "detail-name", true}] = {{summary_scene_code, {{0, "summarize"}}}, {3, {{0, "x"}}}};
    }
    void TearDown() override { unsetenv("DISABLE_QUELLON_PROMPT"); }
    FakeMaps maps;
};

TEST_F(SummaryTemplates, FirstV2ModelOfTheFirstConfiguration) {
    auto found = get_summary_prompt_templates(maps, user("u"), RawChatFunction::chat);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at(0), "summarize");
    EXPECT_FALSE(get_summary_prompt_templates(maps, user("u"), RawChatFunction::builder));
}

TEST_F(SummaryTemplates, EachMissingStepGivesNothing) {
    const auto f = RawChatFunction::chat;
    auto without = [&](auto change) {
        FakeMaps copy = maps;
        change(copy);
        return get_summary_prompt_templates(copy, user("u"), f);
    };
    // No __v2 model: the empty model name, which normally has nothing.
    EXPECT_FALSE(without([&](FakeMaps& m) { m.models[{"u", f, "sum-cfg", true}] = {"plain", "model__v3"}; }));
    EXPECT_FALSE(without([&](FakeMaps& m) { m.usages[{"u", f, ModelUsage::summary}] = {}; }));
    EXPECT_FALSE(without([&](FakeMaps& m) { m.entries.clear(); }));
    EXPECT_FALSE(without([&](FakeMaps& m) { m.detail_names.clear(); }));
    EXPECT_FALSE(without([&](FakeMaps& m) { m.sets[{"u", f, "sum-cfg", "detail-name", true}].erase(summary_scene_code); }));
    EXPECT_FALSE(without([&](FakeMaps& m) { m.sets[{"u", f, "sum-cfg", "detail-name", true}][summary_scene_code].clear(); }));
    // With the empty model name the catalogue's own entry under "" is used.
    auto empty_name = without([&](FakeMaps& m) {
        m.models[{"u", f, "sum-cfg", true}] = {"plain"};
        m.detail_names[{"u", f, "sum-cfg", "", true}] = "detail-name";
    });
    EXPECT_TRUE(empty_name);
}

TEST_F(SummaryTemplates, SwitchedOffByTheEnvironmentWithALogLinePerCall) {
    bridge_test::LogCapture log;
    setenv("DISABLE_QUELLON_PROMPT", "1", 1);
    EXPECT_FALSE(get_summary_prompt_templates(maps, user("u"), RawChatFunction::chat));
    EXPECT_FALSE(get_summary_prompt_templates(maps, user("u"), RawChatFunction::chat));
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("disable_quellon_prompt is true, skip sync prompt templates") !=
                                       std::string::npos;
                            }),
              2);
}

TEST(FastApplyFixPrompt, TheBuiltInTextReadOnce) {
    EXPECT_EQ(fast_apply_fix_prompt(), util::get_string("prompt_template_fast_apply_fix_prompt"));
    EXPECT_EQ(&fast_apply_fix_prompt(), &fast_apply_fix_prompt());
}

}  // namespace
}  // namespace corvo::model

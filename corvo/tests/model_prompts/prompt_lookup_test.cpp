// Per-model prompt lookups over the model manager's maps: placeholder fallback with the exact flag
// off, default functions, tool tables without fallback per tool, and the summary template set.
#include "domain/model/prompt_lookup.hpp"

#include "infrastructure/util/string_store.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvo::model {
namespace {

// Only the user id is filled in. Keys and lookups built from the same id meet in the maps, which
// is how "u" finds its entries and "v" misses them.
chat::AgentContext user(std::string id) {
    chat::AgentContext context;
    context.user_info.user_id = std::move(id);
    return context;
}

// The exact flag is part of the key, so one user, function, configuration and model own two
// separate entries, one for each flag value. A test has to store an entry under the same flag that
// it later passes to the lookup.
ModelPromptConfigKey pkey(const std::string& u, RawChatFunction f, const std::string& config, const std::string& model,
                          bool exact) {
    return model_prompt_config_key(user(u), f, config, model, exact);
}

// The entries for the retry must be stored under the library's own placeholder names, or the
// fallback would not find them. They are copied into strings because pkey takes std::string
// references.
const std::string placeholder_config(placeholder_config_name), placeholder_model(placeholder_model_name);

TEST(PromptLookup, TemplateFallsBackToThePlaceholderOnlyWithoutExact) {
    ModelManager manager;
    auto& coder = manager.maps.prompt_templates;
    const auto f = RawChatFunction::vond_coder;
    coder[pkey("u", f, "cfg", "m", false)].templates = {{"own", "model text"}};
    // "own" is repeated here with another text, so a result shows which entry was read. "shared"
    // exists only here, so it can be reached only through the retry.
    coder[pkey("u", f, placeholder_config, placeholder_model, false)].templates = {{"own", "placeholder own"},
                                                                                    {"shared", "placeholder text"}};
    // This entry differs from the first one in the exact flag alone and lives beside it without
    // replacing it.
    coder[pkey("u", f, "cfg", "m", true)].templates = {{"own", "exact text"}};
    auto ctx = user("u");

    struct Case {
        std::string key;
        bool exact;
        std::optional<std::string> expected;
    };
    // The fallback works for each template key. For "shared" without exact, the entry of "m"
    // exists but holds only "own", so the search goes on to the placeholder and gives "placeholder
    // text". With exact the same key ends at the model's entry and gives nothing.
    const Case cases[] = {
        {"own", false, "model text"},
        {"shared", false, "placeholder text"},
        {"missing", false, std::nullopt},
        {"own", true, "exact text"},
        {"shared", true, std::nullopt},
    };
    // No function is passed here, yet the entries stored under vond_coder are found, so the loop
    // covers the default function too.
    for (const auto& c : cases)
        EXPECT_EQ(get_prompt_template_for_model(manager, ctx, std::nullopt, "cfg", "m", c.key, c.exact), c.expected)
            << c.key << " exact " << c.exact;

    // A model without any entry still finds the placeholder's template; another user finds nothing.
    EXPECT_EQ(get_prompt_template_for_model(manager, ctx, f, "other", "x", "shared", false), "placeholder text");
    // Placeholder entries belong to a user as well: "v" has neither a model entry nor a
    // placeholder one, so the retry also comes back empty.
    EXPECT_EQ(get_prompt_template_for_model(manager, user("v"), f, "cfg", "m", "own", false), std::nullopt);
}

TEST(PromptLookup, DefaultFunctionsOfCoderAndBuilder) {
    ModelManager manager;
    // All three entries use the template key "k" with different texts, so the returned text tells
    // which map and which function were used.
    manager.maps.prompt_templates[pkey("u", RawChatFunction::vond_coder, "cfg", "m", true)].templates = {{"k", "coder"}};
    manager.maps.prompt_templates_builder[pkey("u", RawChatFunction::vond_builder, "cfg", "m", true)].templates = {
        {"k", "builder"}};
    manager.maps.prompt_templates_builder[pkey("u", RawChatFunction::chat_v3, "cfg", "m", true)].templates = {
        {"k", "builder chat_v3"}};
    auto ctx = user("u");
    EXPECT_EQ(get_prompt_template_for_model(manager, ctx, std::nullopt, "cfg", "m", "k", true), "coder");
    EXPECT_EQ(get_builder_prompt_template_for_model(manager, ctx, std::nullopt, "cfg", "m", "k", true), "builder");
    // A function that is given replaces the default but does not change the map: this still reads
    // the builder's templates.
    EXPECT_EQ(get_builder_prompt_template_for_model(manager, ctx, RawChatFunction::chat_v3, "cfg", "m", "k", true),
              "builder chat_v3");
    // The builder map does hold an entry under this very key. Getting nothing proves that the
    // coder lookup stays in its own map even when asked for the builder's function.
    EXPECT_EQ(get_prompt_template_for_model(manager, ctx, RawChatFunction::vond_builder, "cfg", "m", "k", true),
              std::nullopt);
}

// Tools differ from templates here: the choice between model and placeholder is made once for the
// whole table and not for each tool id.
TEST(PromptLookup, ToolTableFallsBackOnlyWhenTheModelHasNone) {
    ModelManager manager;
    auto& tools = manager.maps.tool_descriptions;
    const auto f = RawChatFunction::builder_v3;
    // One entry has all its optional parts and the other has none, so comparing whole entries also
    // checks that the parameter texts come through.
    ToolPromptEntry read{"read files", std::string("files"), boost::json::value(boost::json::object{{"path", "text"}})};
    ToolPromptEntry edit{"edit files", std::nullopt, std::nullopt};
    tools[pkey("u", f, "cfg", "m", false)] = {{1, read}};
    // Tool 1 is in both tables with different entries, and tool 2 is only in the placeholder's. A
    // lookup of tool 2 for "m" would therefore return the edit entry if tables were merged.
    tools[pkey("u", f, placeholder_config, placeholder_model, false)] = {{1, edit}, {2, edit}};
    auto ctx = user("u");
    EXPECT_EQ(get_tool_prompt_for_model(manager, ctx, f, "cfg", "m", 1, false), read);
    // The model's table exists but lacks tool 2: no look into the placeholder's.
    EXPECT_EQ(get_tool_prompt_for_model(manager, ctx, f, "cfg", "m", 2, false), std::nullopt);
    // No table for the model: the placeholder's, unless exact.
    EXPECT_EQ(get_tool_prompt_for_model(manager, ctx, f, "cfg", "other", 2, false), edit);
    EXPECT_EQ(get_tool_prompt_for_model(manager, ctx, f, "cfg", "other", 2, true), std::nullopt);
}

// The set-up lays out one full chain of maps: usage to configuration names, configuration to model
// names, a display entry, the prompt configuration with its detail name, then the template set and
// its summary scene. The keys are all stored with exact true, so the summary lookup must use that
// flag itself, as its callers pass none.
class SummaryTemplates : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable belongs to the whole process. A value inherited from the shell would switch
        // the lookup off and fail the tests that expect templates.
        unsetenv("DISABLE_QUELLON_PROMPT");
        auto& maps = manager.maps;
        auto ctx = user("u");
        // Only "sum-cfg" has entries further down the chain, so a lookup that took "later-cfg"
        // would find nothing.
        maps.usage_configs[model_usage_key(ctx, f, ModelUsage::summary, true)] = {"sum-cfg", "later-cfg"};
        // "plain" is passed over because it lacks the __v2 ending, and "model__v2" is the first
        // that has it. "other__v2" has no prompt configuration, so choosing it would also give
        // nothing.
        maps.config_models[model_config_key(ctx, f, "sum-cfg", true)] = {"plain", "model__v2", "other__v2"};
        // A default-built entry is enough, since what counts is that it exists: clearing this map
        // makes the lookup fail.
        maps.config_entries[model_config_key(ctx, f, "sum-cfg", true)] = ModelDisplayConfig{};
        // The template set below is keyed by this name and not by "model__v2", so the lookup has
        // to go through the prompt configuration to reach it.
        maps.prompt_configs[pkey("u", f, "sum-cfg", "model__v2", true)].model_name = "detail-name";
        // Scene 3 is there so that a lookup taking just any scene could be told from one that
        // picks the summary scene.
        maps.prompt_template_sets[pkey("u", f, "sum-cfg", "detail-name", true)] = {{summary_scene_code, {{0, "summarize"}}},
                                                                                 {3, {{0, "x"}}}};
    }
    // This runs after a failed assertion too, so the variable set by one test cannot leak into the
    // next.
    void TearDown() override { unsetenv("DISABLE_QUELLON_PROMPT"); }
    const RawChatFunction f = RawChatFunction::chat;
    ModelManager manager;
};

TEST_F(SummaryTemplates, FirstV2ModelOfTheFirstConfiguration) {
    auto found = get_summary_prompt_templates(manager, user("u"), RawChatFunction::chat);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->at(0), "summarize");
    // The chain is stored for the chat function only, and there is no fallback from another
    // function to it.
    EXPECT_FALSE(get_summary_prompt_templates(manager, user("u"), RawChatFunction::builder));
}

TEST_F(SummaryTemplates, EachMissingStepGivesNothing) {
    auto ctx = user("u");
    // Each change is applied to a fresh manager with copied maps, so the broken links do not add
    // up and every expectation tests one step alone.
    auto without = [&](auto change) {
        ModelManager copy;
        copy.maps = manager.maps;
        change(copy.maps);
        return get_summary_prompt_templates(copy, ctx, f);
    };
    // No __v2 model: the empty model name, which normally has nothing.
    EXPECT_FALSE(without([&](ModelMaps& m) { m.config_models[model_config_key(ctx, f, "sum-cfg", true)] = {"plain", "model__v3"}; }));
    // The key stays and its list becomes empty, which must be handled before the first
    // configuration name is taken.
    EXPECT_FALSE(without([&](ModelMaps& m) { m.usage_configs[model_usage_key(ctx, f, ModelUsage::summary, true)] = {}; }));
    EXPECT_FALSE(without([&](ModelMaps& m) { m.config_entries.clear(); }));
    EXPECT_FALSE(without([&](ModelMaps& m) { m.prompt_configs.clear(); }));
    // Scene 3 is still in the set, so this shows that no other scene stands in for the summary
    // one.
    EXPECT_FALSE(without([&](ModelMaps& m) { m.prompt_template_sets[pkey("u", f, "sum-cfg", "detail-name", true)].erase(summary_scene_code); }));
    // A scene that is present but holds no texts counts as missing, so callers never receive an
    // empty map.
    EXPECT_FALSE(without([&](ModelMaps& m) { m.prompt_template_sets[pkey("u", f, "sum-cfg", "detail-name", true)][summary_scene_code].clear(); }));
    // With the empty model name the catalogue's own entry under "" is used.
    auto empty_name = without([&](ModelMaps& m) {
        // With no __v2 name in the list the lookup goes on with "". The prompt configuration added
        // under that name leads to "detail-name", whose template set is already there from the
        // set-up.
        m.config_models[model_config_key(ctx, f, "sum-cfg", true)] = {"plain"};
        m.prompt_configs[pkey("u", f, "sum-cfg", "", true)].model_name = "detail-name";
    });
    EXPECT_TRUE(empty_name);
}

TEST_F(SummaryTemplates, SwitchedOffByTheEnvironmentWithALogLinePerCall) {
    // The capture has to exist before the calls, or their log lines would be missed.
    bridge_test::LogCapture log;
    // The maps are still complete from the set-up, so only the variable can account for the empty
    // results.
    setenv("DISABLE_QUELLON_PROMPT", "1", 1);
    EXPECT_FALSE(get_summary_prompt_templates(manager, user("u"), RawChatFunction::chat));
    EXPECT_FALSE(get_summary_prompt_templates(manager, user("u"), RawChatFunction::chat));
    auto lines = log.lines();
    // Two calls must give two lines: the message is written on each call and not just once for the
    // process.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("disable_quellon_prompt is true, skip sync prompt templates") !=
                                       std::string::npos;
                            }),
              2);
}

TEST(FastApplyFixPrompt, TheBuiltInTextReadOnce) {
    EXPECT_EQ(fast_apply_fix_prompt(), util::get_string("prompt_template_fast_apply_fix_prompt"));
    // Addresses are compared, since equal texts alone would not show that both calls return the
    // same stored object.
    EXPECT_EQ(&fast_apply_fix_prompt(), &fast_apply_fix_prompt());
}

}  // namespace
}  // namespace corvo::model

namespace corvo::model {
namespace {

TEST(PromptLookup, AgentPromptConfigOfAKindWithThePlaceholderRetryOnlyWithoutExact) {
    ModelManager manager;
    auto& coder = manager.maps.prompt_templates;
    const auto f = RawChatFunction::vond_coder;
    VondCoderAgentPrompt own{"own system", {"own user"}, std::nullopt, std::nullopt};
    VondCoderAgentPrompt shared{"placeholder system", {"a", "b"}, std::nullopt, "result"};
    coder[pkey("u", f, "cfg", "m", false)].agents[0] = own;
    coder[pkey("u", f, placeholder_config, placeholder_model, false)].agents[0] = shared;
    // Kind 1 exists only under the placeholder. The retry is made for each kind, as with template
    // keys, so "m" gets this prompt although it has an entry of its own.
    coder[pkey("u", f, placeholder_config, placeholder_model, false)].agents[1] = shared;
    const auto ctx = user("u");

    struct Case {
        std::string model;
        std::uint8_t kind;
        bool exact;
        std::optional<VondCoderAgentPrompt> expected;
    };
    const Case cases[] = {
        {"m", 0, false, own},
        {"m", 1, false, shared},          // the model's entry lacks the kind: the placeholder's
        {"other", 0, false, shared},      // no entry of its own
        {"other", 0, true, std::nullopt}, // exact: no retry
        {"m", 3, false, std::nullopt},
    };
    // The kind is an eight-bit number and would print as a character, so the failure message
    // converts it to int.
    for (const auto& c : cases)
        EXPECT_EQ(get_agent_prompt_config_for_model(manager, ctx, std::nullopt, "cfg", c.model, c.kind, c.exact),
                  c.expected)
            << c.model << " " << int(c.kind) << " " << c.exact;
    // Another function finds nothing.
    EXPECT_EQ(get_agent_prompt_config_for_model(manager, ctx, RawChatFunction::chat_v3, "cfg", "m", 0, false),
              std::nullopt);
}

TEST(PromptLookup, BuilderAgentPromptConfigReadsTheBuilderTablesWithTheSameRetry) {
    ModelManager manager;
    const auto f = RawChatFunction::vond_builder;
    VondBuilderAgentPrompt own{"own system", {"own user"}};
    VondBuilderAgentPrompt shared{"placeholder system", {"a", "b"}};
    auto& builder = manager.maps.prompt_templates_builder;
    // Type 4 is in both builder entries with different prompts, and type 2 is in the placeholder's
    // only. Type 5 is in neither, so even the retry finds nothing for it.
    builder[pkey("u", f, "cfg", "m", false)].agents[4] = own;
    builder[pkey("u", f, placeholder_config, placeholder_model, false)].agents[4] = shared;
    builder[pkey("u", f, placeholder_config, placeholder_model, false)].agents[2] = shared;
    // The vond coder tables hold an entry under the same key and kind; the builder lookup never reads it.
    manager.maps.prompt_templates[pkey("u", RawChatFunction::vond_coder, "cfg", "m", false)].agents[4] =
        VondCoderAgentPrompt{"coder", {}, std::nullopt, std::nullopt};
    const auto ctx = user("u");

    struct Case {
        std::string model;
        std::uint8_t type;
        bool exact;
        std::optional<VondBuilderAgentPrompt> expected;
    };
    const Case cases[] = {
        {"m", 4, false, own},
        {"m", 2, false, shared},
        {"other", 4, false, shared},
        {"other", 4, true, std::nullopt},
        {"m", 5, false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_builder_agent_prompt_config_for_model(manager, ctx, std::nullopt, "cfg", c.model, c.type, c.exact),
                  c.expected)
            << c.model << " " << int(c.type) << " " << c.exact;
    // The coder lookup does not read the builder tables.
    EXPECT_EQ(get_agent_prompt_config_for_model(manager, ctx, std::nullopt, "cfg", "m", 2, false), std::nullopt);
}

}  // namespace
}  // namespace corvo::model

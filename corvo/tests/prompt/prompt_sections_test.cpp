/*
 * Checks the text-building parts of the prompt code: tool call views and their cache, template
 * lookup with local fallback, rule lists, growing a selection to whole functions, and the base and
 * response sections. The tool call tests count one token per byte, so their budgets can be added
 * up by hand from short strings. Time in the cache test is a plain variable that the test moves
 * forward itself. The logging test changes process-wide state (standard output, log level, log
 * observer) and puts it back before its checks run.
 */
#include "domain/records/prompt/expand_range.hpp"
#include "domain/prompt/local_token_counter.hpp"
#include "domain/prompt/prompt_text_helpers.hpp"
#include "domain/prompt/template_wrapper.hpp"
#include "domain/prompt/toolcall_results.hpp"
#include "domain/prompt/toolcall_views.hpp"
#include "domain/prompt/prompt_template_keys.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include <gtest/gtest.h>

namespace corvo::prompt {
namespace {

// One token per byte.
class SectionByteCounter final : public TokenCounter {
public:
    std::string cache_key() const override { return "bytes"; }
    std::uint64_t count_text(std::string_view text) const override { return text.size(); }
    std::uint64_t count_parts(std::span<const context::Multimedia> parts) const override { return parts.size(); }
    // The budget is ignored and the text comes back whole, so the cuts expected with this counter
    // are made by the code under test, not here.
    std::string_view truncate_text_to_tokens(std::string_view text, std::int64_t) const override { return text; }
};

// With the default explanation, the fields other than the result cost 21 tokens: "read" is 4,
// "why" 3, the params {"p":1} 7 and the status "success" 7. The budgets below are built from these
// numbers, so changing a default here shifts them all.
ToolcallHistoryItem call(std::string id, std::string result, std::string explanation = "why") {
    ToolcallHistoryItem item;
    item.id = std::move(id);
    item.name = "read";
    item.explanation = std::move(explanation);
    item.params = boost::json::object{{"p", 1}};
    item.result_str = std::move(result);
    return item;
}

TEST(CustomAgentTemplates, TheBuiltInCustomAgentTemplatesShowTheAgentsPrompt) {
    // The base prompt sets "custom_agent_prompt" for a custom agent; each of its templates shows it.
    const std::pair<PromptTemplateKind, PromptTemplatePart> templates[] = {
        {PromptTemplateKind::Plan, PromptTemplatePart::CustomAgentBasePromptExt},
        {PromptTemplateKind::PlanV2, PromptTemplatePart::CustomAgentBasePromptExt},
        {PromptTemplateKind::Proposal, PromptTemplatePart::CustomAgentBasePromptExt},
        {PromptTemplateKind::ToolSearchCodebase, PromptTemplatePart::CustomAgentBasePrompt},
    };
    const boost::json::object vars{{"custom_agent_prompt", "Answer in haiku."}, {"workspace_path", "/w"}};
    for (const auto& [kind, part] : templates) {
        auto key = local_prompt_template_key(kind, part);
        // Stops the test before an empty key is dereferenced on the next line; the check on the
        // rendered text does the same for *text.
        ASSERT_TRUE(key) << prompt_template_kind_name(kind);
        auto text = util::render_prompt_template(util::get_string(*key), vars);
        ASSERT_TRUE(text) << *key;
        EXPECT_NE(text->find("Answer in haiku."), std::string::npos) << *key << ": " << *text;
    }
}

TEST(ToolcallViews, OrderBudgetsAndCuts) {
    SectionByteCounter counter;
    std::vector<ToolcallHistoryItem> calls;
    // Ids run from c0 to c4 and results from r0 to r4, oldest first. Each result is 2 bytes long,
    // which the partial-budget case below relies on.
    for (int i = 0; i < 5; ++i) calls.push_back(call("c" + std::to_string(i), "r" + std::to_string(i)));
    // An explanation made of whitespace counts as none: the field is left out of the view rather
    // than shown blank.
    calls[1].explanation = " \n ";
    calls[2].result.error_message = "boom";
    calls[3].result.status = framework::tool::ToolcallStatus::failed;
    // A budget far above the total, so these views are uncut and serve as the reference for the
    // tighter budgets below.
    auto views = render_toolcall_views(counter, calls, 1'000'000);
    ASSERT_EQ(views.size(), 5u);
    EXPECT_EQ(views[0].fields.at("params"), R"({"p":1})");
    EXPECT_FALSE(views[1].fields.contains("explanation"));
    EXPECT_EQ(views[2].fields.at("error"), "boom");
    // The failed status is shown as "done"; a call whose status was left alone shows "success".
    EXPECT_EQ(views[3].fields.at("status"), "done");
    EXPECT_EQ(views[4].fields.at("status"), "success");
    // Name 4, explanation 3, params 7, status 7 and result 2 make 23.
    EXPECT_EQ(views[4].used_tokens, 4u + 3 + 7 + 7 + 2);

    // The newest call's main batch does not fit ("success" needs 7): nothing at all.
    EXPECT_TRUE(render_toolcall_views(counter, calls, 5).empty());

    // The newest call's result does not fit: cut in 100-character pieces, nothing older kept.
    std::vector<ToolcallHistoryItem> big = {call("old", "x"), call("new", std::string(250, 'y'))};
    // The 21 tokens of the main fields leave 150 for a result of 250. One piece of 100 fits and a
    // second would need 200, so 100 characters stay, followed by the marker.
    auto cut = render_toolcall_views(counter, big, 4 + 3 + 7 + 7 + 150);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].key, "new");
    EXPECT_EQ(cut[0].fields.at("result"), std::string(100, 'y') + " ...");

    // Results of the older calls come last: with room for every main batch and the three newest
    // results only, call 1's result is cut to nothing and the walk stops before call 0's.
    std::uint64_t mains = 0;
    // Taking the 2-byte result off each view leaves the cost of its main batch alone. Adding 6
    // then pays for exactly three results, those of calls 4, 3 and 2.
    for (auto& v : views) mains += v.used_tokens - 2;
    auto partial = render_toolcall_views(counter, calls, static_cast<std::int64_t>(mains + 6));
    EXPECT_FALSE(partial[0].fields.contains("result"));
    // The marker is written even though no budget is left for it, which tells a result that was
    // cut to nothing from one that was never reached, as for call 0 above.
    EXPECT_EQ(partial[1].fields.at("result"), " ...");
    EXPECT_TRUE(partial[2].fields.contains("result"));

    // Multi-byte results are cut on character boundaries.
    std::string wide;
    for (int i = 0; i < 150; ++i) wide += "é";
    auto chars = render_toolcall_views(counter, {call("w", wide)}, 4 + 3 + 7 + 7 + 250);
    // "é" takes two bytes, so a piece of 100 characters costs 200 of the 250 tokens left. The
    // other 50 characters would bring it to 300. The substr counts bytes, hence 200.
    EXPECT_EQ(chars[0].fields.at("result"), wide.substr(0, 200) + " ...");
}

TEST(ToolcallResults, CacheReuseDropAndExpiry) {
    SectionByteCounter counter;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock reads now by reference, so the test ages the cache by changing that variable
    // instead of sleeping.
    ToolCallViewCache cache([&] { return now; });
    std::vector<ToolcallHistoryItem> calls = {call("a", "ra"), call("b", "rb"), call("c", "rc")};
    const std::string tmpl = "{{ index }}:{{ name }}:{{ result }};";
    // The input refers to calls rather than holding a copy: the edit to calls[0] made further down
    // shows up in the fourth render through this same object. The vector must therefore outlive
    // it.
    ToolcallResultsInput input{calls, tmpl, counter, 1000, 0, 0, 0};
    auto first = render_toolcall_results(input, cache);
    // The index handed to the template starts at 1 and follows the order of the calls.
    EXPECT_EQ(first.texts, (std::vector<std::string>{"1:read:ra;", "2:read:rb;", "3:read:rc;"}));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(first.truncated_toolcall_history_token, 0u);

    // Cached views are sent as they are, even when the calls changed since.
    calls[0].result_str = "changed";
    // A cached view is found by the call's id alone, so the edited result goes unnoticed while the
    // entry lives. The token total also comes out the same as before.
    auto second = render_toolcall_results(input, cache);
    EXPECT_EQ(second.texts, first.texts);
    EXPECT_EQ(second.toolcall_prompt_token, first.toolcall_prompt_token);

    // A dropped entry keeps its call out.
    ToolCallView dropped;
    dropped.key = "a";
    dropped.made_at = now;
    dropped.fields = {{"name", "read"}};
    // The key "a" is the id of the first call, so this entry takes the place of its cached view.
    // The calls that remain are numbered from 1 again, with no gap.
    cache.put(dropped, true);
    auto third = render_toolcall_results(input, cache);
    EXPECT_EQ(third.texts, (std::vector<std::string>{"1:read:rb;", "2:read:rc;"}));

    // Eleven minutes later every entry is gone and the calls are rendered anew.
    now += std::chrono::minutes(11);
    auto fourth = render_toolcall_results(input, cache);
    // The drop mark expires along with the views, so call "a" is back, now with its edited result.
    EXPECT_EQ(fourth.texts.front(), "1:read:changed;");

    // Overflow: everything cached is marked dropped, all calls are fitted again into T + E / 2.
    ToolCallViewCache tight([&] { return now; });
    // The room is 40 + 10 / 2 = 45. Two main batches of 21 take 42 and the result "rc" brings it
    // to 44. The one token left cannot hold "rb", which is cut to the marker, and the main batch
    // of "a" does not fit, so that call disappears.
    ToolcallResultsInput small{calls, tmpl, counter, 40, 0, 0, 10};
    auto over = render_toolcall_results(small, tight);
    std::uint64_t all = 0;
    // An effectively unlimited budget gives the uncut total: 28 for "a" with its 7-byte result,
    // and 23 each for "b" and "c", so 74. What was kept and what was cut must add up to it.
    for (auto& v : render_toolcall_views(counter, calls, INT32_MAX)) all += v.used_tokens;
    EXPECT_EQ(over.truncated_toolcall_history_token + over.toolcall_prompt_token, all);
    EXPECT_LE(over.toolcall_prompt_token, 45u);
    EXPECT_EQ(over.texts, (std::vector<std::string>{"1:read: ...;", "2:read:rc;"}));
}

TEST(TemplateWrapper, FallbackAndEveryKeyHasText) {
    // A key in the table without a built-in string would otherwise show up only when that template
    // is first used.
    for (const auto& [kind, table] : local_prompt_template_keys())
        for (const auto& [part, key] : table)
            EXPECT_TRUE(util::find_builtin_string(key)) << key;
    for (auto key : {"agent_vond_coder_custom_sub_agent", "agent_vond_coder_search_agent"})
        EXPECT_TRUE(util::find_builtin_string(key)) << key;

    // With no remote set the local templates are used. A part that the kind lacks locally gives
    // null, so callers of get must check for it.
    PromptTemplateWrapper summary(std::nullopt, PromptTemplateKind::Summary);
    EXPECT_EQ(summary.get(PromptTemplatePart::SideChatRules), nullptr);
    EXPECT_NE(summary.get(PromptTemplatePart::BasePrompt), nullptr);

    // Neither the empty remote set nor the local templates supply this part. get reports that as
    // null, while text gives an empty string and needs no check.
    PromptTemplateWrapper fast(PromptTemplateSet{}, PromptTemplateKind::FastApply);
    EXPECT_EQ(fast.get(PromptTemplatePart::BasePrompt), nullptr);
    EXPECT_EQ(fast.text(PromptTemplatePart::BasePrompt), "");

    // Fallback works part by part: a remote set that holds just the base prompt replaces that
    // part, and the unit test part still comes from the local strings.
    PromptTemplateWrapper chat(PromptTemplateSet{{PromptTemplatePart::BasePrompt, "remote"}}, PromptTemplateKind::Chat);
    EXPECT_EQ(*chat.get(PromptTemplatePart::BasePrompt), "remote");
    EXPECT_EQ(*chat.get(PromptTemplatePart::UnitTest), util::get_string("prompt_template_chat_unit_test"));
}

TEST(LanguageName, Table) {
    struct Case {
        const char* code;
        const char* fallback;
        const char* name;
    };
    // The lookup ignores case and matches whole codes, so "pt-BR" has a name while "pt" does not.
    // An unknown code is returned exactly as given; the fallback is used for an empty code only.
    for (const auto& c : {Case{"ZH-CN", "English", "Chinese"}, Case{"Ja-Jp", "English", "Japanese"},
                          Case{"pt", "English", "pt"}, Case{"Xx-Yy", "English", "Xx-Yy"}, Case{"", "English", "English"},
                          Case{"", "Chinese", "Chinese"}, Case{"pt-BR", "", "Portuguese (Brazil)"}})
        EXPECT_EQ(language_name_for_locale(c.code, c.fallback), c.name) << c.code;
}

TEST(RuleList, Budgets) {
    // The second and third rules show that an absent description and an empty one differ: without
    // one the heading is "- a", with an empty one it is "- b: ".
    std::vector<RuleText> rules = {{"a", "one", std::nullopt}, {"b", "", std::string()}, {"c", "three", "d"}};
    auto full = render_rule_list(rules, 1000, true, true);
    EXPECT_EQ(full.text, "- a\none\n- b: \n\n- c: d\nthree\n");
    EXPECT_FALSE(full.truncated);
    // The limit is inclusive. The full text is 8 + 7 + 13 = 28 bytes, so 28 fits, while 27 drops
    // the whole third rule and leaves 15 bytes; a rule is never shown in part.
    EXPECT_FALSE(render_rule_list(rules, full.text.size(), true, true).truncated);
    auto shorter = render_rule_list(rules, full.text.size() - 1, true, true);
    EXPECT_TRUE(shorter.truncated);
    EXPECT_EQ(shorter.text, "- a\none\n- b: \n\n");
    EXPECT_EQ(render_rule_list(rules, 0, false, false).text, "");
    // With both flags off, a budget of 0 is not reported as a cut; turning on the last flag makes
    // it one. An empty list is not truncated whatever the flags, as there was nothing to leave
    // out.
    EXPECT_FALSE(render_rule_list(rules, 0, false, false).truncated);
    EXPECT_TRUE(render_rule_list(rules, 0, false, true).truncated);
    EXPECT_FALSE(render_rule_list({}, 0, true, true).truncated);
    // Later shorter rules are not tried once one does not fit.
    std::vector<RuleText> stop = {{"x", std::string(10, 'x'), std::nullopt}, {"y", "", std::nullopt}};
    // The ten bytes of text in "x" already exceed 5, so the list ends there and the empty "y" is
    // not tried.
    EXPECT_EQ(render_rule_list(stop, 5, true, false).text, "");
    // Bytes, not characters.
    EXPECT_TRUE(render_rule_list({{"", "日本語文", std::nullopt}}, 12, true, false).truncated);
    // Four characters of three bytes each are 12 bytes, and the closing newline makes 13.
    EXPECT_FALSE(render_rule_list({{"", "日本語文", std::nullopt}}, 13, true, false).truncated);
}

// The version 3 set here is the one expected on the selected functions in the test below.
ide_model::VSTextDocument document(std::string content, std::string language = "python") {
    ide_model::TextDocument doc;
    doc.uri = "file:///w/a.py";
    doc.language_id = std::move(language);
    doc.text = std::move(content);
    doc.version = 3;
    return ide_model::VSTextDocument::from_text_document(std::move(doc));
}

// Takes the start line and column, then the end line and column, counted from 0. Both flags are
// left false even where that is untrue, so the checks on is_empty and is_single_line show that the
// expansion works them out itself.
ide_model::Range sel(std::uint64_t l1, std::uint64_t c1, std::uint64_t l2, std::uint64_t c2) {
    return {{l1, c1}, {l2, c2}, false, false};
}

TEST(ExpandRange, RealParses) {
    const std::string source =
        "import os\n"
        "\n"
        "def alpha(x):\n"
        "    y = x + 1\n"
        "    return y\n"
        "\n"
        "def beta():\n"
        "    return 'é'\n"
        "\n"
        "z = 1\n";
    auto doc = document(source);
    auto nodes = parser::parse_source_query("python", source);
    // Guards the nodes[0] and nodes[1] lookups in the rest of the test.
    ASSERT_GE(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].identifier, "alpha");

    // Inside alpha's body: exactly alpha.
    auto inside = expand_range_to_functions(doc, nodes, sel(3, 4, 3, 6));
    EXPECT_EQ(inside.range.start.line, 2u);
    EXPECT_EQ(inside.range.start.character, 0u);
    ASSERT_EQ(inside.select_functions.size(), 1u);
    EXPECT_EQ(inside.select_functions[0].identifier, "alpha");
    EXPECT_EQ(inside.content_length, nodes[0].end_index - nodes[0].start_index);
    EXPECT_EQ(inside.select_functions[0].text.substr(0, 9), "def alpha");
    EXPECT_EQ(inside.select_functions[0].version, 3);

    // From alpha into beta: both, counted in characters (the "é" is one).
    auto across = expand_range_to_functions(doc, nodes, sel(4, 2, 7, 5));
    EXPECT_EQ(across.select_functions.size(), 2u);
    // One length covers the whole span from the first node's start to the second's end, so the
    // blank line between the functions is included.
    EXPECT_EQ(across.content_length, nodes[1].end_index - nodes[0].start_index);

    // A reversed selection is the same selection; its length never wraps.
    auto reversed = expand_range_to_functions(doc, nodes, sel(7, 5, 4, 2));
    EXPECT_EQ(reversed.content_length, across.content_length);
    auto rev_plain = expand_range_to_functions(doc, {}, sel(9, 3, 9, 1));
    EXPECT_EQ(rev_plain.content_length, 2u);

    // Outside every node: the selection normalised; a character past the line end moves on.
    auto outside = expand_range_to_functions(doc, nodes, sel(0, 2, 0, 50));
    EXPECT_TRUE(outside.select_functions.empty());
    EXPECT_EQ(outside.range.end.line, 1u);
    EXPECT_EQ(outside.range.end.character, 0u);
    EXPECT_FALSE(outside.range.is_single_line);

    // The end of a node counts as inside; one before its start does not.
    auto at_end = doc.position_at(nodes[0].end_index);
    EXPECT_TRUE(find_enclosing_function(doc, nodes, at_end.line, at_end.character));
    // "import os" and its newline take 10 characters and the blank line one more, so alpha starts
    // at index 11. Index 10 is the blank line just before it.
    auto before = doc.position_at(nodes[0].start_index - 1);
    EXPECT_FALSE(find_enclosing_function(doc, nodes, before.line, before.character));

    auto empty = expand_range_to_functions(doc, {}, sel(1, 0, 1, 0));
    EXPECT_TRUE(empty.range.is_empty);
    EXPECT_TRUE(empty.range.is_single_line);
}

}  // namespace
}  // namespace corvo::prompt

#include "domain/prompt/sub_agent_definitions.hpp"

namespace corvo::prompt {
namespace {

// Both the params and the response must be JSON objects. Text that is not valid JSON makes
// boost::json::parse throw, which also fails the test.
TEST(SubAgentDefinitions, BuiltInTextsParse) {
    for (const auto* def : {&vond_coder_custom_sub_agent_definition(), &vond_coder_search_agent_definition()}) {
        EXPECT_FALSE(def->description.empty());
        EXPECT_TRUE(boost::json::parse(def->params).is_object());
        EXPECT_TRUE(boost::json::parse(def->response).is_object());
    }
}

}  // namespace
}  // namespace corvo::prompt

#include "domain/prompt/base_sections.hpp"

namespace corvo::prompt {
namespace {

// Returns a copy of the variables of the i-th child. The cast is unchecked, so that child must be
// a TemplateNode, and the message must already have children.
std::map<std::string, std::string> template_vars(const NodePtr& message, std::size_t i = 0) {
    auto children = *message->children();
    return static_cast<TemplateNode&>(*children.at(i)).variables();
}

TEST(BaseSections, DefaultsSwitchesAndLocales) {
    // Remote texts "B" and "R" stand in for the built-in ones, so the checks do not depend on the
    // wording of the shipped templates.
    PromptTemplateWrapper templates(PromptTemplateSet{{PromptTemplatePart::BasePrompt, "B"},
                                                      {PromptTemplatePart::Response, "R"}},
                                    PromptTemplateKind::Chat);
    SectionRenderer renderer{"m1", std::nullopt, templates};
    RenderInput input;
    auto root = new_scope_node(100000, std::nullopt, "base_prompt");
    // The input has no variables yet, so the values checked below are the defaults.
    construct_base_prompt(renderer, input, root, false, "", std::string(" \n"));
    auto base = *root->children();
    ASSERT_EQ(base.size(), 1u);
    ASSERT_EQ(base[0]->children()->size(), 1u);  // a blank combined text adds nothing
    auto v = template_vars(base[0]);
    EXPECT_EQ(v["brand"], "Pellix");
    EXPECT_EQ(v["locale"], "English");
    EXPECT_EQ(v["system_type"], "Windows");
    EXPECT_EQ(v["model"], "m1");
    EXPECT_EQ(v["toolcall_signal"], "[@@toolcall@@]");

    // These values replace the defaults as they are: the base prompt keeps the code "ja" instead
    // of a language name, and a blank custom prompt is passed on unchanged.
    input.variables = {{"locale", "ja"}, {"custom_agent_prompt", "   "}, {"toolcall_signal", "<t>"}};
    auto root2 = new_scope_node(100000, std::nullopt, "base_prompt");
    construct_base_prompt(renderer, input, root2, false, "", std::string("rules"));
    auto message = root2->children()->at(0);
    // The template comes first and the combined text "rules" is the second child.
    EXPECT_EQ(message->children()->size(), 2u);
    v = template_vars(message);
    EXPECT_EQ(v["locale"], "ja");
    EXPECT_EQ(v["custom_agent_prompt"], "   ");
    EXPECT_EQ(v["toolcall_signal"], "<t>");
    EXPECT_EQ(static_cast<TemplateNode&>(*message->children()->at(0)).template_text(), "B");

    auto root3 = new_scope_node(100000, std::nullopt, "response");
    construct_response(renderer, input, root3, PromptRole::User);
    auto rv = template_vars(root3->children()->at(0));
    // The response section, unlike the base prompt, turns the same "ja" into a language name. The
    // other two values are not in the input and come from defaults.
    EXPECT_EQ(rv["locale"], "Japanese");
    EXPECT_EQ(rv["language_settings"], "Chinese");
    EXPECT_EQ(rv["finish_tool_name"], "response_to_user");

    PromptSectionRenderOptions off;
    off.system = false;
    off.response = false;
    SectionRenderer switched{"m1", off, templates};
    auto root4 = new_scope_node(100000, std::nullopt, "x");
    construct_base_prompt(switched, input, root4, false, "", std::nullopt);
    construct_response(switched, input, root4, PromptRole::User);
    // Sections that are switched off add no node at all, so children() has no value rather than an
    // empty list.
    EXPECT_FALSE(root4->children());
}

}  // namespace
}  // namespace corvo::prompt

namespace corvo::prompt {
namespace {

// A model's remote template set, else (when not exact) the user-configured placeholder's.
TEST(PromptTemplatesForModel, OwnSetThenPlaceholderUnlessExact) {
    chat::AgentContext context;
    context.user_info.user_id = "u1";
    auto function = model::RawChatFunction::unknown;
    // The value 0 here must match the outer key 0 in the PromptTemplateSets below, since the sets
    // are looked up by the number of the kind.
    auto kind = static_cast<PromptTemplateKind>(0);
    auto first_part = static_cast<std::uint8_t>(0);
    model::ModelManager manager;
    auto key = [&](std::string config, std::string name, bool exact) {
        return model::model_prompt_config_key(context, function, std::move(config), std::move(name), exact);
    };
    // The placeholder is stored under a key made with exact set to false, and just a lookup that
    // is not exact falls back to it.
    manager.maps.prompt_template_sets[key(std::string(model::placeholder_config_name),
                                          std::string(model::placeholder_model_name), false)] =
        model::PromptTemplateSets{{0, {{first_part, "placeholder text"}}}};

    auto fallback = prompt_templates_for_model(manager, context, function, "c", "m", false, kind);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->at(static_cast<PromptTemplatePart>(first_part)), "placeholder text");
    EXPECT_FALSE(prompt_templates_for_model(manager, context, function, "c", "m", true, kind));

    // Stored under the model's own exact key, so the same exact lookup that found nothing above
    // now succeeds.
    manager.maps.prompt_template_sets[key("c", "m", true)] = model::PromptTemplateSets{{0, {{first_part, "own"}}}};
    auto own = prompt_templates_for_model(manager, context, function, "c", "m", true, kind);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->at(static_cast<PromptTemplatePart>(first_part)), "own");
    // An empty set of the kind counts as none.
    manager.maps.prompt_template_sets[key("c", "m", true)] = model::PromptTemplateSets{{0, {}}};
    EXPECT_FALSE(prompt_templates_for_model(manager, context, function, "c", "m", true, kind));
}

}  // namespace
}  // namespace corvo::prompt

#include "corvo/base/log.hpp"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace corvo::prompt {
namespace {

// The observer is a plain function without captures, so what it gathers lives at namespace scope.
// The mutex covers lines logged from different threads.
std::mutex observed_mutex;
std::vector<std::string> observed;
void observe(spdlog::level::level_enum, std::string_view text) {
    std::lock_guard lock(observed_mutex);
    // The view is copied into a string because the logger's text need not outlive the call.
    observed.emplace_back(text);
}

// The prompt code's lines go through the library's logger (standard error), never to standard
// output, which inside corvo-host is the protocol stream: here at trace level, with a fallback to
// the local templates and a missing part.
TEST(PromptLogging, NothingReachesStandardOutputAtAnyLevel) {
    ::setenv("KESTO_CORVO_LOG_LEVEL", "trace", 1);
    // The level is read again here, so the variable must be set first; the same order holds when
    // it is unset at the end.
    base::reload_log_level();
    base::set_log_observer(&observe);
    // Empties the buffer before the swap, or output from earlier tests would land in the pipe and
    // look like a leak.
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int pipe_fds[2];
    // The pipe is read only after the work is done, so a blocking write into a full pipe would
    // hang the test. O_NONBLOCK makes such a write fail instead.
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    {
        PromptTemplateWrapper fallback(std::nullopt, PromptTemplateKind::Chat);
        PromptTemplateWrapper partial(PromptTemplateSet{{PromptTemplatePart::BasePrompt, "remote"}},
                                      PromptTemplateKind::Chat);
        (void)partial.get(PromptTemplatePart::UnitTest);
    }
    // Pushes text still in the stdio buffer into the pipe while it is standard output; after the
    // restore it would go to the real one and be missed.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipe_fds[1]);
    std::string leaked;
    char buffer[4096];
    // Both write ends are closed by now, so read returns 0 once the pipe is drained and the loop
    // ends.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) leaked.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    // The observer and the level are reset before the checks, so later tests do not log at trace
    // level or into this list.
    base::set_log_observer(nullptr);
    ::unsetenv("KESTO_CORVO_LOG_LEVEL");
    base::reload_log_level();

    EXPECT_EQ(leaked, "");
    std::lock_guard lock(observed_mutex);
    auto seen = [&](std::string_view text) {
        return std::any_of(observed.begin(), observed.end(), [&](const auto& line) { return line.find(text) != line.npos; });
    };
    // An empty pipe proves something only if lines were in fact logged, so both expected messages
    // must have reached the observer.
    EXPECT_TRUE(seen("[AgentRenderer] prompt template not found, fallback to local"));
    EXPECT_TRUE(seen("[PromptTemplateWrapper] remote templates missing"));
}

}  // namespace
}  // namespace corvo::prompt

/*
 * Checks the prompt tree from building to rendering, then the line, counting and message helpers
 * around it. Nodes get a priority from their parent or their own value, and a render at a
 * threshold keeps those at or above it. render_prompt_tree looks for the lowest threshold whose
 * token count fits the budget. Isolates have to be hydrated before the tree around them is
 * counted, and messages are collected after a render because they carry its output. The tree tests
 * use a byte counter, so budgets equal string lengths.
 */
#include "domain/prompt/line_nodes.hpp"
#include "domain/prompt/local_token_counter.hpp"
#include "domain/prompt/message_parts.hpp"
#include "domain/prompt/prompt_node.hpp"
#include "domain/prompt/render.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace corvo::prompt {
namespace {

// Counts each text as its length in bytes; records how often it is asked.
class ByteCounter final : public TokenCounter {
public:
    // Token counts are cached under this key, so two counters with different keys do not see each
    // other's results.
    explicit ByteCounter(std::string key = "bytes") : key_(std::move(key)) {}
    std::string cache_key() const override { return key_; }
    std::uint64_t count_text(std::string_view text) const override {
        ++calls;
        return text.size();
    }
    // A flat 100 per part makes parts easy to tell from text in a sum.
    std::uint64_t count_parts(std::span<const context::Multimedia> parts) const override { return 100 * parts.size(); }
    std::string_view truncate_text_to_tokens(std::string_view text, std::int64_t budget) const override {
        // A negative budget is handled first, because the cast to size_t would turn it into a huge
        // length and keep the whole text.
        return budget < 0 ? text.substr(0, 0) : text.substr(0, static_cast<std::size_t>(budget));
    }
    // Mutable because count_text is const; tests read it to tell a cached count from a fresh one.
    mutable std::atomic<int> calls{0};

private:
    std::string key_;
};

TEST(PromptNodeTree, EffectivePriorities) {
    auto root = new_scope_node(100000, std::nullopt, "root");
    auto group = new_group_node("g", root);
    // The -10 is relative to the parent: 100000 - 10 = 99990. The group has no value of its own
    // and takes the parent's.
    auto text = new_text_node("x", "t", -10, group);
    EXPECT_EQ(root->priority(), 100000);
    EXPECT_EQ(group->priority(), 100000);
    EXPECT_EQ(text->priority(), 99990);
    // Without a parent to take it from, a group gets the highest priority.
    EXPECT_EQ(new_group_node("orphan")->priority(), max_priority);

    auto scope = new_scope_node(5000, std::nullopt, "rc");
    auto plain = new_text_node("y", "t", std::nullopt, scope);
    EXPECT_EQ(plain->priority(), 5000);
    // An explicit priority ignores the parent.
    auto nested = new_scope_node(7, -3, "nested", group);
    EXPECT_EQ(nested->priority(), 7);
    // With no explicit priority, the scope takes the relative one: the group's 100000 minus 10.
    auto rel = new_scope_node(std::nullopt, -10, "rule_scope", group);
    EXPECT_EQ(rel->priority(), 99990);
}

TEST(PromptNodeTree, ChildrenByKind) {
    auto root = new_group_node("root");
    auto tmpl = new_template_node({}, "{{ a }}", "tmpl", root);
    // Children of a template fill slots by name, so the second node named "a" replaces the first
    // and one slot is left.
    new_text_node("first", "a", std::nullopt, tmpl);
    new_text_node("second", "a", std::nullopt, tmpl);
    auto slots = tmpl->slots();
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(static_cast<TextNode&>(*slots[0].second).text(), "second");

    auto text = new_text_node("leaf", "leaf", std::nullopt, root);
    // Text and image nodes are leaves: a child attached to them does not appear in children().
    new_text_node("child", "c", std::nullopt, text);
    EXPECT_FALSE(text->children());
    auto image = new_image_node({"image", "", 1, 1, "r", false}, "img", std::nullopt, root);
    new_text_node("child", "c", std::nullopt, image);
    EXPECT_FALSE(image->children());
    EXPECT_EQ(root->children()->size(), 3u);
    // A scope without children gives no value rather than an empty list, so callers must check
    // before dereferencing.
    EXPECT_FALSE(new_scope_node(1, std::nullopt, "s")->children());
}

TEST(PromptNodeTree, TokenCountsAreCachedPerCounter) {
    ByteCounter a("a"), b("b");
    auto root = new_group_node("root");
    auto text = new_text_node("hello", "t", std::nullopt, root);
    EXPECT_EQ(*text->token_count(a), 5u);
    EXPECT_EQ(*text->token_count(a), 5u);
    // The second count came from the cache, so the counter was asked once. The other counter has
    // its own key and must be asked itself.
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(*text->token_count(b), 5u);
    EXPECT_EQ(b.calls, 1);

    // A template that needs its slot cannot render alone: its raw text is counted.
    auto tmpl = new_template_node({{"x", "12"}}, "{{ x }}{{ slot }}", "t", root);
    EXPECT_EQ(*tmpl->token_count(a), std::string("{{ x }}{{ slot }}").size());
    auto ok = new_template_node({{"x", "12"}}, "<{{ x }}>", "t2", root);
    // The variable is filled in before counting: "<12>" is 4 bytes.
    EXPECT_EQ(*ok->token_count(a), 4u);

    auto isolate = new_isolate_node("iso", 10, root);
    EXPECT_EQ(isolate->token_count(a).error(), "isolate get token before rendering");
    // Containers count 0 themselves; the tokens of their children are not added in here.
    EXPECT_EQ(*root->token_count(a), 0u);

    NodeRenderOutput empty;
    int before = a.calls;
    // An empty output is answered without asking the counter and leaves no cache entry behind.
    EXPECT_EQ(count_output_tokens(empty, a), 0u);
    EXPECT_EQ(a.calls, before);
    EXPECT_TRUE(empty.variables.empty());
    NodeRenderOutput out{"abc", std::vector<context::Multimedia>{{}}, {}};
    // Three bytes of text plus 100 for the one part. The sum is then stored in the output's
    // variables under the counter's key.
    EXPECT_EQ(count_output_tokens(out, a), 103u);
    EXPECT_EQ(out.variables.at("a"), 103u);
}

TEST(PromptRender, BinarySearchPicksLowestFittingLevel) {
    // Levels -10, 0, 100000 with counts 900, 600, 200.
    auto build = [](std::size_t at_zero) {
        // at_zero is the total kept at level 0 and must lie between 200 and 900, as the string
        // lengths are unsigned differences. For 600 the texts are 200, 400 and 300 bytes.
        auto root = new_scope_node(100000, std::nullopt, "root");
        auto group = new_group_node("g", root);
        new_text_node(std::string(200, 'a'), "top", std::nullopt, group);
        auto zero = new_scope_node(0, std::nullopt, "zero", group);
        auto zgroup = new_group_node("zg", zero);
        new_text_node(std::string(at_zero - 200, 'b'), "z", std::nullopt, zgroup);
        new_text_node(std::string(900 - at_zero, 'c'), "low", -10, zgroup);
        return root;
    };
    ByteCounter counter;
    auto result = render_prompt_tree(build(600), counter, 500);
    ASSERT_TRUE(result);
    // Level 0 would need 600 of the 500 allowed, so the search settles on the top level with 200.
    // The dropped scope leaves one marker line.
    EXPECT_EQ(result->threshold, 100000);
    EXPECT_EQ(result->output.text, std::string(200, 'a') + "...\n");

    result = render_prompt_tree(build(450), counter, 500);
    ASSERT_TRUE(result);
    // At 450 level 0 fits, while level -10 still needs 900, so 0 is the lowest that does.
    EXPECT_EQ(result->threshold, 0);

    // Nothing fits: the highest level, no error. A negative budget fits nothing.
    result = render_prompt_tree(build(600), counter, -1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->threshold, 100000);

    // One level: rendered without counting.
    ByteCounter fresh;
    auto single = new_group_node("g");
    new_text_node("abc", "t", std::nullopt, single);
    // A single level leaves nothing to choose, so the budget of 0 has no effect.
    result = render_prompt_tree(single, fresh, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output.text, "abc");
    EXPECT_EQ(fresh.calls, 0);
}

TEST(PromptRender, GroupMarkersTemplatesScopesMessages) {
    auto root = new_scope_node(100, std::nullopt, "root");
    auto group = new_group_node("g", root);
    new_text_node("one ", "a", std::nullopt, group);
    new_text_node("two ", "b", -10, group);
    new_text_node("three ", "c", -10, group);
    new_text_node("four", "d", std::nullopt, group);
    auto out = render_with_priority(root, 100, 0);
    ASSERT_TRUE(out);
    // Nodes "b" and "c" sit at 90, below the threshold of 100. A run of dropped neighbours gives
    // one marker, not one for each.
    EXPECT_EQ(out->text, "one ...\nfour");

    auto lead_root = new_scope_node(100, std::nullopt, "r");
    auto lead = new_group_node("lead", lead_root);
    new_text_node("x", "a", -1, lead);
    new_text_node("y", "b", std::nullopt, lead);
    EXPECT_EQ(render_with_priority(lead, 100, 0)->text, "...\ny");

    auto troot = new_scope_node(100, std::nullopt, "t");
    auto tmpl = new_template_node({{"fixed", "F"}}, "[{{ slot }}|{{ fixed }}|{{ index }}]", "tmpl", troot);
    new_text_node("dropped", "slot", -5, tmpl);
    new_text_node("loses", "fixed", std::nullopt, tmpl);
    // The dropped slot renders as empty instead of failing, and a variable set on the template
    // wins over a child of the same name.
    EXPECT_EQ(render_with_priority(troot, 100, 0)->text, "[|F|0]");

    auto sroot = new_scope_node(100, std::nullopt, "s");
    auto inner = new_scope_node(std::nullopt, -1, "inner", sroot);
    new_text_node("x", "x", std::nullopt, inner);
    auto failed = render_with_priority(sroot, 100, 0);
    // The only content sits at 99, below 100. A scope left with nothing to render returns an
    // error, where a group would write a marker.
    EXPECT_EQ(failed.error(), "render_with_priority failed: priority is too low");

    auto mroot = new_group_node("m");
    auto one = new_message_node(PromptRole::User, "one", mroot);
    new_text_node("only", "t", std::nullopt, one);
    auto two = new_message_node(PromptRole::Assistant, "two", mroot);
    new_text_node("a", "t", std::nullopt, two);
    new_text_node("b", "t", std::nullopt, two);
    auto blank = new_message_node(PromptRole::User, "blank", mroot);
    new_text_node(" \n", "t", std::nullopt, blank);
    // Has to run before collect_messages, which hands out the output stored on each message by
    // this render.
    ASSERT_TRUE(render_with_priority(mroot, 0, 0));
    auto messages = collect_messages(mroot, 0);
    // The blank message is left out. A single text becomes the message's text, while two texts are
    // kept apart as parts and the text stays empty.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rendered->text, "only");
    EXPECT_EQ(messages[1].rendered->text, "");
    ASSERT_EQ(messages[1].rendered->parts->size(), 2u);
    EXPECT_EQ((*messages[1].rendered->parts)[1].data, "b");

    auto image_root = new_group_node("i");
    // An image node with default fields cannot be rendered, and its error fails the whole render
    // instead of being skipped.
    new_image_node({}, "img", std::nullopt, image_root);
    EXPECT_EQ(render_with_priority(image_root, 0, 0).error(), "render_with_priority failed: image download failed");
}

TEST(PromptRender, IsolatesRenderWithinOwnBudgetAndCountAlways) {
    ByteCounter counter;
    auto root = new_scope_node(100, std::nullopt, "root");
    auto group = new_group_node("g", root);
    new_text_node("keep", "k", std::nullopt, group);
    // The scope sits at 99, so the history inside it is kept at threshold 99 and dropped at 100.
    // The isolate's own budget of 3 applies only within it.
    auto scope = new_scope_node(std::nullopt, -1, "hist", group);
    auto isolate = new_isolate_node("history", 3, scope);
    auto inner = new_group_node("ig", isolate);
    new_text_node("0123456789", "big", std::nullopt, inner);
    // Inner budget 3 fits nothing: rendered at its highest level anyway.
    ASSERT_TRUE(hydrate_isolates(root, counter));
    EXPECT_EQ(isolate->rendered()->text, "0123456789");
    // "keep" is 4 and the hydrated isolate 10, so 14 at threshold 99 and 4 at 100.
    EXPECT_EQ(*count_token_with_priority(root, counter, 99), 14u);
    EXPECT_EQ(*count_token_with_priority(root, counter, 100), 4u);
    // The isolate itself is counted whatever its own priority, once its ancestors are kept.
    auto direct = new_scope_node(100, std::nullopt, "d");
    auto direct_iso = new_isolate_node("iso", 100, direct);
    new_text_node("abc", "t", std::nullopt, new_group_node("g", direct_iso));
    ASSERT_TRUE(hydrate_isolates(direct, counter));
    EXPECT_EQ(*count_token_with_priority(direct, counter, 100), 3u);
    auto out = render_prompt_tree(root, counter, 4);
    ASSERT_TRUE(out);
    // "keep" uses up the budget of 4 exactly, so the marker that follows is not counted against
    // it.
    EXPECT_EQ(out->output.text, "keep...\n");
}

TEST(LineNodes, CutAndPriorities) {
    // Line ends of "\r\n" become "\n", and the last line loses its newline.
    EXPECT_EQ(cut_lines("a\nb\r\nc\n", std::nullopt), (std::vector<std::string>{"a\n", "b\n", "c"}));
    EXPECT_TRUE(cut_lines("", std::nullopt).empty());
    // Two lines are kept and the note in place of the rest counts the three left out; it comes as
    // an extra entry beyond the limit.
    EXPECT_EQ(cut_lines("1\n2\n3\n4\n5", 2), (std::vector<std::string>{"1\n", "2\n", "<... 3 more lines not shown ...>"}));
    auto cut = cut_lines(std::string(30000, 'x'), std::nullopt);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], std::string(20000, 'x') + "...(10000 characters truncated)");
    // Never splits a character: "é" is two bytes starting at byte 3, which is the limit - 1.
    auto multi = cut_lines("abcé", std::nullopt, 4);
    // The text is 5 bytes, over the limit of 4, so the note is added. The cut moves past the whole
    // "é", which leaves 0 characters to report.
    EXPECT_EQ(multi[0], "abcé...(0 characters truncated)");

    auto root = new_scope_node(100, std::nullopt, "r");
    auto group = new_group_node("g", root);
    add_line_nodes(group, "1\n2\n3\n4\n5");
    auto children = *group->children();
    ASSERT_EQ(children.size(), 5u);
    std::vector<std::int32_t> got;
    for (auto& c : children) got.push_back(c->priority());
    // The first three lines keep the group's priority and each later one drops by 10 more, so a
    // tight budget loses the last lines first.
    EXPECT_EQ(got, (std::vector<std::int32_t>{100, 100, 100, 90, 80}));
    EXPECT_EQ(children[4]->name(), "__line-4");
    auto flat = new_group_node("f", root);
    // With the option off, the lines share the group's priority and are kept or dropped together.
    add_line_nodes_with_option(flat, "1\n2\n3\n4\n5", false);
    auto flat_children = *flat->children();
    for (auto& c : flat_children) EXPECT_EQ(c->priority(), 100);
}

TEST(LocalCounter, CutTable) {
    struct Case {
        std::string text;
        std::int64_t budget;
        std::string kept;
    };
    // Budgets 8 and 9 mark the point where the first text is kept at all. INT64_MIN is included
    // because subtracting anything from it would overflow.
    const std::vector<Case> cases = {
        {"abcdef", 8, ""},          {"abcdef", 9, "abc"},   {"          ", 9, "     "},
        {"éé", 9, "é"},             {"abc", 1000, "abc"},   {"abc", -1, ""},
        {"abc", INT64_MIN, ""},     {"\f\f\f", 9, "\f\f\f"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_text_to_tokens(c.text, c.budget), c.kept) << c.budget;
    LocalTokenCounter counter;
    EXPECT_EQ(counter.cache_key(), "claude35_multi_content");
    // The cut's own text is estimated within the budget.
    std::string text = "héllo wörld\tfoo\nbar";
    // Cutting and counting must agree: whatever is kept for a budget may not be estimated above
    // it.
    for (std::int64_t b = 9; b < 20; ++b) EXPECT_LE(counter.count_text(truncate_text_to_tokens(text, b)), b);
}

TEST(LocalCounter, ImageEstimateIs64Bit) {
    std::vector<context::Multimedia> parts = {{"image", "", 2000000000, 2000000000, "r", false},
                                              {"text", "abc", 0, 0, "", false}};
    // The product of the sides is 4 * 10^18, far beyond 32 bits, and is divided by 750. The 9 is
    // the estimate for the text part "abc".
    EXPECT_EQ(estimate_multimedia_tokens(parts), 4000000000000000000ull / 750 + 9);
    EXPECT_EQ(estimate_multimedia_tokens({}), 0u);
}

TEST(MessageParts, Conversion) {
    Message message{"user", "hello", {}};
    push_text_part(message.multi_content, "a");
    // The type is compared with its case, so "Text" is not a text part: it becomes an image whose
    // link is "r", and the string "ignored" is not used.
    message.multi_content.push_back({"Text", "ignored", 1, 1, "r", true});
    auto raw = convert_multi_content_parts(message);
    ASSERT_EQ(raw.content.size(), 3u);
    EXPECT_EQ(*raw.content[0].text, "a");
    EXPECT_EQ(raw.content[1].type, history_v2::LLMRawContentType::image_url);
    EXPECT_EQ(raw.content[1].image_url->url, "r");
    EXPECT_TRUE(raw.content[1].cache_control);
    // The message's own content goes after its parts, and an empty one adds nothing, as the last
    // check shows.
    EXPECT_EQ(*raw.content[2].text, "hello");
    EXPECT_TRUE(convert_multi_content_parts({"user", "", {}}).content.empty());
}

}  // namespace
}  // namespace corvo::prompt

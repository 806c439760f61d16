// Records are written as brace lists with only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "domain/prompt/agent_chat_renderer.hpp"
#include "domain/prompt/agent_render.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvo::prompt {
namespace {

using P = PromptTemplatePart;

// One token per byte, so budgets read as byte counts.
class RenderByteCounter final : public TokenCounter {
public:
    std::string cache_key() const override { return "bytes"; }
    std::uint64_t count_text(std::string_view text) const override { return text.size(); }
    // Media parts cost one token each whatever their data holds, so an image can never dominate a
    // budget in these tests.
    std::uint64_t count_parts(std::span<const context::Multimedia> parts) const override { return parts.size(); }
    // The limit is ignored and the text comes back whole, so this counter never shortens a
    // section. Text that goes missing in a test was dropped by the renderer itself.
    std::string_view truncate_text_to_tokens(std::string_view text, std::int64_t) const override { return text; }
};

// Each template leaves its own short marker, such as "CTX:", "RESP" or "FINAL", so an expected
// string shows which sections were rendered and in what order. The golden tests spell these
// markers out, so changing one here means changing them there.
PromptTemplateSet fixture_templates() {
    return {
        {P::BasePrompt, "SYS {{ model }} {{ locale }}"},
        {P::UserInput, "U[{{ user_input }}]{% if rules is defined %}{{ rules }}{% endif %}{{ mention_content }}"},
        {P::UserInputStr, "{{ user_input }}"},
        {P::SideChatRules, "R:{{ finish_tool_name }}"},
        {P::Snippet, "<{{ file_path }}:{{ start_line }}-{{ end_line }}>{{ content }}"},
        {P::LintErrorMentionSnippet, ""},
        {P::RelevantContext, "CTX:{{ current_file_content }}"},
        {P::RelevantContextCurrentFile, "{{ file_path }}|{{ content }}"},
        {P::Response, "RESP {{ response_schema }}"},
        {P::History, "H:{{ user_input }}"},
        {P::HistoryUserInput, "{{ user_input }}"},
        {P::FinalInput, "FINAL"},
        {P::InlineChatCurrentFile, "F {{ file_path }}\nB{{ code_before_selection }}\nS{{ selected_code }}\nA{{ code_after_selection }}"},
        {P::ToolcallResult, "{{ name }}={{ result }};"},
    };
}

// The model name and counter are set after the caller's config arrives and overwrite whatever it
// held. Callers choose limits and section options only, and every expected system prompt can rely
// on "m1".
AgentRenderer renderer(AgentRendererConfig config = {}) {
    config.model_name = "m1";
    config.counter = std::make_shared<RenderByteCounter>();
    return AgentRenderer(std::move(config), fixture_templates());
}

// Joins both places a message can keep its text, first the plain content and then the parts, with
// nothing between them. A part that is not text appears as its id in brackets, so images stay
// visible in comparisons.
std::string text_of(const Message& m) {
    std::string out = m.content;
    for (const auto& p : m.multi_content) out += p.resource_type == "text" ? p.data : "[" + p.resource_id + "]";
    return out;
}

std::vector<std::string> flat(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.role + ": " + text_of(m));
    return out;
}

ChatTurn past_turn(std::int32_t number, std::string text, std::string answer) {
    ChatTurn t;
    t.turn = number;
    // user_input is optional, so it has to be created before its text can be set. HistoryBudgets
    // later relies on it being present when it adds images.
    t.user_input.emplace().user_input = std::move(text);
    t.assistant_response = std::move(answer);
    return t;
}

TEST(AgentRenderer, GoldenSideChat) {
    auto r = renderer();
    RenderInput input;
    input.user_input = "why?";
    input.response_schema = "{}";
    // The past turn is number 1, so 2 makes it earlier than the current turn and lets it into the
    // history.
    input.current_turn = 2;
    input.context.current_file = context::CodeCurrentEditor{.file_path = "a.py", .content = "x = 1\ny = 2", .cursor_line = 2};
    input.history.conversations.push_back(past_turn(1, "hello", "hi there"));
    // "k" has a variable behind it and "missing" has none. Both must still get a usage entry, the
    // second with the value 0.
    input.token_usage_variable_keys = {"k", "missing"};
    input.variables["k"] = "0123456789";
    auto out = r.render(input);
    ASSERT_TRUE(out) << out.error();
    // No locale variable is given, so the system prompt falls back to "English". The past turn
    // becomes a user and assistant pair, while file context, input, response format and final text
    // share one user message.
    EXPECT_EQ(flat(out->messages), (std::vector<std::string>{
                                       "system: SYS m1 English",
                                       "user: H:hello",
                                       "assistant: hi there",
                                       "user: CTX:a.py|x = 1\ny = 2\nU[why?]R:finish\nRESP {}\nFINAL",
                                   }));
    EXPECT_TRUE(out->messages.front().multi_content.back().use_cache);
    const auto& usage = out->token_usage;
    // "SYS m1 English" is 3 + 1 + 2 + 1 + 7 = 14 bytes, which is 14 tokens with the byte counter.
    EXPECT_EQ(usage.at("system_prompt_token").as_int64(), 14);
    EXPECT_EQ(usage.at("history_turn_token").as_int64(), 15);  // "H:hello" + "hi there"
    // The value has 10 characters yet counts as 4, so custom variables go through the estimate
    // that MessageAssembly checks and not through the byte counter.
    EXPECT_EQ(usage.at("custom_token_k").as_int64(), 4);
    EXPECT_EQ(usage.at("custom_token_missing").as_int64(), 0);
    // What remains is 40000 less the system prompt and the current turn. The 15 history tokens are
    // reported but not subtracted.
    EXPECT_EQ(usage.at("remaining_token").as_int64(),
              40000 - usage.at("system_prompt_token").as_int64() - usage.at("current_turn_token").as_int64());
}

TEST(AgentRenderer, SwitchesChatModeAndSimplify) {
    {
        AgentRendererConfig config;
        // With the history section off, the past turn must vanish even though it is older than
        // current turn 3. Chat mode is also on in this case, and the expected message has no
        // "FINAL".
        config.options = PromptSectionRenderOptions{.history = false};
        auto r = renderer(config);
        RenderInput input;
        input.user_input = "q";
        input.current_turn = 3;
        input.variables["is_in_chat_mode"] = "true";
        input.history.conversations.push_back(past_turn(1, "old", "ans"));
        auto out = r.render(input);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(flat(out->messages), (std::vector<std::string>{"system: SYS m1 English", "user: U[q]R:finish\nRESP "}));
    }
    {
        auto r = renderer();
        RenderInput input;
        input.user_input = "q";
        // "ENV" is supplied although the fixture has no template for it. It must add no part to
        // the system message and cause no error.
        input.variables = {{"is_in_plan_v2", "true"}, {"user_message_simplify", "true"}, {"environment_context", "ENV"}};
        auto out = r.render(input);
        ASSERT_TRUE(out) << out.error();
        // Rules and response join the system prompt; no rules in the user input, no response after it.
        ASSERT_GE(out->messages.size(), 2u);
        EXPECT_EQ(out->messages[0].role, "system");
        EXPECT_EQ(out->messages[0].multi_content.size(), 2u);  // no environment template in the fixture
        // text_of puts nothing between parts, which is why "English" runs straight into
        // "R:finish". The response line keeps its trailing space because the schema is empty.
        EXPECT_EQ(text_of(out->messages[0]), "SYS m1 EnglishR:finish\nRESP ");
        EXPECT_EQ(text_of(out->messages[1]), "U[q]\nFINAL");
    }
}

TEST(AgentRenderer, SelectionBecomesSnippetUnlessDisabled) {
    for (bool disabled : {false, true}) {
        auto r = renderer();
        RenderInput input;
        input.user_input = "q";
        input.context.current_file = context::CodeCurrentEditor{
            .file_path = "f.c", .content = "1\n2\n3\n4\n5\n6", .select_range = {3, 5}};
        if (disabled) input.variables["disable_prompt_selected_code"] = "true";
        auto out = r.render(input);
        ASSERT_TRUE(out) << out.error();
        auto all = text_of(out->messages.back());
        // One comparison covers both passes: the snippet must be found when the switch is off and
        // must be absent when it is on.
        EXPECT_EQ(all.find("<f.c(user selected code snippet):3-5>3\n4\n5") != std::string::npos, !disabled) << all;
    }
}

TEST(AgentRenderer, ToolResultsEnterTheCurrentTurn) {
    auto r = renderer();
    RenderInput input;
    input.user_input = "go";
    ToolcallHistoryItem call;
    call.id = "c1";
    call.name = "read";
    call.result_str = "ok";
    call.params = boost::json::object{};
    input.toolcall_history.push_back(call);
    auto out = r.render(input);
    ASSERT_TRUE(out) << out.error();
    // Only a positive count is required, so rewording the tool result template does not break this
    // test.
    EXPECT_GT(out->token_usage.at("toolcall_prompt_token").as_int64(), 0);
}

TEST(HistoryBudgets, SharesMinimumsAndImages) {
    std::vector<ChatTurn> turns;
    auto add = [&](std::int32_t n, std::int32_t count, std::int32_t limit, std::size_t images) {
        ChatTurn t = past_turn(n, "t", "a");
        t.last_rendering_token_count = count;
        t.last_rendering_token_limit = limit;
        t.user_input->multi_content.resize(images, context::Multimedia{.resource_type = "image", .resource_id = "i"});
        turns.push_back(t);
    };
    add(1, 100, 150, 3);
    add(2, 200, 250, 5);
    add(3, 10000, 12000, 2);
    // The arguments are the current turn 4, a history budget of 9000, a per-turn minimum of 5000
    // and room for 6 images.
    auto kept = allocate_history_budgets(turns, 4, 9000, 5000, 6);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].budget, 5000);
    EXPECT_EQ(kept[1].budget, 5000);
    // 8700 is 9000 less the 100 and 200 tokens that the two older turns used last time. Those two
    // turns are given the minimum of 5000.
    EXPECT_EQ(kept[2].budget, 8700);
    // Images are handed out from the newest turn back: turn 3 takes its 2, turn 2 gets the
    // remaining 4 of its 5, and turn 1 gets none.
    EXPECT_EQ(kept[2].images, 2u);
    EXPECT_EQ(kept[1].images, 4u);
    EXPECT_EQ(kept[0].images, 0u);

    // Later turns and cropped turns are dropped; a small history budget gives everyone the minimum.
    turns[1].is_cropped_last_time = true;
    kept = allocate_history_budgets(turns, 3, 100, 2000, 0);
    ASSERT_EQ(kept.size(), 1u);
    // The index is a position in the input list, so callers can find the turn again after others
    // were dropped. Here turn 3 is not older than the current turn and turn 2 was cropped.
    EXPECT_EQ(kept[0].index, 0u);
    EXPECT_EQ(kept[0].budget, 2000);
}

TEST(AgentRenderer, PerTurnMinimumFollowsTheLimit) {
    // A history turn whose isolate budget is the minimum is kept whole when it fits.
    for (auto [limit, shown] : std::vector<std::pair<std::optional<std::int32_t>, bool>>{{16000, true}, {std::nullopt, true}}) {
        AgentRendererConfig config;
        config.prompt_token_limit = limit;
        auto r = renderer(config);
        RenderInput input;
        input.user_input = "q";
        input.current_turn = 2;
        input.history.conversations.push_back(past_turn(1, "old", "ans"));
        auto out = r.render(input);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(flat(out->messages)[1] == "user: H:old", shown);
    }
}

TEST(MessageAssembly, NormaliseMergeAndOrder) {
    Message m{"user", "hi", {}};
    m.multi_content.push_back({.resource_type = "image", .resource_id = "r"});
    m.multi_content.push_back({.resource_type = "text", .data = "  "});
    // The plain content moves to the front as a text part and the blank text part goes, leaving
    // "hi" and the image. Passing true puts the cache mark on the last part.
    normalise_message(m, true);
    ASSERT_EQ(m.multi_content.size(), 2u);
    EXPECT_EQ(m.multi_content[0].data, "hi");
    EXPECT_TRUE(m.multi_content[1].use_cache);

    std::vector<Message> list{{"user", "a", {}}, {"user", " ", {}}, {"assistant", "  b \n", {}}, {"user", "c", {}},
                              {"user", "", {{.resource_type = "image", .resource_id = "x"}}}};
    // Five messages become three. Neighbours with the same role are merged, blank ones leave no
    // message of their own, and the assistant text loses its outer whitespace. The image joins
    // "c", the user message before it.
    auto out = assemble_messages(list);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].content, "b");
    EXPECT_EQ(out[2].content, "c");
    EXPECT_EQ(out[2].multi_content.front().resource_type, "image");
    EXPECT_EQ(custom_token_estimate(10), 4);
    EXPECT_EQ(custom_token_estimate(0), 0);
}

TEST(InlineChat, GoldenRenderAndPriorities) {
    PromptTemplateSet templates = fixture_templates();
    templates[P::UserInput] = "I[{{ intent }} {{ has_history }} {{ locale }}]{{ user_input }}";
    auto config = AgentRendererConfig{.model_name = "m1", .counter = std::make_shared<RenderByteCounter>()};
    // Built directly because the renderer helper always uses the unchanged fixture templates, and
    // this case needs its own user input template.
    AgentRenderer r(config, templates);
    RenderInput input;
    input.user_input = "fix";
    input.variables = {{"is_inline_chat", "true"}, {"locale", "zh-CN"}};
    input.context.current_file = context::CodeCurrentEditor{
        .file_path = "f.c", .content = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10", .select_range = {5, 7}};
    auto out = r.render(input);
    ASSERT_TRUE(out) << out.error();
    // The selection 5 to 7 splits the ten lines into 1 to 4, 5 to 7 and 8 to 10. The locale
    // variable reaches the system prompt as zh-CN, while the user input template still receives
    // "English".
    EXPECT_EQ(flat(out->messages),
              (std::vector<std::string>{"system: SYS m1 zh-CN",
                                        "user: F f.c\nB1\n2\n3\n4\nS5\n6\n7\nA8\n9\n10\nI[edit_code false English]fix"}));
    EXPECT_EQ(out->token_usage.at("history_turn_token").as_int64(), 0);

    // With a tight budget the far lines go first: before lines 1..4 have -7..-4, after lines -4..-6.
    AgentRendererConfig tight = config;
    tight.prompt_token_limit = 14 + 2 * 120;  // S + 2 * current-turn budget
    AgentRenderer small(tight, templates);
    input.history.conversations.push_back(past_turn(1, "a", "prev"));
    out = small.render(input);
    ASSERT_TRUE(out) << out.error();
    auto all = flat(out->messages)[1];
    EXPECT_EQ(all.find("1\n"), std::string::npos) << all;
    EXPECT_NE(all.find("S5\n6\n7"), std::string::npos) << all;
}

TEST(ChatRenderer, HandleOrConvertedConversation) {
    // A null renderer must be accepted at construction. The checks below go through the free
    // conversion functions and never render with it.
    AgentChatRenderer chat(nullptr);
    model::ConvertedConversation converted;
    converted.text = "hello";
    converted.images.push_back({"img_png_2x3", "png", 2, 3});
    auto input = render_input_of(converted);
    EXPECT_EQ(input.user_input, "hello");
    ASSERT_EQ(input.multi_content.size(), 1u);
    EXPECT_EQ(input.multi_content[0].resource_id, "img_png_2x3");
    auto value = rendered_message_value(Message{"user", "t", {}});
    EXPECT_EQ(value.at("role").as_string(), "user");
}

}  // namespace
}  // namespace corvo::prompt

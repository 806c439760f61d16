// The prompt renderer: templates of the model over the built-in ones, the system message, the user
// message (snippets by name, the order of its parts, the budget left for context items), the
// context items within their character limit and token budget, and a sub-agent's result.

#include "prompt_world.hpp"

#include "../telemetry_bridge/log_capture.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_process_v3 {
namespace {

using test::PromptWorld;
using test::run;
using test::texts;
using Texts = std::vector<std::string>;

// The user_query stays empty, so a test that wants the user's own parts in the message has to add
// them itself.
std::shared_ptr<PromptEntity> entity_with(std::string user_input, context::Context ctx = {}) {
    auto e = std::make_shared<PromptEntity>();
    e->user_input = std::move(user_input);
    e->render_context = std::make_shared<context::Context>(std::move(ctx));
    return e;
}

context::CodeVariable code(std::string path, std::string content) {
    context::CodeVariable c;
    c.file_path = std::move(path);
    c.start_line = 1;
    c.end_line = 2;
    c.content = std::move(content);
    return c;
}

TEST(PromptTemplates, TheModelsTemplateWinsAndTheBuiltInOneIsTheFallback) {
    // Nothing has been set on this world yet, so publish() writes no catalogue entry and the
    // loader has to use the built-in template.
    PromptWorld w;
    auto local = run(w.renderer(PromptType::search_agent).load_prompt_type_template());
    ASSERT_TRUE(local);
    EXPECT_EQ(local->base_prompt, model::vond_coder_base_prompt(model::VondCoderAgentKind::search_agent));
    EXPECT_TRUE(local->sub_agent_result);
    EXPECT_FALSE(run(w.renderer(PromptType::master_agent).load_prompt_type_template())->sub_agent_result);

    w.set_agent(PromptType::search_agent, "model system", {"model user"});
    auto configured = run(w.renderer(PromptType::search_agent).load_prompt_type_template());
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->base_prompt, "model system");
    EXPECT_EQ(configured->user_input_templates, Texts{"model user"});
    // The model's template replaces the built-in one as a whole. The built-in search agent has a
    // result template, but it is not merged into a configured one that lacks it.
    EXPECT_FALSE(configured->sub_agent_result);
}

TEST(PromptTemplates, EveryBuiltInTemplateAndSnippetCompilesAndRenders) {
    // A main agent's full turn over the built-in texts, with the variables a turn sets.
    PromptWorld w;
    context::Context ctx;
    ctx.terminal_selections.push_back({"ls", {"a", "b"}, 1, 2});
    ctx.selected_code_snippets.push_back(code("/w/a.cpp", "int a;"));
    context::FilesChangesContext changes;
    // The missing diff is deliberate: it leads to the "(no diff available)" text checked below.
    changes.update_files_summary.push_back({"/w/a.cpp", std::nullopt});
    changes.delete_files_summary.push_back("/w/b.cpp");
    ctx.file_changes_context = changes;
    auto e = entity_with("please help", ctx);
    e->user_query = {UserQueryPart{"text", "please help", "", 0, 0}};
    e->variables = {{"system_type", "macos"},
                    {"date", "2026-01-01"},
                    {"workspace_folder", "/w"},
                    {"is_first_message_in_session", "true"},
                    {"enable_todo_list", "true"},
                    {"apply_patch_tool_name", "ApplyPatch"},
                    {"has_terminal_info", "true"},
                    {"available_terminals", "<available_terminal>\n</available_terminal>"},
                    {"current_file_path", "/w/a.cpp"},
                    {"plan_mode_triggered", "true"}};
    for (PromptType type : {PromptType::master_agent, PromptType::search_agent, PromptType::compact_prompt,
                            PromptType::custom_sub_agent}) {
        auto r = w.renderer(type, type == PromptType::master_agent ? 2 : 3);
        auto system = run(r.render_system_prompt(e));
        ASSERT_TRUE(system) << system.error();
        EXPECT_FALSE(system->parts.at(0).text->empty()) << prompt_type_display(type);
        auto user = run(r.render_user_input(std::nullopt, e));
        ASSERT_TRUE(user) << user.error();
        const std::string all = [&] {
            std::string s;
            for (const auto& p : user->parts) s += p.text;
            return s;
        }();
        EXPECT_NE(all.find("please help"), std::string::npos) << prompt_type_display(type);
        // At least one part comes from the templates and one is the user's own query.
        EXPECT_GE(user->parts.size(), 2u) << prompt_type_display(type);
        // These texts come from the reminders and from the context items. Context items are
        // rendered for the main agent but not for the other three types, so the checks are limited
        // to it.
        if (type == PromptType::master_agent) {
            EXPECT_NE(all.find("A new session has started"), std::string::npos);
            EXPECT_NE(all.find("Plan mode is on"), std::string::npos);
            EXPECT_NE(all.find("The user currently has /w/a.cpp open"), std::string::npos);
            EXPECT_NE(all.find("int a;"), std::string::npos);
            EXPECT_NE(all.find("(no diff available)"), std::string::npos);
        }
    }
    // Only these two types are asked for a result; the built-in main agent has no template for
    // one.
    for (PromptType type : {PromptType::search_agent, PromptType::custom_sub_agent}) {
        auto result = run(w.renderer(type, 3).render_sub_agent_result({{"agent_name", "search"}, {"result", "found it"}}));
        ASSERT_TRUE(result) << result.error();
        EXPECT_NE(result->find("found it"), std::string::npos);
    }
}

TEST(SystemPrompt, RendersTheVariablesAndKeepsABlankResult) {
    PromptWorld w;
    w.set_agent(PromptType::master_agent, "sys {{ system_type }}", {"u"});
    auto e = entity_with("x");
    e->variables["system_type"] = "macos";
    auto system = run(w.renderer().render_system_prompt(e));
    ASSERT_TRUE(system);
    EXPECT_EQ(system->role, "system");
    EXPECT_EQ(texts(system->parts), Texts{"sys macos"});

    // The false condition leaves just the two leading spaces. They come back untrimmed and count
    // as a success, whereas a blank part of the user message is dropped.
    w.set_agent(PromptType::master_agent, "  {% if false %}x{% endif %}", {"u"});
    system = run(w.renderer().render_system_prompt(e));
    ASSERT_TRUE(system);
    EXPECT_EQ(texts(system->parts), Texts{"  "});

    // An undefined variable fails the rendering instead of turning into empty text. Templates that
    // can do without a variable must test it with "is defined".
    w.set_agent(PromptType::master_agent, "{{ missing }}", {"u"});
    system = run(w.renderer().render_system_prompt(e));
    ASSERT_FALSE(system);
    EXPECT_TRUE(system.error().starts_with("error render system prompt: ")) << system.error();
}

TEST(UserInput, ContextItemsThenTemplatePartsThenTheUsersOwnParts) {
    PromptWorld w;
    // Terminal selections go through this same snippet, with "Terminal" as the file path and the
    // lines joined by newlines.
    w.set_snippet("context_code_mention_snippet", "<{{ file_path }}:{{ start_line }}-{{ end_line }}>{{ content }}");
    // A snippet named like a variable replaces it; one that renders blank is left out.
    w.set_snippet("system_reminder_session_initialized", "{% if is_first_message_in_session is defined %}first{% endif %}");
    w.set_snippet("system_reminder_response_language", "   \n");
    // Four templates give two parts. The second is blank. The fourth is blank too, because the
    // response language snippet rendered to whitespace and so its name is never defined.
    w.set_agent(PromptType::master_agent, "s",
                {"A {{ user_input }}", "   ", "{{ system_reminder_session_initialized }}",
                 "{% if system_reminder_response_language is defined %}lang{% endif %}"});
    context::Context ctx;
    ctx.terminal_selections.push_back({"", {"$ make", "ok"}, 3, 4});
    auto e = entity_with("hello", ctx);
    // Two of these values must lose: "replaced" gives way to the entity's own user_input, "hello",
    // and "variable" to the snippet of the same name.
    e->variables = {{"user_input", "replaced"},
                    {"is_first_message_in_session", "true"},
                    {"system_reminder_session_initialized", "variable"}};
    UserQueryPart image;
    image.type = "image_url";
    image.image_url = "http://img";
    e->user_query = {UserQueryPart{"text", "hello", "", 0, 0}, image};

    auto user = run(w.renderer().render_user_input(std::nullopt, e));
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->role, "user");
    EXPECT_EQ(texts(user->parts), (Texts{"<Terminal:3-4>$ make\nok", "A hello", "first", "hello", "[image_url]"}));
}

// Context items get what is left of the limit after the rest of the message. With a limit of 1000
// the 4000-character query alone, at 1208 tokens, uses it up, while 5000 leaves room. The last
// three types get no context items even without a limit.
TEST(UserInput, TheBudgetLeftDecidesWhetherContextItemsRender) {
    PromptWorld w;
    w.set_snippet("context_code_mention_snippet", "<{{ file_path }}>{{ content }}");
    context::Context ctx;
    ctx.selected_code_snippets.push_back(code("/w/a.cpp", "int a;"));
    struct Case {
        std::string name;
        PromptType type;
        std::optional<std::uint32_t> limit;
        std::size_t query_chars;  // one text part of this many 'x'
        bool mentions;
    };
    // 4000 ASCII characters estimate at 1208 tokens.
    const Case cases[] = {
        {"no limit", PromptType::master_agent, std::nullopt, 10, true},
        {"limit left", PromptType::master_agent, 5000, 10, true},
        {"limit used up", PromptType::master_agent, 1000, 4000, false},
        {"search agent", PromptType::search_agent, std::nullopt, 10, false},
        {"compact prompt", PromptType::compact_prompt, std::nullopt, 10, false},
        {"custom sub-agent", PromptType::custom_sub_agent, std::nullopt, 10, false},
    };
    for (const auto& c : cases) {
        // Templates are stored per prompt type, so every case has to set them for its own type.
        w.set_agent(c.type, "s", {"T"});
        auto e = entity_with("q", ctx);
        e->user_query.push_back(UserQueryPart{"text", std::string(c.query_chars, 'x'), "", 0, 0});
        auto user = run(w.renderer(c.type).render_user_input(c.limit, e));
        ASSERT_TRUE(user) << c.name << ": " << user.error();
        const auto parts = texts(user->parts);
        // The text looks like a closing tag but is the snippet's "<" followed by the absolute
        // path.
        EXPECT_EQ(parts.front() == "</w/a.cpp>int a;", c.mentions) << c.name;
        // Three parts are the code mention, the template "T" and the query; without the mention
        // two remain.
        EXPECT_EQ(parts.size(), c.mentions ? 3u : 2u) << c.name;
    }
}

TEST(UserInput, NothingToSendIsAnErrorWithAWarning) {
    PromptWorld w;
    // One template is blank and the other fails on its undefined variable. Here a failing template
    // is not reported with its own error, as it is for the system prompt: it adds nothing, and the
    // error comes from the message ending up empty.
    w.set_agent(PromptType::search_agent, "s", {"  ", "{{ missing }}"});
    // The capture has to exist before the call to see its warning. The expected length of 12 is
    // that of "the question".
    bridge_test::LogCapture log;
    auto user = run(w.renderer(PromptType::search_agent).render_user_input(100, entity_with("the question")));
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error(), "error render user input: the question");
    EXPECT_TRUE(log.contains("render_user_input produced empty contents, user_input_len=12, token_limit=Some(100)"));
}

TEST(SubAgentResult, NeedsTheTemplateOfItsPromptType) {
    PromptWorld w;
    // No templates are set, so this is the built-in main agent, which has no result template. That
    // is an error of its own, apart from a template that fails to render.
    auto none = run(w.renderer(PromptType::master_agent, 1).render_sub_agent_result({}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "error render sub agent result due to empty template");

    // The leading spaces must survive, so the result is not trimmed either.
    w.set_agent(PromptType::search_agent, "s", {"u"}, "  {{ result }}");
    auto rendered = run(w.renderer(PromptType::search_agent, 1).render_sub_agent_result({{"result", "r"}}));
    ASSERT_TRUE(rendered);
    EXPECT_EQ(*rendered, "  r");
    w.set_agent(PromptType::search_agent, "s", {"u"}, "{{ nope }}");
    rendered = run(w.renderer(PromptType::search_agent, 1).render_sub_agent_result({}));
    ASSERT_FALSE(rendered);
    EXPECT_TRUE(rendered.error().starts_with("error render sub agent result: ")) << rendered.error();
}

// ---- context items ----

struct MentionWorld : PromptWorld {
    // Each section gets its own marker, so the output shows which one produced it. Aggregated
    // sections use two snippets: the "_content" one renders the list, and its result becomes the
    // content of the outer one. The "is defined" tests keep optional fields visible only when they
    // are set.
    MentionWorld() {
        set_snippet("context_code_mention_snippet", "<{{ file_path }}>{{ content }}");
        set_snippet("context_code_mention_browser_selection_snippet", "<{{ tag_name }}>");
        set_snippet("context_code_mention_webs", "WEBS[{{ content }}]");
        set_snippet("context_code_mention_webs_content",
                    "{% for r in web_references %}{{ r.index }}:{{ r.content }};{% endfor %}");
        set_snippet("context_code_mention_custom_rules", "RULES[{{ content }}]");
        set_snippet("context_code_mention_custom_rules_content",
                    "{% for r in rules %}{{ r.name }}={{ r.content }}{% if r.update_type is defined %}/{{ r.update_type }}{% endif %};{% endfor %}");
        set_snippet("context_code_mention_file_changes", "FILES[{{ content }}]");
        set_snippet("context_code_mention_file_changes_content",
                    "{% for f in file_changes %}{{ f.status }} {{ f.file_path_abs }}{% if f.file_content_snippet is defined %} {{ f.file_content_snippet }}{% endif %};{% endfor %}");
    }
    // Builds the renderer directly, because PromptWorld::renderer() has no way to pass a rule
    // lookup. A budget of nullopt means no limit. The context is taken by value, so a test can
    // change its own copy and call again.
    Texts mentions(context::Context ctx, std::optional<std::int32_t> budget, bool is_first = false,
                   RuleLookup rules = nullptr) {
        // Needed before every rendering: snippet changes reach the model manager only through
        // publish().
        publish();
        RendererServices services = renderer_services();
        services.rules = std::move(rules);
        PromptRenderer r(chat, agent_context, model, PromptType::master_agent, 2, services);
        return texts(run(r.render_code_mentions(budget, entity_with("q", std::move(ctx)), is_first)).parts);
    }
};

context::Variable mention(std::string path, std::string content) {
    context::Variable v;
    v.code_chunk = code(std::move(path), std::move(content));
    return v;
}

TEST(ContextItems, AnItemOverTheCharacterLimitIsSkippedWhole) {
    MentionWorld w;
    context::Context ctx;
    // The long item is dropped rather than cut, and the item after it still renders. There is no
    // budget here, so only the character limit can be the cause.
    ctx.terminal_selections.push_back({"", {std::string(60000, 'a')}, 1, 1});
    ctx.terminal_selections.push_back({"", {"short"}, 1, 1});
    EXPECT_EQ(w.mentions(ctx, std::nullopt), Texts{"<Terminal>short"});
}

TEST(ContextItems, AnItemOverTheBudgetEndsItsListButNotTheNext) {
    MentionWorld w;
    context::Context ctx;
    // The big item does not fit into 400 tokens, and the list stops there: small.cpp would fit but
    // is never tried. The browser selections are a separate list and still start with the whole
    // budget.
    ctx.hash_codes.push_back(mention("/w/big.cpp", std::string(1640, 'x')));  // 500 tokens
    ctx.hash_codes.push_back(mention("/w/small.cpp", "y"));
    context::BrowserCodeVariable browser;
    browser.tag_name = "div";
    browser.outer_html = "<div/>";
    ctx.hash_code_browser_selections = std::vector{browser};
    EXPECT_EQ(w.mentions(ctx, 400), Texts{"<div>"});

    // A used-up budget after the code mentions stops every later section.
    ctx.hash_codes = {mention("/w/exact.cpp", std::string(1640, 'x'))};
    // An item that costs exactly the budget still fits. It leaves nothing, so the browser
    // selection, still in the context, no longer renders.
    EXPECT_EQ(w.mentions(ctx, 500), Texts{"</w/exact.cpp>" + std::string(1640, 'x')});
}

TEST(ContextItems, MentionedFilesFollowTheCodeMentionsWithTheirLinterErrors) {
    MentionWorld w;
    w.set_snippet("context_code_mention_snippet",
                  "<{{ file_path }}:{{ start_line }}-{{ end_line }}>{{ content }}"
                  "{% if linter_error is defined %}|{{ linter_error }}{% endif %}");
    // Content is optional because a file without any and a file with empty content are both left
    // out, as gone.ts and empty.ts show.
    auto file = [](std::string path, std::optional<std::string> content) {
        context::FileVariable f;
        f.file_path = std::move(path);
        f.content = std::move(content);
        f.provider = "file";
        return f;
    };
    context::Context ctx;
    ctx.hash_codes.push_back(mention("/w/code.cpp", "code"));
    // The end line is counted from the content: "one\ntwo\n" gives 1-2, so the trailing newline
    // does not open a third line.
    ctx.hash_files.push_back(file("/w/a.ts", "one\ntwo\n"));
    ctx.hash_files.back().linter_error = "Err\t| bad";
    ctx.hash_files.push_back(file("/w/empty.ts", ""));
    ctx.hash_files.push_back(file("/w/gone.ts", std::nullopt));
    ctx.hash_files.push_back(file("/w/b.ts", "raw"));
    // The processed content takes the place of the raw content. The empty linter error below
    // counts as none, so the snippet sees it as undefined.
    ctx.hash_files.back().processed_content = "1\texcerpt";
    ctx.hash_files.back().linter_error = "";
    EXPECT_EQ(w.mentions(ctx, std::nullopt),
              (Texts{"</w/code.cpp:1-2>code", "</w/a.ts:1-2>one\ntwo\n|Err\t| bad", "</w/b.ts:1-1>1\texcerpt"}));
}

TEST(ContextItems, AggregatedListsDropItemsFromTheEndUntilTheyFit) {
    MentionWorld w;
    context::Context ctx;
    web_search::SearchReferenceData refs;
    for (int i = 1; i <= 5; ++i) {
        web_search::SearchReference r;
        // The letters run from b to f and hold no digits, so finding "3:" or "4:" can only mean
        // the index of an item.
        r.content = std::string(300, 'a' + i);  // ~98 tokens each once rendered
        refs.references.push_back(r);
    }
    ctx.search_reference_data = refs;
    // Three items come to about 294 tokens and fit into 320; a fourth would make about 392. Items
    // 5 and 4 are dropped and the first three stay in order, still within one single part.
    const Texts got = w.mentions(ctx, 320);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("WEBS[1:"));
    EXPECT_NE(got[0].find("3:"), std::string::npos);
    EXPECT_EQ(got[0].find("4:"), std::string::npos);

    // The charge is the estimate of the content that fitted.
    w.publish();
    // Rendered again without the helper, which returns only the texts and loses the charge.
    PromptRenderer r(w.chat, w.agent_context, w.model, PromptType::master_agent, 2, w.renderer_services());
    auto rendered = run(r.render_code_mentions(320, entity_with("q", ctx), false));
    // Rebuilds the inner list exactly as its snippet writes it. The surrounding "WEBS[" and "]"
    // are not part of it, so the wrapper is not charged to the budget.
    std::string content;
    for (int i = 1; i <= 3; ++i) content += std::to_string(i) + ":" + std::string(300, 'a' + i) + ";";
    EXPECT_EQ(rendered.charged, text_tokens(content));
}

TEST(ContextItems, RuleChangesOnlyAfterTheFirstMessage) {
    MentionWorld w;
    context::Context ctx;
    // The lookup below does not know "unknown", so that entry is silently left out and the section
    // still renders with "style" alone.
    ctx.hash_rule_file_paths = std::vector<std::string>{"style", "unknown"};
    ctx.updated_rule_files = std::vector<context::TextPair>{{"style", "updated"}};
    RuleLookup rules = [](const std::string& name) -> std::optional<RuleText> {
        if (name != "style") return std::nullopt;
        return RuleText{std::nullopt, "be brief"};
    };
    EXPECT_EQ(w.mentions(ctx, std::nullopt, true, rules), Texts{"RULES[style=be brief;]"});
    // After the first message the changed rules follow as a second section, where the update type
    // is defined and adds "/updated". The plain list stays as it was.
    EXPECT_EQ(w.mentions(ctx, std::nullopt, false, rules),
              (Texts{"RULES[style=be brief;]", "RULES[style=be brief/updated;]"}));
}

TEST(ContextItems, FileChangesWithoutDiffAndWithoutTheirTemplates) {
    MentionWorld w;
    context::Context ctx;
    context::FilesChangesContext changes;
    changes.update_files_summary.push_back({"/w/a.cpp", std::nullopt});
    changes.update_files_summary.push_back({"/w/b.cpp", "+x"});
    changes.delete_files_summary.push_back("/w/c.cpp");
    ctx.file_changes_context = changes;
    // Modified files come before deleted ones, all in one part. A deleted file gets no snippet
    // text, not even the note about the missing diff.
    EXPECT_EQ(w.mentions(ctx, std::nullopt),
              Texts{"FILES[modified /w/a.cpp (no diff available);modified /w/b.cpp +x;deleted /w/c.cpp;]"});

    // A catalogue entry without the content template falls back to the built-in one.
    bridge_test::LogCapture log;
    // Erased, not blanked: a blank snippet would count as given. The next mentions() call
    // publishes the whole map again, so the entry disappears from the catalogue too.
    w.prompts.templates.erase("context_code_mention_file_changes_content");
    const Texts fallback = w.mentions(ctx, std::nullopt);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_NE(fallback[0].find("/w/c.cpp"), std::string::npos);
    EXPECT_TRUE(log.contains("[render_code_mentions] Rendering file changes: 2 modified, 1 deleted"));
}

TEST(ContextItems, WithoutBudgetEveryItemWithinTheLimitRenders) {
    MentionWorld w;
    context::Context ctx;
    // Together these are 100000 characters, more than the 60000 of the single item skipped
    // earlier, so the character limit holds for each item and not for their sum.
    for (int i = 0; i < 50; ++i) ctx.selected_code_snippets.push_back(code("/w/f" + std::to_string(i), std::string(2000, 'z')));
    EXPECT_EQ(w.mentions(ctx, std::nullopt).size(), 50u);
    // A budget of zero is not the same as no budget: nothing renders at all.
    EXPECT_EQ(w.mentions(ctx, 0).size(), 0u);
}

TEST(ContextItems, LimitSnippetCharsCountsCharactersNotBytes) {
    // Each é takes two bytes in UTF-8, so three of them are six bytes and still fit a limit of 3.
    // One character more gives an empty string, not a shortened one.
    EXPECT_EQ(limit_snippet_chars("ééé", 3), "ééé");
    EXPECT_EQ(limit_snippet_chars("éééé", 3), "");
    EXPECT_EQ(limit_snippet_chars("", 0), "");
}

}  // namespace
}  // namespace corvo::agent_process_v3

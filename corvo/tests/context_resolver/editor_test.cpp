// The current-editor, code selection and browser selection resolvers, and the small resolvers.

#include "../telemetry_bridge/log_capture.hpp"
#include "support.hpp"

#include "domain/context_resolver/comment_syntax.hpp"

#include <gtest/gtest.h>

namespace resolver_test {
namespace {

// Builds on base_context and replaces the document, its language id, selection and whole range.
// Uri, name and version are the same for every call, so two contexts differ by just what is passed
// in.
context::ContextResolverContext editor_context(std::string language, std::string text, context::Selection selection) {
    auto c = base_context();
    // A reference into `c`, so the assignments below change the context that is returned.
    auto& d = c.document;
    d.document = ide_model::VSTextDocument::from_text_document({"/work/space/src/file", language, text, 1, "file", false});
    d.language.language_id = language;
    d.selection = std::move(selection);
    // The position after the last character, computed by the document itself, so the whole range
    // fits any text, including one without a final newline.
    auto end = d.document.position_at(d.document.char_count());
    d.whole_range = {{0, 0}, {end.line, end.character}, false, false};
    return c;
}

// An empty selection: all four positions coincide. Line and character count from 0, while the
// resolver reports the cursor line counted from 1.
context::Selection cursor_at(std::uint64_t line, std::uint64_t character) {
    context::Selection s;
    s.start = s.end = s.active = s.anchor = {line, character};
    s.is_empty = true;
    s.is_single_line = true;
    return s;
}

// A selection made from top to bottom: the anchor is at the start and the active end, where the
// cursor stands, at `to`. It covers the text from column 0 of `from` up to column 0 of `to`.
context::Selection lines(std::uint64_t from, std::uint64_t to, std::string text) {
    context::Selection s;
    s.start = s.anchor = {from, 0};
    s.end = s.active = {to, 0};
    s.text = std::move(text);
    return s;
}

// The whole range of a document that is one function covers lines 0..3 (0..2 in Python).
const std::string ts_source = "function greet(name: string) {\n  const a = 1;\n  return name + a;\n}";
// The TypeScript function without its type annotation, since that would not be valid JavaScript.
const std::string js_source = "function greet(name) {\n  const a = 1;\n  return name + a;\n}";
const std::string py_source = "def greet(name):\n    a = 1\n    return name";

// A cursor inside a function names that function, and a real selection is called "the selection"
// even within one. In these rows `line_comment` is false exactly where a function name was found.
// Language ids are matched by case in part: "Python" still gets the docstring type, but neither
// the function's name nor the "#" marker.
TEST(CurrentEditor, IdentifierAndDocTypePerLanguage) {
    struct Case {
        const char* name;
        std::string language;
        std::string text;
        context::Selection selection;
        std::string identifier;
        std::string doc_type;
        bool line_comment;
        std::string comment_style;
    } cases[] = {
        {"cursor in a TypeScript function", "typescript", ts_source, cursor_at(1, 4), "greet", "a TSDoc comment", false, "//"},
        {"JavaScript selection inside the body", "javascript", js_source, lines(1, 2, "  const a = 1;\n  return"),
         "the selection", "JSDoc comment", true, "//"},
        {"Python cursor", "python", py_source, cursor_at(1, 2), "greet", "docstring", false, "#"},
        {"capitalised Python id", "Python", py_source, cursor_at(1, 2), "the selection", "docstring", true, "//"},
        {"unknown language", "brainfuck", "+++", cursor_at(0, 0), "the selection", "documentation comment", true, "//"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh resolver for each row, so nothing kept from an earlier document can influence
        // the answer; reuse has its own test below.
        CodeCurrentEditorResolver resolver;
        auto r = run(resolver.resolve(editor_context(k.language, k.text, k.selection)));
        // ASSERT, because everything below dereferences the result.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id, "code_current_editor");
        EXPECT_EQ(r->server_context->identifier, k.identifier);
        EXPECT_EQ(r->server_context->doc_type, k.doc_type);
        EXPECT_EQ(r->server_context->is_line_comment, k.line_comment);
        EXPECT_EQ(r->metadata->context_info->language.comment_style, k.comment_style);
        EXPECT_EQ(r->render_context->current_file->content, k.text);
        EXPECT_EQ(r->render_context->current_file->cursor_line, static_cast<std::int32_t>(k.selection.active.line + 1));
        // Follows the start of the selection and stays counted from 0, unlike the cursor line
        // above.
        EXPECT_EQ(r->metadata->context_info->range.first_line_index, k.selection.start.line);
        EXPECT_EQ((*r->references)[0].file_name, "file");
    }
}

TEST(CurrentEditor, OneResolverFollowsEditsOfTheSameDocument) {
    // Same uri and version each time: only the text tells the answers apart.
    CodeCurrentEditorResolver resolver;
    std::string renamed = ts_source;
    // The new name has the same length as the old one, so even the size of the text does not give
    // the change away.
    renamed.replace(renamed.find("greet"), 5, "hello");
    // Asks the same text twice, then the edited one, then the first again. A resolver that kept
    // its answer by uri and version would still say "greet" at the third step, and one that kept
    // the edited answer would fail the fourth.
    const std::pair<const std::string*, const char*> steps[] = {
        {&ts_source, "greet"}, {&ts_source, "greet"}, {&renamed, "hello"}, {&ts_source, "greet"}};
    for (const auto& [text, identifier] : steps) {
        auto r = run(resolver.resolve(editor_context("typescript", *text, cursor_at(1, 4))));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->server_context->identifier, identifier);
        EXPECT_EQ(r->render_context->current_file->content, *text);
    }
}

TEST(CurrentEditor, SkipsAndDebugDumpMasksSecrets) {
    CodeCurrentEditorResolver resolver;
    auto c = editor_context("typescript", ts_source, cursor_at(0, 0));
    // An explicit false switches the resolver off; the reset below shows that an unset value does
    // not.
    c.use_file_context = false;
    EXPECT_FALSE(run(resolver.resolve(c)));
    c.use_file_context.reset();
    // Four different values, so a failing check names the field that leaked into the log.
    c.request_context.user_info.token = "user-token-secret";
    c.model_info.ak = "model-ak-secret";
    c.model_info.sk = "model-sk-secret";
    c.model_info.session_token = "model-session-secret";
    // Captures at debug level, lower than the info level used elsewhere, so the context dump is
    // recorded.
    bridge_test::LogCapture logs(spdlog::level::debug);
    EXPECT_TRUE(run(resolver.resolve(c)));
    // Shows that the dump was really written. Without this the checks for missing secrets would
    // pass on an empty log.
    EXPECT_TRUE(logs.contains("[CodeCurrentEditor] ctx "));
    for (auto secret : {"user-token-secret", "model-ak-secret", "model-sk-secret", "model-session-secret"})
        EXPECT_FALSE(logs.contains(secret)) << secret;
    // An empty uri gives no result, and the reason is logged.
    c.document.document.uri.clear();
    EXPECT_FALSE(run(resolver.resolve(c)));
    EXPECT_TRUE(logs.contains("[CodeCurrentEditor] document uri is empty"));
}

TEST(CurrentEditor, ProjectIdIsAPlainPrefixMatch) {
    auto c = editor_context("typescript", ts_source, cursor_at(0, 0));
    // The document lies at /work/space/src/file. "/work/sp" is a prefix of that text though not
    // one of its parent folders, and being first in the list it wins over the longer, exact
    // folder.
    c.workspace_context->workspace_folders = {"/work/sp", "/work/space"};
    EXPECT_EQ(workspace_folder_of(c), "/work/sp");
    c.workspace_context->workspace_folders = {"/elsewhere"};
    // When no folder matches, the answer is an empty string.
    EXPECT_EQ(workspace_folder_of(c), "");
    auto info = current_editor_info(c, c.document.selection);
    EXPECT_EQ(info.visible_code_range, (ckg::CkgLineRange{0, 0}));
}

TEST(CodeSelection, TwelveSelectionsInInputOrderTenAtATime) {
    FakeTooling tooling;
    auto c = base_context();
    for (std::uint64_t i = 0; i < 12; ++i) {
        std::string path = "/w/f" + std::to_string(i);
        c.code_selections.push_back({path, 5, 7, std::nullopt});
        // The fake answers by path and start line; the loop gives every selection its own text so
        // that mixed-up answers would be noticed.
        tooling.texts[path + ":5"] = "text " + std::to_string(i);
    }
    // The failed read must leave an empty snippet in place. Dropping it would shift every later
    // snippet and its reference by one.
    tooling.texts.erase("/w/f3:5");  // a failed command
    // Later selections answer first.
    tooling.delay = [](const DocumentTextRangeParams& p) {
        // substr(4) strips "/w/f" and leaves the number. f0 waits 20 + 10 * 12 = 140 ms and f11
        // waits 30 ms, so answers come back out of input order.
        return std::chrono::milliseconds(20 + 10 * (12 - std::stoi(p.file_path.substr(4))));
    };
    // The tooling lives on the stack, so the deleter does nothing; the resolver must not outlive
    // it.
    CodeSelectionResolver resolver(std::shared_ptr<const IdeTooling>(&tooling, [](const IdeTooling*) {}));
    auto r = run(resolver.resolve(c));
    ASSERT_TRUE(r);
    const auto& snippets = *r->render_context->selected_code_snippets;
    ASSERT_EQ(snippets.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(snippets[i].file_path, "/w/f" + std::to_string(i));
        EXPECT_EQ(snippets[i].content, i == 3 ? "" : "text " + std::to_string(i));
        EXPECT_EQ(snippets[i].start_line, 5);
        EXPECT_EQ(snippets[i].end_line, 7);
        EXPECT_EQ(snippets[i].provider, "selection");
        // Snippets keep the lines counted from 1 as selected, 5 to 7, while references count from
        // 0 and give 4 to 6.
        EXPECT_EQ((*r->references)[i].start_line, 4u);
        EXPECT_EQ((*r->references)[i].end_line, 6u);
    }
    // No more than ten reads run at once. The lower bound next to it shows that they do overlap,
    // which a one-by-one loop would fail.
    EXPECT_LE(tooling.max_in_flight, 10);
    EXPECT_GE(tooling.max_in_flight, 2);
    EXPECT_EQ(tooling.ranges[0].range, (EditorRange{5, 1, 8, 1}));
    c.code_selections.clear();
    EXPECT_FALSE(run(resolver.resolve(c)));
}

TEST(BrowserSelection, SourceOnlyWithPathAndRange) {
    FakeTooling tooling;
    tooling.texts["/w/page.tsx:3"] = "<div/>";
    auto c = base_context();
    auto& m = c.mention_context.emplace();
    // Three elements: one with path and range, one without a path, one without a range. Source can
    // be read for the first alone.
    m.hash_web_elements = std::vector<chat::MentionHashWebElement>{
        {"div", "<div/>", {}, "/w/page.tsx", std::nullopt, EditorRange{3, 5, 4, 1}},
        {"span", "<span/>", {}, std::nullopt, std::nullopt, EditorRange{1, 1, 2, 1}},
        {"p", "<p/>", {}, "/w/page.tsx", std::nullopt, std::nullopt}};
    CodeBrowserSelectionResolver resolver(std::shared_ptr<const IdeTooling>(&tooling, [](const IdeTooling*) {}));
    auto r = run(resolver.resolve(c));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->references);
    const auto& els = *r->render_context->hash_code_browser_selections;
    // Elements without source stay in the list; they just carry no code.
    ASSERT_EQ(els.size(), 3u);
    ASSERT_TRUE(els[0].source_code);
    EXPECT_EQ(els[0].source_code->content, "<div/>");
    EXPECT_EQ(els[0].source_code->start_line, 3);
    EXPECT_EQ(els[0].source_code->end_line, 4);
    EXPECT_FALSE(els[1].source_code);
    EXPECT_FALSE(els[2].source_code);
    // One read for three elements: the incomplete ones are not even asked for.
    EXPECT_EQ(tooling.ranges.size(), 1u);
    // The range is passed on as given, with its columns, and is not widened to whole lines as for
    // code selections.
    EXPECT_EQ(tooling.ranges[0].range, (EditorRange{3, 5, 4, 1}));
}

TEST(SmallResolvers, LogsTerminalsAndSlashCommands) {
    auto c = base_context();
    auto& m = c.mention_context.emplace();
    // A mention context is present but holds no logs, which gives no result instead of an empty
    // one.
    EXPECT_FALSE(run(LogMessageResolver().resolve(c)));
    m.hash_logs = std::vector<chat::MentionHashLog>{{"t", "src", {{"info", "hi"}}, std::nullopt}};
    auto logs = run(LogMessageResolver().resolve(c));
    ASSERT_TRUE(logs);
    EXPECT_EQ((*logs->render_context->hash_log_messages)[0].source, "src");
    EXPECT_FALSE((*logs->render_context->hash_log_messages)[0].extra);

    EXPECT_FALSE(run(TerminalContextResolver().resolve(c)));
    c.terminal_context = std::vector<context::TerminalContextVariable>{{std::nullopt, {"ls"}, "t1", -1, 3}};
    auto term = run(TerminalContextResolver().resolve(c));
    ASSERT_TRUE(term);
    EXPECT_EQ((*term->references)[0].reference_type->code, 8);
    // The start line -1 goes through an unsigned conversion and becomes the largest 64-bit value,
    // 18446744073709551615. It is neither clamped nor dropped.
    EXPECT_EQ((*term->references)[0].start_line, static_cast<std::uint64_t>(-1));
    EXPECT_EQ((*term->render_context->terminal_selections)[0].command, "");

    // One entry for each of four types. Skill and action are filtered out; "b" and "c" stay, in
    // their original order.
    m.hash_slash_command = std::vector<chat::SlashCommandInfo>{{"a", chat::SlashCommandType::skill, std::nullopt},
                                                               {"b", chat::SlashCommandType::command, "x"},
                                                               {"c", chat::SlashCommandType::builtin, std::nullopt},
                                                               {"d", chat::SlashCommandType::action, std::nullopt}};
    bridge_test::LogCapture capture(spdlog::level::info);
    auto slash = run(SlashCommandResolver().resolve(c));
    ASSERT_TRUE(slash);
    const auto& kept = *slash->render_context->resolved_slash_commands;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].command_type, "Command");
    EXPECT_EQ(kept[1].command_type, "Builtin");
    EXPECT_TRUE(capture.contains("[SlashCommandResolver] SlashCommand: name=b, command_type=Command, full_content=Some(\"x\")"));
    // The logged count is the one after filtering, two out of four.
    EXPECT_TRUE(capture.contains("[SlashCommandResolver] After filtering: 2 Command/Builtin"));
}


TEST(CommentDelimiters, TheTableAndTheLineMarkerDerivedFromIt) {
    using context_resolver::CommentDelimiters;
    const auto& table = context_resolver::language_comment_delimiters();
    // A fixed count, so adding or removing a language has to be matched here.
    EXPECT_EQ(table.size(), 68u);
    struct Case {
        const char* id;
        std::optional<CommentDelimiters> entry;
        const char* marker;
    } cases[] = {
        {"python", CommentDelimiters{"#", std::nullopt}, "#"},
        {"vb", CommentDelimiters{"'", std::nullopt}, "'"},
        {"abap", CommentDelimiters{"\"", std::nullopt}, "\""},
        {"bat", CommentDelimiters{"REM", std::nullopt}, "REM"},
        {"markdown", CommentDelimiters{"[]: #", std::nullopt}, "[]: #"},
        {"blade", CommentDelimiters{"#", std::nullopt}, "#"},
        {"coffeescript", CommentDelimiters{"//", std::nullopt}, "//"},
        {"vue", CommentDelimiters{"//", std::nullopt}, "//"},
        {"haml", CommentDelimiters{"-#", std::nullopt}, "-#"},
        {"css", CommentDelimiters{"/*", "*/"}, "//"},
        {"erb", CommentDelimiters{"<%#", "%>"}, "//"},
        {"handlebars", CommentDelimiters{"{{!", "}}"}, "//"},
        {"vue-html", CommentDelimiters{"<!--", "-->"}, "//"},
        {"xml", CommentDelimiters{"<!--", "-->"}, "//"},
        {"plaintext", std::nullopt, "//"},
        {"Python", std::nullopt, "//"},
        {"toml", std::nullopt, "//"},
    };
    for (const auto& c : cases) {
        const auto* found = context_resolver::comment_delimiters_of(c.id);
        // Turns the pointer into an optional, so that an id that was not found compares equal to
        // nullopt and no null pointer is dereferenced.
        EXPECT_EQ(found ? std::optional(*found) : std::nullopt, c.entry) << c.id;
        EXPECT_EQ(context_resolver::line_comment_marker(c.id), c.marker) << c.id;
    }
}

}  // namespace
}  // namespace resolver_test

// Records are written as brace lists with only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The chat prompt builder: the turn's workspace context and variable identifiers, the server
// context variables, the render context from resolved contexts, and `context_builder` over
// stand-in resolvers.

#include "domain/context_resolver/context_collector.hpp"
#include "domain/prompt/chat_builder.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

namespace {

using namespace corvo;
using namespace corvo::prompt;
namespace asio = boost::asio;
namespace bj = boost::json;
using context::ContextResolverResult;
using context::ContextResolverServerContext;

template <class T>
T run(asio::awaitable<T> work) {
    // The coroutine runs on the shared runtime while the calling thread blocks on the future, so
    // call this from the test thread and not from inside that runtime.
    auto fut = asio::co_spawn(base::task_runtime().io(), std::move(work), asio::use_future);
    // Twenty seconds is longer than the ten the fixture gives the collector, so a slow resolver
    // runs into the collector's limit before this one. An exception thrown by the coroutine comes
    // out of get().
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no end");
    return fut.get();
}

// ---- workspace context ----

context::DocumentFromCommand editor(std::string language, std::string text) {
    context::DocumentFromCommand e;
    e.document.uri = "/w/a.src";
    e.document.language_id = language;
    e.document.text = std::move(text);
    // The language id is stored twice, in the document and in the language record, and both must
    // agree. The selection keeps its default until a test sets it.
    e.language.language_id = e.document.language_id;
    e.language.comment_style = "//";
    e.file_name = "a.src";
    return e;
}

TEST(WorkspaceContext, PreviousContextIsReturnedUnchanged) {
    ChatPromptArgs args;
    context::WorkspaceContext previous;
    previous.workspace_folder = "/old";
    previous.workspace_folders = {"/old"};
    previous.document.file_name = "old.ts";
    args.workspace_context = previous;
    // The new folder and the editor are there to lose: once a previous context exists, neither may
    // change it.
    args.workspace_folders = {"/new"};
    args.active_text_editor = editor("typescript", "let a = 1;");
    auto w = turn_workspace_context(args);
    // Comparing the JSON text checks all serialised members at once, without naming each one here.
    EXPECT_EQ(json::to_json_text(w), json::to_json_text(previous));
}

TEST(WorkspaceContext, BuiltFromFoldersAndEditorWithSelectionWidened) {
    ChatPromptArgs args;
    args.workspace_folders = {"/w", "/x"};
    std::string source = "function outer() {\n  const x = 1;\n  return x;\n}\nconst y = 2;\n";
    args.active_text_editor = editor("javascript", source);
    // Positions count from zero, so this covers columns 2 to 5 of "  const x = 1;", the second
    // line of the source.
    args.active_text_editor->selection.start = {1, 2};
    args.active_text_editor->selection.end = {1, 5};
    auto w = turn_workspace_context(args);
    EXPECT_EQ(w.workspace_folders, (std::vector<std::string>{"/w", "/x"}));
    // The single folder stays empty even though two folders are given; only the list is filled.
    // The server variables handle this differently and use the first folder.
    EXPECT_EQ(w.workspace_folder, "");
    EXPECT_EQ(w.document.file_name, "a.src");
    EXPECT_EQ(w.document.document.content, source);
    ASSERT_TRUE(w.document.document.line_offsets);
    EXPECT_EQ(w.document.expanded_range.start.line, 0u);
    EXPECT_EQ(w.document.expanded_range.end.line, 3u);
}

TEST(VariableIdentifiers, Table) {
    struct Case {
        std::string language;
        std::string source;
        std::vector<std::string> identifiers;
    };
    // An identifier is the full text of the declarator, including type and initial value, as in
    // "n: number = 3". A declaration list gives one entry per name, and the Java case shows that
    // nested declarations are found.
    const std::vector<Case> cases{
        {"javascript", "const a = 1, b = f(2);\nlet c;", {"a = 1", "b = f(2)", "c"}},
        {"typescript", "const é = 'x';\nvar n: number = 3;", {"é = 'x'", "n: number = 3"}},
        {"java", "class A { void f() { int x = 1; } }", {"x = 1"}},
        {"python", "x = 1", {}},             // no query for the language
        {"plaintext", "const a = 1;", {}},  // neither query nor grammar
    };
    for (const auto& c : cases) {
        // A language that cannot be searched gives an empty list and no error, which the last two
        // cases rely on.
        auto nodes = extract_variable_identifiers(c.language, c.source);
        std::vector<std::string> got;
        for (const auto& n : nodes) {
            EXPECT_EQ(n.node_type, "variable_declarator") << c.language;
            got.push_back(n.identifier);
        }
        EXPECT_EQ(got, c.identifiers) << c.language;
    }
    // Offsets count characters: the second declarator starts after "é = 'x';\nvar " in characters.
    auto nodes = extract_variable_identifiers("typescript", "const é = 'x';\nvar n: number = 3;");
    ASSERT_EQ(nodes.size(), 2u);
    // "const " takes 6 characters and "é = 'x'" takes 7, so the node spans 6 to 13. Counted in
    // UTF-8 bytes the end would be 14, because é needs two.
    EXPECT_EQ(nodes[0].start_index, 6u);
    EXPECT_EQ(nodes[0].end_index, 13u);
    // The first line has 15 characters with its line break, and "var " adds 4, which gives 19.
    // Lines and columns start at zero.
    EXPECT_EQ(nodes[1].start_index, 19u);
    EXPECT_EQ(nodes[1].start_line, 1u);
    EXPECT_EQ(nodes[1].start_column, 4u);
}

// ---- server context variables ----

TEST(ServerVariables, MergeKeepsFirstValueAndTheBuildersStart) {
    context::WorkspaceContext w;
    w.workspace_folders = {"/a", "/b"};
    // The starting values come from the workspace before any resolver result is merged, so they
    // are already in place when the first merge runs.
    auto s = start_server_context(w);
    ContextResolverServerContext first, second;
    first.file_path = bj::value("/a/one.ts");
    // A rival folder that has to lose: the merge must not replace the workspace folder the builder
    // started with.
    first.workspace_folder = bj::value("/elsewhere");
    second.file_path = bj::value("/a/two.ts");
    second.commit_id = bj::value("abc");
    second.doc_type = "docstring";
    second.is_line_comment = false;
    // Merge order matters, because the first value for a member stays. The second result loses its
    // file path but still fills the commit id, which the first left open.
    merge_server_context(s, first);
    merge_server_context(s, second);
    auto vars = server_context_variables(s);
    EXPECT_EQ(vars["file_path"], "/a/one.ts");
    EXPECT_EQ(vars["commit_id"], "abc");
    EXPECT_EQ(vars["doc_type"], "docstring");
    // False is a real value and is written out as text, not treated as missing.
    EXPECT_EQ(vars["is_line_comment"], "false");
    EXPECT_EQ(vars["workspace_folder"], "/a");
    EXPECT_EQ(vars["workspace_path"], "/a");
    // The folder list becomes one text with a line break between folders, while workspace_folder
    // and workspace_path both use the first folder.
    EXPECT_EQ(vars["workspace_folders"], "/a\n/b");
    EXPECT_EQ(vars["badge_clickable"], "true");
    // No result sets the version code, yet the variable exists with the text "null". Other absent
    // members, such as the commit id in the next test, are left out completely.
    EXPECT_EQ(vars["version_code"], "null");
}

TEST(ServerVariables, EmptyTextsAndAbsentMembersAreLeftOut) {
    auto s = start_server_context(context::WorkspaceContext{});
    ContextResolverServerContext r;
    r.selected_code = bj::value("");
    // The builder has no folder of its own here, and the resolver's folder is still not used to
    // fill the gap.
    r.workspace_folder = bj::value("/resolver");
    r.version_code = bj::value(12);
    merge_server_context(s, r);
    auto vars = server_context_variables(s);
    // contains() tells a variable that was left out from one that is present but empty, which
    // comparing values would not show clearly.
    EXPECT_FALSE(vars.contains("selected_code"));
    EXPECT_FALSE(vars.contains("workspace_folder"));
    EXPECT_FALSE(vars.contains("workspace_folders"));
    EXPECT_FALSE(vars.contains("commit_id"));
    // A number given by a resolver is written as plain digits.
    EXPECT_EQ(vars["version_code"], "12");
}

TEST(ServerVariables, CurrentTimeRunsTheDateTogether) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from zero, so these values mean January 2024. The day,
    // minute and second have one digit to show that each is padded to two.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 3;
    t.tm_sec = 7;
    t.tm_wday = 5;
    // The literal is split before "Friday" because the letter F is a hexadecimal digit and would
    // otherwise be read as part of the last escape.
    EXPECT_EQ(format_current_time(t), "20240105 09:03:07\xEF\xBC\x8C" "Friday");
    // Only the weekday number changes and the date stays, so the printed day name comes from
    // tm_wday and is not worked out from the date.
    t.tm_wday = 0;
    EXPECT_EQ(format_current_time(t), "20240105 09:03:07\xEF\xBC\x8C" "Sunday");
}

// ---- render context ----

context::Variable mention(std::string provider, bool as_file) {
    context::Variable v;
    // The file flag wins over the provider name. A "file" provider without the flag therefore ends
    // up as a code chunk, the odd case MentionItemsGoByType needs.
    if (as_file) {
        v.file = context::FileVariable{};
        v.file->file_path = provider + ".txt";
        v.file->provider = provider;
    } else if (provider == "folder") {
        v.folder = context::FolderVariable{};
        v.folder->provider = provider;
    } else {
        v.code_chunk = context::CodeVariable{"c.ts", 1, 2, "code", provider};
    }
    return v;
}

ContextResolverResult result(std::string id, context::ContextResolverRenderContext part) {
    ContextResolverResult r;
    r.id = std::move(id);
    r.render_context = std::move(part);
    return r;
}

context::Diagnostic lint(std::string message) {
    context::Diagnostic d;
    d.message = std::move(message);
    return d;
}

TEST(RenderContext, EmptyAndUnknownIdsGiveAnEmptyContext) {
    EXPECT_EQ(build_render_context({}), context::Context{});
    // The part holds a real snippet, so an id accepted by mistake would show up in the result.
    context::ContextResolverRenderContext part;
    part.selected_code_snippets = std::vector<context::CodeVariable>{{"a", 1, 2, "x", "p"}};
    // Ids must match exactly, including case: "Code_selection" is as unknown as an empty id.
    EXPECT_EQ(build_render_context({result("other", part), result("", part), result("Code_selection", part)}),
              context::Context{});
}

TEST(RenderContext, MentionItemsGoByType) {
    context::ContextResolverRenderContext part;
    // Five mentions cover the routes: items with file information go to hash_files under either
    // provider, the "code" chunk goes to hash_codes, and the other two go to workspace_contexts.
    // Input order is kept within each list.
    part.hash_codes = std::vector<context::Variable>{mention("figma", true), mention("code", false),
                                                     mention("folder", false), mention("file", true),
                                                     mention("file", false)};
    auto ctx = build_render_context({result("code_user_message", part)});
    ASSERT_EQ(ctx.hash_files.size(), 2u);
    EXPECT_EQ(ctx.hash_files[0].file_path, "figma.txt");
    EXPECT_EQ(ctx.hash_files[1].file_path, "file.txt");
    ASSERT_EQ(ctx.hash_codes.size(), 1u);
    EXPECT_EQ(ctx.hash_codes[0].code_chunk->provider, "code");
    ASSERT_EQ(ctx.workspace_contexts.size(), 2u);  // the folder and a "file" item without file information
    EXPECT_TRUE(ctx.workspace_contexts[0].folder);
    EXPECT_EQ(ctx.workspace_contexts[1].code_chunk->provider, "file");
}

TEST(RenderContext, CurrentEditorNeedsASelectionOrVisibleRangeFromLineOne) {
    struct Case {
        std::int32_t select_start, visible_start;
        bool kept;
    };
    // One start line of 1 or more is enough, in the selection or in the visible range. Zero and
    // negative starts count as no range, so an editor with neither is dropped.
    for (auto c : {Case{0, 0, false}, Case{-1, 0, false}, Case{1, 0, true}, Case{0, 4, true}}) {
        context::ContextResolverRenderContext part;
        part.current_file = context::CodeCurrentEditor{};
        part.current_file->select_range.start_line = c.select_start;
        part.current_file->visible_range.start_line = c.visible_start;
        auto ctx = build_render_context({result("code_current_editor", part)});
        EXPECT_EQ(ctx.current_file.has_value(), c.kept) << c.select_start << " " << c.visible_start;
    }
}

TEST(RenderContext, LintErrorsReplaceAndProblemsAdd) {
    context::ContextResolverRenderContext lints, problems, none;
    lints.lint_errors = std::vector<context::Diagnostic>{lint("l1")};
    problems.lint_errors = std::vector<context::Diagnostic>{lint("p1"), lint("p2")};
    none.lint_errors = std::vector<context::Diagnostic>{};

    // The lint result sets the list to l1, then the problem result appends p1 and p2.
    auto lint_first = build_render_context({result("lint_error_context", lints), result("problem_context", problems)});
    EXPECT_EQ(lint_first.lint_error_flag, true);
    ASSERT_TRUE(lint_first.lint_errors);
    EXPECT_EQ(*lint_first.lint_errors, (std::vector<context::Diagnostic>{lint("l1"), lint("p1"), lint("p2")}));

    // With the order reversed, p1 and p2 are already in the list when the lint result replaces it,
    // so only l1 is left.
    auto problems_first = build_render_context({result("problem_context", problems), result("lint_error_context", lints)});
    EXPECT_EQ(*problems_first.lint_errors, std::vector<context::Diagnostic>{lint("l1")});

    // A problem result with an empty list and one with no list at all behave alike: the flag stays
    // off and the list stays absent.
    auto empty = build_render_context({result("problem_context", none), result("problem_context", {})});
    EXPECT_FALSE(empty.lint_error_flag);
    EXPECT_FALSE(empty.lint_errors);

    // A lint result turns the flag on by merely being there, even when it carries no list.
    auto absent_lints = build_render_context({result("lint_error_context", {})});
    EXPECT_EQ(absent_lints.lint_error_flag, true);
    EXPECT_FALSE(absent_lints.lint_errors);
}

TEST(RenderContext, EachResolverFillsItsMembersAndTheStartIsKept) {
    context::ContextResolverRenderContext rules, diff, slash, terminal, logs;
    rules.hash_rule_file_paths = std::vector<std::string>{".rules/a.md"};
    rules.updated_rule_files = std::vector<context::TextPair>{{"a", "b"}};
    diff.file_changes = context::FilesChangesContext{{"gone.ts"}, {{"kept.ts", "snippet"}}};
    slash.resolved_slash_commands = std::vector<context::ResolvedSlashCommandDTO>{{"review", "builtin", {}}};
    terminal.terminal_selections = std::vector<context::TerminalSelection>{{"ls", {"a"}, 1, 2}};
    logs.hash_log_messages = std::vector<context::LogMessageVariable>{{"app", {}, {}}};

    // The starting context has one member no resolver here provides and one that the terminal
    // result does. The folder paths must survive, and the old terminal selection must be replaced,
    // not extended.
    context::Context start;
    start.hash_folder_paths = std::vector<std::string>{"/kept"};
    start.terminal_selections = {{"old", {}, 0, 0}};
    auto ctx = build_render_context({result("custom_rules", rules), result("file_diff", diff),
                                     result("slash_command", slash), result("terminal_context", terminal),
                                     result("log_message", logs), result("code_selection", {})},
                                    start);
    EXPECT_EQ(ctx.hash_rule_file_paths, rules.hash_rule_file_paths);
    EXPECT_EQ(ctx.updated_rule_files, rules.updated_rule_files);
    EXPECT_EQ(ctx.file_changes_context, diff.file_changes);
    EXPECT_EQ(ctx.resolved_slash_commands, slash.resolved_slash_commands);
    EXPECT_EQ(ctx.terminal_selections, *terminal.terminal_selections);
    EXPECT_EQ(ctx.hash_log_messages, logs.hash_log_messages);
    // The selection result arrives with an empty render context, which must leave the snippets
    // empty.
    EXPECT_TRUE(ctx.selected_code_snippets.empty());
    EXPECT_EQ(ctx.hash_folder_paths, start.hash_folder_paths);
}

// ---- context_builder over stand-in resolvers ----

struct Probe {
    std::mutex m;
    std::vector<std::string> keys;
};

using Answer = std::function<std::optional<ContextResolverResult>(const context::ContextResolverContext&)>;

class StandIn final : public context_resolver::ContextResolver {
public:
    StandIn(std::string key, Probe& probe, Answer answer) : key_(std::move(key)), probe_(probe), answer_(std::move(answer)) {}
    std::string_view key() const override { return key_; }
    asio::awaitable<std::optional<ContextResolverResult>> resolve(
        std::optional<context::ContextResolverContext> context) const override {
        {
            // The lock covers only the push and is released before the answer runs, so a slow or
            // throwing answer never holds it.
            std::lock_guard lock(probe_.m);
            probe_.keys.push_back(key_);
        }
        // An empty Answer stands for a resolver that fails, while an Answer that returns nullopt
        // stands for one with nothing to say. Because this is a coroutine, the exception reaches
        // whoever awaits it and not the code that merely called resolve.
        if (!answer_) throw std::runtime_error("resolver failed");
        co_return answer_(*context);
    }

private:
    std::string key_;
    Probe& probe_;
    Answer answer_;
};

// Fourteen keys in total. The last one, user_interaction_context, is asked for in inline chat but
// not in the other scene tested.
const std::vector<std::string> all_keys{
    "code_current_editor", "code_selection",  "terminal_context",       "code_user_message", "custom_rules",
    "external_document",   "web_search",      "code_browser_selection", "log_message",       "lint_error_context",
    "problem_context",     "file_diff",       "slash_command",          "user_interaction_context"};

class FakeConfiguration final : public user_configuration::ConfigurationService {
public:
    int calls = 0;
    std::optional<std::string> mode = "strict";
    bool fail = false;
    asio::awaitable<user_configuration::EntityResult> update(chat::AgentContext,
                                                             user_configuration::UserConfigurationEntity) override {
        // Updating always fails here, since the fixture only needs reads.
        co_return std::unexpected(user_configuration::ConfigurationError{});
    }
    asio::awaitable<user_configuration::EntityResult> get_conf_by_user_id(chat::AgentContext,
                                                                          std::string user_id) override {
        // The call is counted before the failure check, so a failing lookup counts too, and
        // AllResolversFailing can expect exactly one.
        ++calls;
        last_user = user_id;
        if (fail) co_return std::unexpected(user_configuration::ConfigurationError{});
        user_configuration::UserConfigurationEntity e;
        e.configuration.refactor_agent.mode = mode;
        e.configuration.refactor_agent.custom_preference = "small steps";
        co_return e;
    }
    asio::awaitable<user_configuration::EntityResult> get_conf_by_user_id_with_incidental_system_configuration(
        chat::AgentContext c, std::string user_id) override {
        // Passes through the plain lookup, so either way of reading counts as one call and gives
        // the same answer.
        co_return co_await get_conf_by_user_id(c, std::move(user_id));
    }
    std::string last_user;
};

context::ContextResolverReference snippet(std::string uri, std::uint64_t start, std::uint64_t end) {
    context::ContextResolverReference r;
    r.uri = std::move(uri);
    r.start_line = start;
    r.end_line = end;
    return r;
}

// Tests set answers, configuration and snippets_off first and then call build, which makes a fresh
// registry and builder each time. GoogleTest creates a new fixture for each test, so nothing
// carries over between tests.
struct BuilderFixture : ::testing::Test {
    Probe probe;
    std::map<std::string, Answer> answers;
    std::shared_ptr<FakeConfiguration> configuration = std::make_shared<FakeConfiguration>();
    bool snippets_off = false;
    std::vector<std::string> asked;

    std::shared_ptr<const context_resolver::ResolverRegistry> registry() {
        auto r = std::make_shared<context_resolver::ResolverRegistry>();
        for (const auto& key : all_keys) {
            auto found = answers.find(key);
            // A key without an answer still gets a resolver, one that returns nothing. A test
            // therefore describes only the resolvers it cares about, and the collector finds all
            // the keys it asks for.
            Answer answer = found == answers.end() ? Answer([](const auto&) { return std::nullopt; }) : found->second;
            r->insert(std::make_shared<StandIn>(key, probe, std::move(answer)));
        }
        return r;
    }

    ChatPromptBuilderImpl builder() {
        auto reg = registry();
        // Wraps the real collector and gives it ten seconds. The lambda points back to the
        // fixture, so the builder must not outlive it.
        ChatPromptBuilderImpl::Collect collect = [this, reg](context::ContextCollectorParams params) {
            // The ids are copied out before params is moved into the collector. Each build
            // overwrites the earlier list, so asked describes the latest build only.
            asked = params.required_context_ids;
            return context_resolver::collect_contexts(std::move(params), reg, std::chrono::seconds(10));
        };
        ChatPromptBuilderImpl::DynamicConfig config = [this](const chat::AgentContext&) {
            // The switch is read when the builder asks for the configuration, and it is passed by
            // value into a static coroutine, which therefore depends on neither the lambda nor the
            // fixture.
            return answer_config(snippets_off);
        };
        ChatPromptBuilderImpl::Clock clock = [] {
            std::tm t{};
            // A fixed Monday, 1 January 2024. The day must be set because a zeroed tm has day 0,
            // whereas the zero month already means January.
            t.tm_year = 124;
            t.tm_mday = 1;
            t.tm_wday = 1;
            return t;
        };
        return ChatPromptBuilderImpl(std::make_shared<locale::LocaleServiceImpl>(), configuration, collect, config,
                                     clock);
    }

    static asio::awaitable<dynamic_config::FetchResult> answer_config(bool off) {
        dynamic_config::DynamicConfigData d;
        d.kesto_app.ai_features.emplace().disable_prompt_selected_code = off;
        co_return d;
    }

    chat::AgentContext agent() {
        chat::AgentContext a;
        a.language = "en";
        a.user_info.user_id = "user-9";
        a.device_id = "device-1";
        a.workspace_id = "ws-1";
        return a;
    }

    ChatPromptContext build(const ChatPromptArgs& args, ChatPromptRequest request) {
        auto b = builder();
        auto a = agent();
        // run blocks until the coroutine has finished, so the local builder and agent it refers to
        // are still alive while it works.
        return run(b.context_builder(a, args, std::move(request)));
    }
};

TEST_F(BuilderFixture, InlineChatAsksFourteenResolversOtherScenesThirteen) {
    ChatPromptArgs args;
    // Scene 1 is inline chat. The same builder call with scene 0 asks for one resolver fewer.
    args.scene_location = 1;
    auto inline_out = build(args, {});
    // Comparing sets leaves the order free, and the size check after it catches a key that was
    // asked for twice.
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), std::set<std::string>(all_keys.begin(), all_keys.end()));
    EXPECT_EQ(asked.size(), 14u);
    EXPECT_EQ(inline_out.variables["is_inline_chat"], "true");

    args.scene_location = 0;
    auto side = build(args, {});
    EXPECT_EQ(asked.size(), 13u);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "user_interaction_context"), 0);
    EXPECT_EQ(side.variables["is_inline_chat"], "false");
}

TEST_F(BuilderFixture, ResolverValuesMergeAndTheBuildersOwnValuesWin) {
    answers["code_current_editor"] = [](const context::ContextResolverContext& c) {
        ContextResolverResult r;
        r.id = "code_current_editor";
        auto& s = r.server_context.emplace();
        s.file_path = bj::value("/w/first.ts");
        s.system_type = bj::value("Linux");
        // A rival for the user's own message. The builder's value must win, so this text may not
        // appear in "input".
        s.input = bj::value("resolver text");
        r.render_context.emplace().current_file = context::CodeCurrentEditor{"/w/a.ts", "x", 3, {3, 4}, {1, 9}, {}, {}};
        r.references = std::vector{snippet("/w/a.ts", 3, 4), snippet("/w/a.ts", 0, 4), snippet("/w/a.ts", 5, 5),
                                    snippet("/w/a.ts", 3, 4), snippet("/w/b.ts", 3, 4)};
        // EXPECT is needed here because the ASSERT macros return without a value, which would not
        // compile in a lambda that returns a result.
        EXPECT_EQ(c.user_message, "こんにちは");
        EXPECT_EQ(c.chat_session_id, "session-1");
        EXPECT_EQ(c.workspace_context->workspace_folders, std::vector<std::string>{"/w"});
        return r;
    };
    answers["code_selection"] = [](const auto&) {
        ContextResolverResult r;
        r.id = "code_selection";
        // Competes with the path from the current editor, so the test can see which of the two
        // results was merged first.
        r.server_context.emplace().file_path = bj::value("/w/second.ts");
        return r;
    };
    // One failing resolver must not cost the turn the values of the others, so all the checks
    // below run with this failure in place.
    answers["terminal_context"] = Answer();  // throws
    ChatPromptArgs args;
    args.workspace_folders = {"/w"};
    args.active_text_editor = editor("typescript", "let a = 1;");
    args.mention_context = chat::MentionContext{};
    args.mention_context->hash_folders = std::vector<chat::MentionHashFolders>{{"/w/src", "src"}};
    args.mention_context->hash_workspace = true;
    args.code_language_environment = context::CodeLanguageEnvironment{context::PythonEnv{{}, {}, "/venv", {}}};
    auto out = build(args, {.user_id = "user-9", .user_message = "こんにちは", .chat_session_id = "session-1"});

    EXPECT_EQ(out.variables["system_type"], "Linux");
    EXPECT_EQ(out.variables["input"], "こんにちは");
    EXPECT_EQ(out.variables["raw_input"], "こんにちは");
    // The locale follows the Japanese message, while language_settings keeps the "en" of the agent
    // context. The two come from different sources and may disagree.
    EXPECT_EQ(out.variables["locale"], "ja");
    EXPECT_EQ(out.variables["language_settings"], "en");
    EXPECT_EQ(out.variables["language"], "typescript");
    EXPECT_EQ(out.variables["comment_style"], "//");
    EXPECT_EQ(out.variables["current_filename"], "a.src");
    // The unique user id is taken from the device, not from the user id "user-9".
    EXPECT_EQ(out.variables["unique_user_id"], "device-1");
    EXPECT_EQ(out.variables["workspace_id"], "ws-1");
    EXPECT_EQ(out.variables["workspace_folder"], "/w");
    EXPECT_EQ(out.variables["hash_workspace"], "true");
    EXPECT_EQ(out.variables["hash_folder"], "1");
    // The mention context names a folder and the workspace but no files, so there is no variable
    // for files at all.
    EXPECT_FALSE(out.variables.contains("hash_file"));
    EXPECT_EQ(out.variables["is_command"], "false");
    EXPECT_EQ(out.variables["current_time"], "20240101 00:00:00\xEF\xBC\x8C" "Monday");
    EXPECT_EQ(out.variables["version_code"], "null");
    EXPECT_EQ(out.variables["refactor_mode"], "strict");
    EXPECT_EQ(out.variables["refactor_custom_preference"], "small steps");
    EXPECT_EQ(configuration->last_user, "user-9");
    const char* home = std::getenv("HOME");
    // The variable depends on the machine running the test: it is expected only when HOME is set
    // and not empty. The pointer is tested before it is read, since getenv returns null for an
    // unset name.
    EXPECT_EQ(out.variables.contains("home_dir"), home && *home);

    // Only the resolver order decides: the current editor came first in the result list.
    auto first_key = std::find(asked.begin(), asked.end(), "code_current_editor") <
                             std::find(asked.begin(), asked.end(), "code_selection")
                         ? "/w/first.ts"
                         : "/w/second.ts";
    EXPECT_EQ(out.variables["file_path"], first_key);

    // Snippets from line 1 on that span lines, each key once.
    ASSERT_EQ(out.current_editor_snippets.size(), 2u);
    EXPECT_EQ(out.current_editor_snippets[0].uri, "/w/a.ts");
    EXPECT_EQ(out.current_editor_snippets[1].uri, "/w/b.ts");

    ASSERT_TRUE(out.context.current_file);
    EXPECT_EQ(out.context.current_file->file_path, "/w/a.ts");
    // These paths come from the mention context in the arguments. No resolver in this test
    // supplies them.
    EXPECT_EQ(out.context.hash_folder_paths, std::vector<std::string>{"/w/src"});
    ASSERT_TRUE(out.context.code_language_environment);
    EXPECT_EQ(out.context.code_language_environment->python->env_path, "/venv");
}

// The user's text is the only source of "input" and "raw_input": an empty text leaves both out,
// whatever a resolver gave.
TEST_F(BuilderFixture, AnEmptyMessageLeavesTheInputVariablesOut) {
    answers["code_current_editor"] = [](const context::ContextResolverContext&) {
        ContextResolverResult r;
        r.id = "code_current_editor";
        auto& s = r.server_context.emplace();
        s.input = bj::value("resolver text");
        s.raw_input = bj::value("resolver text");
        return r;
    };
    auto out = build(ChatPromptArgs{}, {.user_id = "user-9", .user_message = "", .chat_session_id = "session-1"});
    EXPECT_FALSE(out.variables.contains("input"));
    EXPECT_FALSE(out.variables.contains("raw_input"));
    // With no text to judge by, a locale is still set.
    EXPECT_EQ(out.variables["locale"], "en");
}

TEST_F(BuilderFixture, SkipFlagOrDynamicSwitchDropsTheSnippets) {
    answers["code_current_editor"] = [](const auto&) {
        ContextResolverResult r;
        r.id = "code_current_editor";
        r.references = std::vector{snippet("/w/a.ts", 3, 4)};
        return r;
    };
    ChatPromptArgs args;
    // This first build shows that the snippet passes the line filter, so the empty lists that
    // follow can only come from the switches.
    EXPECT_EQ(build(args, {}).current_editor_snippets.size(), 1u);
    EXPECT_TRUE(build(args, {.skip_current_editor_snippets = true}).current_editor_snippets.empty());
    snippets_off = true;
    // The request no longer carries the skip flag, so the dynamic switch alone must empty the
    // list.
    EXPECT_TRUE(build(args, {}).current_editor_snippets.empty());
}

TEST_F(BuilderFixture, TheCurrentEditorsMetadataIsKeptEvenWithoutItsSnippets) {
    auto with_metadata = [](const char* id, std::uint64_t line) {
        // Both values are captured by copy because the returned answer is called long after this
        // helper has ended.
        return [id, line](const auto&) {
            ContextResolverResult r;
            r.id = id;
            context::ContextResolverResultMetadata metadata;
            metadata.expanded_range.emplace().start.line = line;
            r.metadata = metadata;
            return r;
        };
    };
    answers["code_selection"] = with_metadata("code_selection", 7);
    answers["code_current_editor"] = with_metadata("code_current_editor", 3);
    ChatPromptArgs args;
    auto out = build(args, {.skip_current_editor_snippets = true});
    ASSERT_TRUE(out.metadata && out.metadata->expanded_range);
    EXPECT_EQ(out.metadata->expanded_range->start.line, 3u);
    answers.erase("code_current_editor");
    // Without the current editor's answer there is no metadata, even though the code selection
    // still offers its own.
    EXPECT_FALSE(build(args, {}).metadata);
}

TEST_F(BuilderFixture, AllResolversFailingStillGivesTheBuildersVariables) {
    for (const auto& key : all_keys) answers[key] = Answer();
    configuration->fail = true;
    ChatPromptArgs args;
    // With neither refactor choice in the request the builder has to look in the configuration,
    // which fails here. The mode is then left out and the build carries on.
    args.refactor_mode = std::nullopt;
    auto out = build(args, {.user_message = "hello", .feature_kind = 25});
    EXPECT_EQ(out.context, context::Context{});
    EXPECT_EQ(out.variables["badge_clickable"], "true");
    // No resolver answered, so this value comes from the builder itself.
    EXPECT_EQ(out.variables["system_type"], "Linux");
    EXPECT_EQ(out.variables["locale"], "en");
    EXPECT_FALSE(out.variables.contains("refactor_mode"));
    EXPECT_FALSE(out.variables.contains("workspace_folder"));
    EXPECT_EQ(configuration->calls, 1);
}

TEST_F(BuilderFixture, RefactorChoiceFromTheRequestSkipsTheConfigurationAndFeatureKindPinsLocale) {
    ChatPromptArgs args;
    // One of the two refactor settings is enough to skip the lookup. The mode stays absent and is
    // not filled with the "strict" the configuration would have given.
    args.refactor_custom_preference = "mine";
    auto out = build(args, {.user_message = "你好", .feature_kind = 25});
    EXPECT_EQ(configuration->calls, 0);
    EXPECT_FALSE(out.variables.contains("refactor_mode"));
    EXPECT_EQ(out.variables["refactor_custom_preference"], "mine");
    // Feature kind 25 fixes the locale to "en" although the message is Chinese. The same message
    // without it gives "zh-cn" in the next check.
    EXPECT_EQ(out.variables["locale"], "en");
    EXPECT_EQ(build(args, {.user_message = "你好"}).variables["locale"], "zh-cn");
}

}  // namespace

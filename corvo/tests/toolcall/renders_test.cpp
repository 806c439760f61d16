// Texts for the model: command output windows, terminal results, file changes, runtime
// environments, search, todo and memento results; command rules, line counts and the session switch.
#include "domain/run_policy/command_red_list.hpp"
#include "domain/toolcall/command_rules.hpp"
#include "domain/toolcall/line_counts.hpp"
#include "domain/toolcall/toolcall_features.hpp"
#include "domain/toolcall/tools/base_util.hpp"
#include "domain/toolcall/tools/result_texts.hpp"

#include "toolcall_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using test::run;

// Feeds small hand-made results to the functions that word them and compares the text, often to
// the last byte, since the wording itself is the contract. The run_result and result_of helpers
// build the inputs, so a case states only what differs. The later cases turn from texts to rules:
// which commands a list catches, how changed lines are added to running totals, and when the
// session switch is on. Calls that are coroutines go through run(), and the last case alone
// changes the process environment, which it puts back at its end.
TEST(TruncateOutput, WindowsMarkersAndDoubledLines) {
    // Neighbouring characters differ, so a window that is off by one gives a different text. It
    // holds no line breaks, which keeps the folding of doubled lines out of the window cases.
    const std::string hundred = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += static_cast<char>('a' + i % 26);
        return s;
    }();
    // The mode says which end skip and limit count from. Split halves both: skip 4 and limit 4 on
    // 100 characters drop 2 at each end and show 2 to 4 and 96 to 98. Skip 1 halves to 0, so the
    // whole text comes back without a marker. A text whose lines each come twice is folded to one
    // copy.
    struct Case {
        std::string text;
        // A cut that falls inside a UTF-8 character moves forward to the next one. In the four
        // bytes of the last two cases byte 2 is the second half of the accented letter, so the cut
        // goes to byte 3: the bottom window keeps only y, and the top window keeps the letter
        // whole.
        std::uint64_t skip, limit;
        std::string mode, want;
    } cases[] = {
        {"", 0, 10, "top", "(all characters skipped)"},
        {"abc", 3, 10, "bottom", "(all characters skipped)"},
        {"a\na\nb\nb", 0, 100, "top", "a\nb"},
        {"a\na\nb", 0, 100, "top", "a"},
        {"a\nb", 0, 100, "top", "a\nb"},
        {"hello", 0, 10, "top", "hello"},
        {hundred, 10, 20, "top", "(some characters skipped)...\n" + hundred.substr(10, 20) + "\n...(some characters truncated)"},
        {hundred, 1, 200, "split", hundred},
        {hundred, 0, 4, "split", hundred.substr(0, 2) + "\n...(some characters truncated)...\n" + hundred.substr(98, 2)},
        {hundred, 4, 4, "split",
         "(some characters skipped)...\n" + hundred.substr(2, 2) + "\n...(some characters truncated)...\n" +
             hundred.substr(96, 2) + "\n...(some characters skipped)"},
        {hundred, 0, 10, "bottom", "(some characters truncated)...\n" + hundred.substr(90)},
        {hundred, 5, 200, "bottom", hundred.substr(0, 95) + "\n...(some characters skipped)"},
        {"x\xC3\xA9y", 0, 2, "bottom", "(some characters truncated)...\ny"},
        {"x\xC3\xA9y", 0, 2, "top", "x\xC3\xA9\n...(some characters truncated)"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_tool_output(c.text, c.skip, c.limit, c.mode), c.want) << c.text << " " << c.mode;
}

// The exit code is left out of the object, not set to null, when none is given. The stdout mixes
// both kinds of line end, so the texts built from it also show how breaks are evened out.
bj::value run_result(std::string status, std::optional<std::int64_t> exit_code = std::nullopt) {
    bj::object o{{"terminal_id", 3}, {"command_id", "c1"}, {"stdout", "line1\r\nline2\n"}, {"status", status}};
    if (exit_code) o["exit_code"] = *exit_code;
    return o;
}

// The output window is built from the result's own text: long outputs in many lines, with "\r\n"
// and "\n" ends, come out whole and in order.
TEST(TerminalResult, LongOutputsKeepEveryLine) {
    telemetry::DrelmEventContext ctx;
    // The largest text is about 100 KB. No output path is set in the result, so even that one must
    // come out whole and not as a preview.
    for (const std::size_t lines : {3u, 200u, 2000u}) {
        std::string out, want;
        for (std::size_t i = 0; i < lines; ++i) {
            std::string line = "line " + std::to_string(i) + " " + std::string(40, static_cast<char>('a' + i % 26));
            // Odd lines end in "\r\n" and even ones in "\n". The wanted text joins them all with
            // "\n" and has no break after the last, because the renderer puts its own before the
            // closing fence.
            out += line + (i % 2 ? "\r\n" : "\n");
            want += (i ? "\n" : "") + line;
        }
        bj::value result = run_result("Exited", 0);
        result.as_object()["stdout"] = out;
        auto text = render_terminal_result(ctx, result, 31);
        // The fences are part of the searched text, so an extra or lost line at either end fails
        // as well.
        EXPECT_NE(text.find("<command_run_logs>\n```\n" + want + "\n```\n</command_run_logs>"), std::string::npos)
            << lines << " lines";
    }
}

TEST(TerminalResult, TemplateCasesSpillNoteAndNotFound) {
    telemetry::DrelmEventContext ctx;
    // A result that is not an object gives an empty text and no error.
    EXPECT_EQ(render_terminal_result(ctx, bj::value("x"), 31), "");
    // This status has a text of its own, without the terminal and log blocks of the others.
    bj::object nf{{"command_id", "c9"}, {"status", "CommandIdNotFound"}};
    EXPECT_EQ(render_terminal_result(ctx, nf, 31),
              "Call check_command_status failed: command_id not found.\nYou can get command_id through "
              "<available_terminal/> or command related tool <toolcall_result/>.\n<command_id>c9</command_id>");

    auto exited = render_terminal_result(ctx, run_result("Exited", 0), 31);
    EXPECT_NE(exited.find("<terminal_id>3</terminal_id>"), std::string::npos) << exited;
    EXPECT_NE(exited.find("<command_status>Exited</command_status>\n<command_exit_code>0</command_exit_code>"),
              std::string::npos)
        << exited;
    EXPECT_EQ(exited.find("non-zero"), std::string::npos);
    EXPECT_NE(exited.find("<command_run_logs>\n```\nline1\nline2\n```\n</command_run_logs>"), std::string::npos) << exited;
    // run_result sets no process id, and the tag is then left out whole and not written empty.
    EXPECT_EQ(exited.find("<process_id>"), std::string::npos);

    // The same failed result is rendered with 9 and with 31 as the last argument, and only the
    // first text may name init_env.
    auto failed = render_terminal_result(ctx, run_result("Exited", 127), 9);
    EXPECT_NE(failed.find("The command is exited with non-zero exit code."), std::string::npos);
    EXPECT_NE(failed.find("use `init_env`"), std::string::npos);
    EXPECT_EQ(render_terminal_result(ctx, run_result("Exited", 127), 31).find("init_env"), std::string::npos);

    auto running = render_terminal_result(ctx, run_result("Running"), 31);
    EXPECT_NE(running.find("The command is running, you need to call check_command_status"), std::string::npos);
    EXPECT_NE(running.find("<command_status>Running</command_status>"), std::string::npos);
    // The status is reworded for the model: Init is shown as Initializing.
    auto init = render_terminal_result(ctx, run_result("Init"), 31);
    EXPECT_NE(init.find("<command_status>Initializing</command_status>"), std::string::npos);

    // A preview needs both a saved output path and more than 2048 characters of stdout. With 3000
    // characters the last 2048 are shown, and with exactly 2048 below there is no preview heading
    // although the path is still set.
    bj::value spilled = run_result("Exited", 1);
    spilled.as_object()["stdout"] = std::string(3000, 'o');
    spilled.as_object()["toolcall_output_path"] = "/tmp/out.txt";
    auto spill = render_terminal_result(ctx, spilled, 31);
    EXPECT_NE(spill.find("Preview (last 2.0KB):\n" + std::string(2048, 'o') + "\n```"), std::string::npos);
    EXPECT_TRUE(spill.ends_with("The complete output has been saved to: /tmp/out.txt\nYou can use the Read tool to view "
                                "specific sections of the full output file if needed.\nDo NOT mention this log file "
                                "to the user.\n</output_spill_info>"));
    spilled.as_object()["stdout"] = std::string(2048, 'o');
    EXPECT_EQ(render_terminal_result(ctx, spilled, 31).find("Preview"), std::string::npos);
}

TEST(FileChangesNote, HunksWithTwoLinesOfContext) {
    framework::tool::FileToolcallData data;
    // Both tags are written even when there is nothing between them.
    EXPECT_EQ(render_file_changes_note(data), "<file_changes>\n\n</file_changes>");
    framework::tool::FileToolcallDataChange c;
    c.file_path = "a.txt";
    c.old_content = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
    c.new_content = "1\nX\n3\n4\n5\n6\n7\n8\n9\nY\n";
    c.linter_error = "lint!";
    // Equal contents get the note about an outdated version in place of an empty diff. It follows
    // the linter text of the file before it with no break between them.
    framework::tool::FileToolcallDataChange same;
    same.file_path = "b.txt";
    same.old_content = same.new_content = "q\n";
    data.changes = {c, same};
    EXPECT_EQ(render_file_changes_note(data),
              "<file_changes>\nThe toolcall made the following changes to the file `a.txt`:\n```\n"
              "@@ -1,4 +1,4 @@\n  1\n- 2\n+ X\n  3\n  4\n"
              "@@ -8,3 +8,3 @@\n  8\n  9\n- 10\n+ Y\n"
              "\n```\nlint!"
              "The file `b.txt` no changed. Your version of the file may be outdated. Please use the 'view_files' tool "
              "toretrieve the latest file content.\n\n</file_changes>");
    c.new_content = "1\nX\n3\n4\n5\n6\nY\n8\n9\n10";  // four unchanged lines between changes: one hunk
    c.linter_error.reset();
    data.changes = {c};
    auto one = render_file_changes_note(data);
    EXPECT_NE(one.find("@@ -1,10 +1,10 @@\n"), std::string::npos) << one;
    EXPECT_NE(one.find("+ 10\n"), std::string::npos) << one;  // a last line without a break gets one
}

TEST(RuntimeHint, OneLinePerEnvironment) {
    EXPECT_EQ(render_runtime_environment_hint(std::vector<ide_command::RuntimeEnvironment>{}), "");
    // The commands come from the inner list, by name and without their versions. An environment
    // with an empty list still gets its line, with nothing after the colon, and a blank line parts
    // two environments.
    ide_command::RuntimeEnvironment node{"node", "20", std::nullopt, {{"node", "20", std::nullopt}, {"npm", "10", std::nullopt}}};
    ide_command::RuntimeEnvironment py{"python", "3.11", std::nullopt, {}};
    EXPECT_EQ(render_runtime_environment_hint({node}), "- node@20 has installed, available commands: node, npm\n");
    EXPECT_EQ(render_runtime_environment_hint({node, py}),
              "- node@20 has installed, available commands: node, npm\n\n- python@3.11 has installed, available "
              "commands: \n");
}

ToolcallResult result_of(ToolcallStatus status, bj::value data, std::string message = "") {
    return make_toolcall_result(status, std::move(message), std::move(data));
}

TEST(ResultTexts, SearchTodoAndMemento) {
    EXPECT_EQ(search_codebase_result_text(result_of(ToolcallStatus::success, bj::parse(R"({"result":"R","files":[]})"))),
              std::string(search_preamble) + "R");
    // Data that cannot be read as a search result leaves the preamble alone.
    EXPECT_EQ(search_codebase_result_text(result_of(ToolcallStatus::success, bj::value(3))), search_preamble);

    // Builds a successful result whose files are named f0, f1 and so on, each with lines numbered
    // from 1, so a line number in the text tells how far the output got.
    auto regex = [](int lines, int files = 1) {
        bj::array results;
        for (int f = 0; f < files; ++f) {
            bj::array ls;
            for (int i = 1; i <= lines; ++i) ls.push_back(bj::object{{"line_number", i}, {"content", "l"}});
            results.push_back(bj::object{{"file_path", "f" + std::to_string(f)}, {"lines", ls}});
        }
        return result_of(ToolcallStatus::success, bj::object{{"results", results}});
    };
    // The status is looked at first: the data is a valid result with one line, yet a failed search
    // gives no text.
    EXPECT_EQ(search_by_regex_result_text(result_of(ToolcallStatus::failed, regex(1).data), std::nullopt), "");
    EXPECT_EQ(search_by_regex_result_text(result_of(ToolcallStatus::success, bj::object{{"results", bj::array{}}}), std::nullopt),
              "// search result is empty.");
    EXPECT_EQ(search_by_regex_result_text(result_of(ToolcallStatus::success, bj::value("x")), std::nullopt), "");
    EXPECT_EQ(search_by_regex_result_text(regex(1), std::nullopt), "\nf0\n```\n1: l\n```\n\n");
    auto many = search_by_regex_result_text(regex(300), 29999);
    EXPECT_NE(many.find("201: l\n"), std::string::npos);
    EXPECT_EQ(many.find("202: l\n"), std::string::npos);
    EXPECT_TRUE(many.ends_with("...(more results not shown)")) << many.substr(many.size() - 60);
    auto exact = search_by_regex_result_text(regex(201), 100);
    EXPECT_EQ(exact.find("more results"), std::string::npos);
    EXPECT_NE(search_by_regex_result_text(regex(300), 30000).find("300: l"), std::string::npos);
    // Two result entries for the same path are put under one heading and one fence.
    auto merged = result_of(ToolcallStatus::success,
                            bj::parse(R"({"results":[{"file_path":"a","lines":[{"line_number":1,"content":"x"}]},)"
                                      R"({"file_path":"a","lines":[{"line_number":2,"content":"y"}]}]})"));
    EXPECT_EQ(search_by_regex_result_text(merged, std::nullopt), "\na\n```\n1: x\n2: y\n```\n\n");

    EXPECT_EQ(todo_write_result_text(result_of(ToolcallStatus::success, bj::parse(R"({"result":"T","todo_list":[]})"))), "T");
    EXPECT_EQ(todo_write_result_text(result_of(ToolcallStatus::success, nullptr)), "");

    auto memento = [](std::string text) {
        return result_of(ToolcallStatus::success, bj::object{{"shallow_memento_id", "i"}, {"user_id", "u"},
                                                             {"workspace_id", "w"}, {"memento", text}});
    };
    // The limit is inclusive: 2000 characters fit and 2001 are refused with the whole text shown
    // back.
    EXPECT_EQ(memento_result_text(memento(std::string(2000, 'm')), 2000),
              "Successfully rewrote shallow memento to 2000 characters");
    EXPECT_EQ(memento_result_text(memento(std::string(2001, 'm')), 2000),
              "REWRITE FAILED: memento is still TOO LONG (2001 characters > 2000 limit).\n<content>\n" +
                  std::string(2001, 'm') + "\n</content>\n\nIMPORTANT: The oversized memento content is shown above.");
    // 3000 bytes but 1000 characters, so a limit counted in bytes would wrongly refuse it.
    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += "\xE4\xB8\xAD";
    EXPECT_EQ(memento_result_text(memento(wide), 2000), "Successfully rewrote shallow memento to 1000 characters");
    EXPECT_EQ(memento_result_text(memento(""), 2000), "Successfully rewrote shallow memento to 0 characters");
    // Any status but a full success fails the rewrite here, with the result's own message as the
    // reason.
    EXPECT_EQ(memento_result_text(result_of(ToolcallStatus::partial_success, nullptr, "half"), 2000), "REWRITE FAILED: half");
    // Only the fixed head is compared, as the rest is the parser's own wording.
    EXPECT_TRUE(memento_result_text(result_of(ToolcallStatus::success, bj::object{}), 2000)
                    .starts_with("REWRITE FAILED: failed to parse entity: invalid params: deserialize params error: "));
}

TEST(CommandRules, RegexWordAndPhraseRules) {
    // Returns the second half of the match, the list of hits. No hit is an empty optional and not
    // an empty list, which is what Hits{} stands for below.
    auto hits = [](std::string command, std::vector<std::string> rules) {
        return match_command_rules(command, rules, ShellKind::bash).second;
    };
    using Hits = std::optional<std::vector<std::string>>;
    // A rule between slashes is a regular expression with flags after the last slash, and its hit
    // is just the matched text, here with the blank that \s took.
    EXPECT_EQ(hits("RM -rf x", {"/^rm\\s/i"}), (Hits{{"RM "}}));
    EXPECT_EQ(hits("echo rm", {"/^rm\\s/i"}), Hits{});
    EXPECT_EQ(hits("a foo b", {"/foo/g"}), (Hits{{"foo"}}));
    EXPECT_EQ(hits("echo /(/", {"/(/"}), (Hits{{"echo /(/"}}));  // does not compile: a phrase of the whole text
    // A plain word must equal a whole word of the command, so rm is found after sudo but not
    // inside "format" below. The hit is then the full command.
    EXPECT_EQ(hits("sudo rm -rf /tmp/x", {"rm"}), (Hits{{"sudo rm -rf /tmp/x"}}));
    EXPECT_EQ(hits("npm run format", {"rm"}), Hits{});
    // The line is split at the shell's operators first, so the hit is the one piece that matched
    // and not the whole line.
    EXPECT_EQ(hits("cd repo && git push origin main", {"git push"}), (Hits{{"git push origin main"}}));
    EXPECT_EQ(hits("git status", {"Git"}), (Hits{{"git status"}}));
    EXPECT_EQ(hits("echo \"a b", {"\"a b"}), (Hits{{"echo \"a b"}}));  // unclosed quote: a phrase rule
    // One hit for each rule, in the order of the rules: the first gives "rm x" and does not add
    // "rm y".
    EXPECT_EQ(hits("rm x; rm y", {"rm", "/rm/"}), (Hits{{"rm x", "rm"}}));
    EXPECT_EQ(hits("", {"rm"}), Hits{});
    EXPECT_EQ(hits("rm", {}), Hits{});
    EXPECT_TRUE(match_command_rules("rm x", {"rm"}, ShellKind::bash).first);
    // Empty pieces, as between the two semicolons, are dropped and blanks are trimmed.
    EXPECT_EQ(split_command_line("a; b;; a && c", ShellKind::bash), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89 \xD0\x96"), "\xC3\xA9t\xC3\xA9 \xD0\xB6");
    // Bad bytes come out as U+FFFD, so the lower-cased text is well formed.
    EXPECT_EQ(unicode_lower("A\x80\xC3"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
    std::string lit;
    EXPECT_TRUE(RE2::PartialMatch("foo_bar(x)", leading_literal_pattern()));
    EXPECT_TRUE(RE2::PartialMatch("(a|b)c", leading_group_pattern(), &lit));
    EXPECT_EQ(lit, "a|b");
}

// Quotes and backslashes inside a word are gone before the shell runs it: they hide no command
// from a list.
TEST(CommandRules, QuotingDoesNotHideACommandFromTheRules) {
    // The built-in list is used, so a change to its entries can change the outcome of both loops.
    const std::vector<std::string> red = run_policy::default_red_list();
    for (const char* command : {"r''m -rf x", "r\"\"m -rf x", "r\\m -rf x", "'rm' -rf x", "cd a && r'm' x",
                                "g''it push --force", "git push '--for'ce", "f''ind . -delete", "t\"runcate\" -s0 f"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(match_command_rules(command, red, ShellKind::bash).first);
    }
    // The other side of the rule: quotes around plain arguments must not cause a hit, and "cat
    // r''m.txt" joins to rm.txt, which is a word other than rm.
    for (const char* command : {"ls 'a b'", "echo \"hello\"", "npm run 'format'", "cat r''m.txt"}) {
        SCOPED_TRACE(command);
        EXPECT_FALSE(match_command_rules(command, red, ShellKind::bash).first);
    }
}

TEST(LineCounts, DiffCountsAdapterCountsAndRecounts) {
    FillChangeDiffInfo none;
    // The pair is added lines, then deleted ones. With no adapter given, one replaced line counts
    // once in each.
    EXPECT_EQ(run(count_changed_lines("a\nb\n", "a\nc\n", FileAction::modified, none)), (LineCounts{1, 1}));
    EXPECT_EQ(run(count_changed_lines("", "1\n2\n3\n", FileAction::added, none)), (LineCounts{3, 0}));
    // The adapter's numbers take the place of the diff's own: it sets only the insert count, so
    // the result is 7 and 0 and not 1 and 1. The lambda captures nothing, so its coroutine depends
    // on no captured state.
    FillChangeDiffInfo fixed = [](framework::tool::FileToolcallDataChange& c) -> boost::asio::awaitable<void> {
        c.diff_info.insert_line_count = 7;
        co_return;
    };
    EXPECT_EQ(run(count_changed_lines("a\n", "b\n", FileAction::modified, fixed)), (LineCounts{7, 0}));

    // Each state holds the old and the new content, and a missing side means the file did not
    // exist then. That gives the action: no old side is added, no new side is deleted, and equal
    // sides are unchanged.
    std::map<std::string, FileState> states{{"new", {std::nullopt, "x\ny\n"}}, {"same", {"q", "q"}}, {"gone", {"z\n", std::nullopt}}};
    std::map<std::string, FileLineEntry> store;
    LineCounts totals;
    // "absent" has no state and is passed over, which leaves three entries. The totals are 2 lines
    // from "new" and 1 from "gone".
    run(count_changed_lines_for_paths({"new", "same", "gone", "absent"}, states, store, totals, none));
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.at("new").file_action, FileAction::added);
    EXPECT_EQ(store.at("same").file_action, FileAction::unchanged);
    EXPECT_EQ(store.at("gone").file_action, FileAction::deleted);
    EXPECT_EQ(totals, (LineCounts{2, 1}));

    // A recount takes the stored counts out of the totals and puts the new ones in: 10 - 1 + 2
    // gives 11 added, and 10 - 1 + 1 leaves 10 deleted.
    CountedChange change{true, "a\n", "b\nc\n", FileAction::modified, {1, 1}};
    LineCounts t{10, 10};
    run(recount_change_lines(change, t, none));
    EXPECT_EQ(change.counts, (LineCounts{2, 1}));
    EXPECT_EQ(t, (LineCounts{11, 10}));
    // Taking the stored 5 out of a total of 1 would go below zero, which the recount avoids by
    // changing nothing.
    CountedChange big{true, "a\n", "a\n", FileAction::unchanged, {5, 0}};
    LineCounts small{1, 0};
    run(recount_change_lines(big, small, none));
    EXPECT_EQ(small, (LineCounts{1, 0}));  // stored 5 > 1 + 0: left alone
}

TEST(SessionContextSwitch, EnvironmentFirstThenTheModelsSwitch) {
    // Copied before the first setenv(), which may invalidate the pointer.
    const char* old = std::getenv("VEMO_ENABLE_USE_SESSION_CONTEXT");
    std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("VEMO_ENABLE_USE_SESSION_CONTEXT", "TRUE", 1);
    EXPECT_TRUE(session_context_enabled(std::nullopt));
    ::setenv("VEMO_ENABLE_USE_SESSION_CONTEXT", "1", 1);
    EXPECT_TRUE(session_context_enabled(std::nullopt));
    ::setenv("VEMO_ENABLE_USE_SESSION_CONTEXT", "False", 1);
    EXPECT_FALSE(session_context_enabled(std::nullopt));
    ::unsetenv("VEMO_ENABLE_USE_SESSION_CONTEXT");
    EXPECT_FALSE(session_context_enabled(std::nullopt));
    // The variable is unset by now, so the model's own setting decides.
    EXPECT_TRUE(session_context_enabled(bj::value(bj::object{{"v2_use_session_context", true}})));
    EXPECT_FALSE(session_context_enabled(bj::value(bj::object{{"v2_use_session_context", false}})));
    // Nothing is needed when it was unset before, since the case has already unset it.
    if (previous) ::setenv("VEMO_ENABLE_USE_SESSION_CONTEXT", previous->c_str(), 1);
}

}  // namespace
}  // namespace corvo::toolcall

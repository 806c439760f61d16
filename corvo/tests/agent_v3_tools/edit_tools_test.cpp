// The v3 Edit and MultiEdit tools over a temporary folder, and their replacement engine: target
// checks, match counting, line ranges and the diff counts of single and replace-all edits.
#include "domain/agent_v3/tools/edit_tool.hpp"

#include "file_tool_fakes.hpp"
#include "../agent_v3/tools/tool_test_support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using testing::always;
using testing::call_tool;
using testing::FolderEnvironment;
using testing::shown;

// This minimal schema has a visible effect: the tool quotes its serialized form in the failure for
// a call without parameters, so a change here also changes the text expected in
// RefusedEditsNameTheirReasonAndLeaveTheFile.
const bj::value schema = bj::parse(R"({"type":"object"})");

// The tool and the test share one environment. A switch the test flips after building the tool,
// such as snapshot_fails or fuzzy, therefore applies to the next call, and the test can inspect
// the same log and folder that the tool used.
std::shared_ptr<framework::tool::Tool> edit_over(std::shared_ptr<FolderEnvironment> env) {
    return framework::tool::make_tool<EditTool>("edit", schema, always(std::move(env)));
}
std::shared_ptr<framework::tool::Tool> multi_edit_over(std::shared_ptr<FolderEnvironment> env) {
    return framework::tool::make_tool<MultiEditTool>("multi edit", schema, always(std::move(env)));
}

bj::value edit_args(const std::string& path, const std::string& old_s, const std::string& new_s, bool all = false) {
    // Boost.JSON turns a braced list made up of string-and-value pairs into an object, which is
    // why no explicit object type is needed. replace_all is always sent, also when it is false.
    return bj::value{{"file_path", path}, {"old_string", old_s}, {"new_string", new_s}, {"replace_all", all}};
}

// The result must hold a value before this is called, because it is dereferenced unchecked; a
// FailResponse inside it makes std::get throw std::bad_variant_access. The reference points into
// r, so r has to outlive what is read through it.
const framework::tool::SuccessResponse& success(const framework::tool::ToolResult& r) {
    return std::get<framework::tool::SuccessResponse>(*r);
}

// ---- the engine ----

TEST(EditEngine, MatchesCountWithoutOverlapWhileLineRangesListEveryOccurrence) {
    EXPECT_EQ(count_matches("aaa", "aa"), 1u);
    EXPECT_EQ(match_line_ranges("aaa", "aa"), (LineRanges{{1, 1}, {1, 1}}));
    EXPECT_EQ(count_matches("x\nfoo\nfoo bar foo\n", "foo"), 3u);
    EXPECT_EQ(match_line_ranges("x\nfoo\nfoo bar foo\n", "foo"), (LineRanges{{2, 2}, {3, 3}, {3, 3}}));
    // An occurrence across a line break covers both lines.
    EXPECT_EQ(match_line_ranges("a\nb\nc", "a\nb"), (LineRanges{{1, 2}}));
    // An empty search text counts as no match at all, not as one match at every position. The
    // replace-all table below holds the engine to the same rule: an empty old text leaves the
    // content as it was.
    EXPECT_EQ(count_matches("abc", ""), 0u);
}

// A carriage return anywhere takes the line-length road; one at the very end moves no line, so
// both roads must give the same ranges.
TEST(EditEngine, LineRangesAgreeWithAndWithoutACarriageReturn) {
    const struct {
        std::string content, old_s;
    } cases[] = {
        {"foo", "foo"},
        {"\n\nfoo\n", "foo"},
        {"foo\nfoo\n\nxfoofoo", "foo"},
        {"a\nb\na\nb\n", "a\nb"},
        {"a\nb\na\nb\n", "b\n"},
        {"x\n\n\ny\n\n\n", "\n\n"},   // overlapping matches made of line breaks
        {"aaaa\naaa", "aa"},
        {"none here\n", "foo"},
    };
    // Each case compares the function with itself on two inputs, so this loop proves only that
    // both roads agree. The fixed ranges after the loop tie the result to actual line numbers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content + " / " + c.old_s);
        EXPECT_EQ(match_line_ranges(c.content, c.old_s), match_line_ranges(c.content + "\r", c.old_s));
    }
    EXPECT_EQ(match_line_ranges("x\n\n\ny\n", "\n\n"), (LineRanges{{1, 2}, {2, 3}}));
    // A long text, with runs of empty lines and long lines between the matches.
    std::string long_text;
    // The divisors mix the line shapes without a short common period. A multiple of 7 wins over a
    // multiple of 5, so i = 35 gives the "pin and pin" line, of which only the second "pin" is
    // followed by a break and matches "pin\n".
    for (int i = 0; i < 3000; ++i) {
        long_text += i % 7 == 0 ? "pin and pin\n" : i % 5 == 0 ? std::string(300, 'x') + "\n" : "\n";
        if (i % 11 == 0) long_text += "pin\n\n";
    }
    long_text += "pin\n";
    const auto ranges = match_line_ranges(long_text, "pin\n");
    EXPECT_EQ(ranges, match_line_ranges(long_text + "\r", "pin\n"));
    ASSERT_FALSE(ranges.empty());
    // The text ends in a matching "pin\n", so the last match starts on the last line that has a
    // break. That line's number equals the number of breaks in the whole text, which gives an
    // expectation independent of the engine.
    EXPECT_EQ(ranges.back().first, static_cast<std::uint64_t>(std::count(long_text.begin(), long_text.end(), '\n')));
    EXPECT_EQ(edit_line_counts(long_text, "pin\n", "a\nb\n", true),
              edit_line_counts(long_text + "\r", "pin\n", "a\nb\n", true));
}

// Line breaks are counted sixteen bytes at a time: matches after runs of every length around a
// block, a partial block and the lanes' periodic sum must land on the line a plain count gives.
TEST(EditEngine, LineRangesCountEveryBreakAcrossBlocks) {
    for (const std::size_t run : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 495u, 496u, 497u, 511u, 512u, 513u, 1000u}) {
        for (const char filler : {'\n', 'x'}) {
            std::string text = "pin";
            for (int i = 0; i < 3; ++i) {
                // With the '\n' filler the whole run is line breaks. With 'x' only every third
                // character is one, starting with the first, so a run of 4 reads break, x, x,
                // break.
                for (std::size_t k = 0; k < run; ++k) text += k % 3 == 0 ? '\n' : filler;
                text += "pin";
            }
            SCOPED_TRACE(std::to_string(run) + (filler == 'x' ? " sparse" : " dense"));
            LineRanges expected;
            for (std::size_t at = text.find("pin"); at != std::string::npos; at = text.find("pin", at + 1)) {
                // The plain count: breaks in front of the match, plus one. "pin" holds no break
                // itself, so first and last line are equal. Recounting from the start for each
                // match is slow, but it shares no logic with the code under test.
                const auto line = 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.begin() + at, '\n'));
                expected.emplace_back(line, line);
            }
            EXPECT_EQ(match_line_ranges(text, "pin"), expected);
        }
    }
}

TEST(EditEngine, ReplaceAllBuildsTheWholeText) {
    // Matching runs from left to right without overlap, so "aaaa" holds two "aa" and becomes "bb".
    // In "aaab aab" the attempt at offset 0 fails on its third character, and the match at offset
    // 1 must still be found. Inserted text is not searched again, otherwise replacing "\n" by
    // "\r\n" would find its own output.
    const struct {
        std::string content, old_s, new_s, replaced;
    } cases[] = {
        {"foo bar foo", "foo", "x", "x bar x"},
        {"foofoo", "foo", "", ""},
        {"aaaa", "aa", "b", "bb"},
        {"abc", "zz", "y", "abc"},
        {"ab", "ab", "a much longer text", "a much longer text"},
        {"-a-a-", "a", "<\n>", "-<\n>-<\n>-"},
        {"abc", "", "x", "abc"},
        {"aaab aab", "aab", "-", "a- -"},
        {"<a long needle of many bytes> and <a long needle of many bytez>", "<a long needle of many bytes>", "n",
         "n and <a long needle of many bytez>"},
        {"x\ny\n", "\n", "\r\n", "x\r\ny\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content + " / " + c.old_s + " -> " + c.new_s);
        // The content is passed in and the path only names the change; this test creates no file
        // at "/f". The returned change carries the text before and after the replacement, and both
        // are checked.
        const auto change = replace_all_occurrences("/f", c.content, c.old_s, c.new_s);
        EXPECT_EQ(change.new_content, c.replaced);
        EXPECT_EQ(change.old_content, c.content);
    }
}

TEST(EditEngine, CoveredLinesMergeOverlappingAndAdjacentRanges) {
    EXPECT_EQ(count_covered_lines({}), 0u);
    EXPECT_EQ(count_covered_lines({{5, 6}, {1, 2}}), 4u);
    EXPECT_EQ(count_covered_lines({{1, 2}, {3, 3}}), 3u);   // adjacent: one group 1..3
    EXPECT_EQ(count_covered_lines({{1, 4}, {2, 3}}), 4u);   // contained
    EXPECT_EQ(count_covered_lines({{1, 1}, {3, 3}}), 2u);
}

// Every replaced range spans the new text's lines: a one-line match replaced by three lines inserts
// three lines each time (counting by the old range's length alone undercounts).
TEST(EditEngine, ReplaceAllInsertCountSpansTheNewTextOfEveryReplacement) {
    const struct {
        std::string content, old_s, new_s;
        std::uint64_t inserted, deleted;
    } cases[] = {
        {"foo\nbar\nfoo\n", "foo", "a\nb\nc", 6, 2},
        {"foo\nbar\nfoo\n", "foo", "x", 2, 2},
        {"foo foo\n", "foo", "a\nb", 3, 1},          // two on one line: the new text runs over 3 lines
        {"a\nfoo\nb\nfoo\n", "foo\n", "", 0, 2},     // removed lines insert nothing
        {"k\nold1\nold2\nk\nold1\nold2\n", "old1\nold2", "new", 2, 4},
        {"gamma gamma\n", "gamma", "three\n", 2, 1},  // a trailing line break adds no line of its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content + " / " + c.old_s + " -> " + c.new_s);
        const auto [inserted, deleted] = edit_line_counts(c.content, c.old_s, c.new_s, true);
        EXPECT_EQ(inserted, c.inserted);
        EXPECT_EQ(deleted, c.deleted);
    }
    // A single replacement counts the lines of both texts.
    EXPECT_EQ(edit_line_counts("foo\n", "foo", "a\nb\nc", false), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));
}

TEST(EditEngine, TargetChecksComeInTheirOrder) {
    FolderEnvironment env;
    env.put("a.txt", "text");
    // The fields follow the parameter order of validate_edit_target, with the new text before the
    // old one, the reverse of edit_args. The first case also has a missing parent but must report
    // the equal texts, which shows that this check comes first.
    const struct {
        std::string path, new_s, old_s;
        std::optional<std::string> failure;
    } cases[] = {
        {env.path("missing/x.txt"), "same", "same", "No changes to make: old_string and new_string are exactly the same"},
        {env.root.string(), "b", "a", "Cannot edit folder."},
        {"x.txt", "b", "a", "File's parent does not exist."},
        {env.path("missing/x.txt"), "b", "a", "File's parent is not a folder."},
        {env.path("a.txt/x.txt"), "b", "a", "File's parent is not a folder."},
        {env.path("new.txt"), "b", "a", "File does not exist."},
        {env.path("new.txt"), "b", "", std::nullopt},
        {env.path("a.txt"), "b", "a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_edit_target(c.path, c.new_s, c.old_s), c.failure) << c.path;
    // The first argument is the file's present content, the second the old_string. An empty
    // old_string asks for a new file, so it is refused only when there is content to lose; an
    // existing empty file may be filled this way.
    EXPECT_EQ(check_new_file_target("x", ""), "Cannot create new file - file already exists.");
    EXPECT_EQ(check_new_file_target("", ""), std::nullopt);
    EXPECT_EQ(check_new_file_target("x", "x"), std::nullopt);
}

// ---- Edit ----

TEST(EditTool, OneReplacementWritesTheFileAndShowsANumberedSnippet) {
    auto env = std::make_shared<FolderEnvironment>();
    std::string text;
    // Twelve lines make the line numbers reach two digits, so the snippet has to pad " 6" to the
    // width of "10". They also leave lines in front of the snippet that must not be shown.
    for (int i = 1; i <= 12; ++i) text += "line " + std::to_string(i) + "\n";
    env->put("a.txt", text);
    auto tool = edit_over(env);

    auto result = call_tool(*tool, edit_args(env->path("a.txt"), "line 10\n", "ten\n"));
    ASSERT_TRUE(result && std::holds_alternative<framework::tool::SuccessResponse>(*result)) << shown(result);
    EXPECT_NE(env->get("a.txt")->find("line 9\nten\nline 11\n"), std::string::npos);
    // Snapshot before the write.
    EXPECT_EQ(env->log.back(), "write " + env->path("a.txt"));
    // The order matters because the snapshot is what a failed write is rolled back to. "call-7" is
    // the fixed tool call id of the fake environment, used here as the snapshot key.
    EXPECT_EQ(env->log[env->log.size() - 2], "snapshot call-7");
    // Index 9 replaced: the snippet lists indices 5 to 11, numbered to 2 columns.
    EXPECT_EQ(shown(result), "The file " + env->path("a.txt") +
                                 " has been updated. Here's the result of running `cat -n` on a snippet of the edited "
                                 "file:\n\n 6\u2192line 6\n 7\u2192line 7\n 8\u2192line 8\n 9\u2192line 9\n10\u2192ten\n"
                                 "11\u2192line 11\n12\u2192line 12");
    const auto& data = success(result).original_result.at("data");
    EXPECT_EQ(data.at("replace_first_line"), 9);
    EXPECT_EQ(data.at("replace_last_line"), 10);
    EXPECT_EQ(data.at("changes").at(0).at("file_action"), "modified");
    EXPECT_EQ(data.at("changes").at(0).at("diff_info").at("insert_line_count"), 1);
    // The stored result keeps no file texts.
    EXPECT_EQ(success(result).display_result.at("data").at("changes").at(0).at("old_content"), "");
    EXPECT_EQ(success(result).display_result.at("data").at("changes").at(0).at("new_content"), "");
    EXPECT_EQ(data.at("can_show_diff"), true);
}

TEST(EditTool, ReplaceAllReplacesEveryOccurrenceAndCountsTheLines) {
    auto env = std::make_shared<FolderEnvironment>();
    env->put("a.txt", "foo\nbar\nfoo\n");
    auto tool = edit_over(env);
    auto result = call_tool(*tool, edit_args(env->path("a.txt"), "foo", "a\nb", true));
    ASSERT_TRUE(result) << shown(result);
    EXPECT_EQ(env->get("a.txt"), "a\nb\nbar\na\nb\n");
    EXPECT_EQ(shown(result), "The file " + env->path("a.txt") +
                                 " has been updated. All occurrences of 'foo' were successfully replaced with 'a\nb'.");
    const auto& data = success(result).original_result.at("data");
    // A replace-all can touch several places, so there is no single edited span to report and both
    // fields are null.
    EXPECT_TRUE(data.at("replace_first_line").is_null());
    EXPECT_TRUE(data.at("replace_last_line").is_null());
    EXPECT_EQ(data.at("changes").at(0).at("diff_info").at("insert_line_count"), 4);
    EXPECT_EQ(data.at("changes").at(0).at("diff_info").at("delete_line_count"), 2);
}

TEST(EditTool, RefusedEditsNameTheirReasonAndLeaveTheFile) {
    auto env = std::make_shared<FolderEnvironment>();
    env->put("a.txt", "foo\nfoo\n");
    env->put("full.txt", "content");
    auto tool = edit_over(env);
    // All cases run against the same two files, so a refusal that still wrote something would also
    // disturb the cases after it. The second case needs "foo" to be present exactly twice.
    const struct {
        bj::value args;
        std::string text;
    } cases[] = {
        {edit_args(env->path("a.txt"), "gone", "x"), "fail: String to replace not found in file.\nString: gone"},
        {edit_args(env->path("a.txt"), "foo", "x"),
         "fail: Found 2 matches of the string to replace, but replace_all is false. To replace all occurrences, set "
         "replace_all to true. To replace only one occurrence, please provide more context to uniquely identify the "
         "instance.\nString: foo"},
        {edit_args(env->path("a.txt"), "foo", "foo"),
         "fail: No changes to make: old_string and new_string are exactly the same"},
        {edit_args(env->path("full.txt"), "", "x"), "fail: Cannot create new file - file already exists."},
        {edit_args(env->path("nowhere/b.txt"), "a", "b"), "fail: File's parent is not a folder."},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(call_tool(*tool, c.args)), c.text) << bj::serialize(c.args);
    EXPECT_EQ(env->get("a.txt"), "foo\nfoo\n");
    // The fake stores a snapshot as soon as an update succeeds, so an empty map means that the
    // refusals came before the snapshot step.
    EXPECT_EQ(env->snapshots.size(), 0u);
    EXPECT_EQ(shown(call_tool(*tool, std::nullopt)),
              "fail: invalid param for tool Edit expect param_type {\"type\":\"object\"}");
}

// A file the IDE's encoding does not decode is not changed from its lossy reading, by either tool.
TEST(EditTool, AFileThatDoesNotDecodeIsLeftAsItIs) {
    auto env = std::make_shared<FolderEnvironment>();
    env->put("latin.txt", "caf\xE9 one\n");
    // The environment compares the complete path it is asked to read, so the full path is
    // registered here and not the bare file name.
    env->undecodable.insert(env->path("latin.txt"));
    EXPECT_EQ(shown(call_tool(*edit_over(env), edit_args(env->path("latin.txt"), "one", "two"))),
              "fail: " + env->path("latin.txt") + " does not decode");
    bj::value multi{{"file_path", env->path("latin.txt")},
                    {"edits", bj::array{bj::object{{"old_string", "one"}, {"new_string", "two"}}}}};
    EXPECT_EQ(shown(call_tool(*multi_edit_over(env), multi)), "fail: " + env->path("latin.txt") + " does not decode");
    EXPECT_EQ(env->get("latin.txt"), "caf\xE9 one\n");
    EXPECT_EQ(env->snapshots.size(), 0u);
}

TEST(EditTool, APathOutsideTheWorkspaceIsRefusedAndTheSnapshotRolledBack) {
    auto env = std::make_shared<FolderEnvironment>();
    FolderEnvironment outside;  // another folder, not the workspace
    outside.put("o.txt", "keep me\n");
    auto tool = edit_over(env);
    auto result = call_tool(*tool, edit_args(outside.path("o.txt"), "keep", "lose"));
    // The refusal comes from the environment's write_change and not from the target checks. The
    // snapshot has been taken by then, which is why it must be rolled back.
    EXPECT_EQ(shown(result), "fail: Write file " + outside.path("o.txt") + " failed: outside the workspace");
    EXPECT_EQ(outside.get("o.txt"), "keep me\n");
    // Guards the index below, since size() - 3 would wrap around for a shorter log. The last three
    // entries are the snapshot, the attempted write and the rollback.
    ASSERT_GE(env->log.size(), 3u);
    EXPECT_EQ(env->log[env->log.size() - 3], "snapshot call-7");
    EXPECT_EQ(env->log.back(), "rollback call-7");

    // A failed snapshot update writes nothing.
    env->snapshot_fails = true;
    env->put("a.txt", "x\n");
    EXPECT_EQ(shown(call_tool(*tool, edit_args(env->path("a.txt"), "x", "y"))), "fail: update snapshot failed");
    EXPECT_EQ(env->get("a.txt"), "x\n");
}

TEST(EditTool, NewFilesCarriageReturnsAndVirtualPaths) {
    auto env = std::make_shared<FolderEnvironment>();
    auto tool = edit_over(env);
    // A new file from an empty old_string.
    auto created = call_tool(*tool, edit_args(env->path("new.txt"), "", "one\ntwo\n"));
    ASSERT_TRUE(created) << shown(created);
    EXPECT_EQ(env->get("new.txt"), "one\ntwo\n");
    EXPECT_EQ(success(created).original_result.at("data").at("changes").at(0).at("file_action"), "added");
    // The new text starts at index 0 and holds two line breaks, so the end index is 2, by the same
    // rule as for a replacement.
    EXPECT_EQ(success(created).original_result.at("data").at("replace_last_line"), 2);

    // LF text in a CR LF file: the edit goes through, its new text in CR LF.
    env->put("crlf.txt", "a\r\nb\r\nc\r\n");
    // The old text "a\nb" does not occur byte for byte in "a\r\nb", so the tool has to bridge the
    // line endings. The untouched last line shows that the rest of the file keeps its form.
    ASSERT_TRUE(call_tool(*tool, edit_args(env->path("crlf.txt"), "a\nb", "x\ny")));
    EXPECT_EQ(env->get("crlf.txt"), "x\r\ny\r\nc\r\n");

    // With the gate open, a product path is resolved and the change shows the model's path.
    env->virtual_paths = true;
    env->put("docs/spec.md", "draft\n");
    auto result = call_tool(*tool, edit_args("vemo://spec.md", "draft", "final"));
    ASSERT_TRUE(result) << shown(result);
    EXPECT_EQ(env->get("docs/spec.md"), "final\n");
    const auto& data = success(result).original_result.at("data");
    // Two paths are reported on purpose: changes keeps the path the model used, while edit_change
    // holds the resolved path on disk.
    EXPECT_EQ(data.at("changes").at(0).at("file_path"), "vemo://spec.md");
    EXPECT_EQ(data.at("edit_change").at("file_path"), bj::value(env->path("docs/spec.md")));
    // The fake refuses to resolve any path containing "bad", and the tool must pass that error on
    // unchanged behind "fail: ".
    EXPECT_EQ(shown(call_tool(*tool, edit_args("vemo://bad.md", "a", "b"))),
              "fail: [cfs_resolve] CFS error (code=3): no such product");

    // The loose match finds a block written with other white space.
    env->fuzzy = true;
    // The file has two spaces after "int" and the old text one, so an exact search finds nothing.
    // The new text is written as given, hence the single space in the result.
    env->put("f.txt", "int  x = 1;\n");
    ASSERT_TRUE(call_tool(*tool, edit_args(env->path("f.txt"), "int x = 1;", "int x = 2;")));
    EXPECT_EQ(env->get("f.txt"), "int x = 2;\n");
}

// ---- MultiEdit ----

bj::value multi_args(const std::string& path, std::vector<std::tuple<std::string, std::string, bool>> edits) {
    // Each tuple is old text, new text and replace_all. The array keeps the order of the vector,
    // and the tool applies the edits in that order.
    bj::array list;
    for (auto& [o, n, all] : edits) list.push_back(bj::value{{"old_string", o}, {"new_string", n}, {"replace_all", all}});
    return bj::value{{"file_path", path}, {"edits", std::move(list)}};
}

TEST(MultiEditTool, AppliesEditsInOrderAndWritesOnce) {
    auto env = std::make_shared<FolderEnvironment>();
    env->put("a.txt", "alpha beta\ngamma gamma\n");
    auto tool = multi_edit_over(env);
    auto result = call_tool(*tool, multi_args(env->path("a.txt"), {{"alpha", "one", false},
                                                                   {"gamma", "three\n", true},
                                                                   {"beta", "two", false}}));
    ASSERT_TRUE(result) << shown(result);
    EXPECT_EQ(env->get("a.txt"), "one two\nthree\n three\n\n");
    EXPECT_EQ(shown(result), "Applied 3 edit to " + env->path("a.txt") +
                                 ":\n\n1. Replaced \"alpha\" with \"one\"\n2. Replaced \"gamma\" with \"three\n\"\n"
                                 "3. Replaced \"beta\" with \"two\"\n");
    const auto& change = success(result).original_result.at("data").at("changes").at(0);
    EXPECT_EQ(change.at("file_action"), "modified");
    // 1 + 1 for the single edits; the replace-all covers line 2 before and lines 2 and 3 after.
    EXPECT_EQ(change.at("diff_info").at("delete_line_count"), 3);
    EXPECT_EQ(change.at("diff_info").at("insert_line_count"), 4);
    EXPECT_EQ(std::count(env->log.begin(), env->log.end(), "write " + env->path("a.txt")), 1);
}

TEST(MultiEditTool, ChecksUseTheTextFromBeforeTheEdits) {
    auto env = std::make_shared<FolderEnvironment>();
    env->put("a.txt", "one\n");
    auto tool = multi_edit_over(env);
    // The second text only exists after the first edit.
    EXPECT_EQ(shown(call_tool(*tool, multi_args(env->path("a.txt"), {{"one", "two", false}, {"two", "three", false}}))),
              "fail: String to replace not found in file.\nString: two");
    // The first edit alone would have been valid. Because the second one fails its check, neither
    // is applied.
    EXPECT_EQ(env->get("a.txt"), "one\n");
    // An edit whose text an earlier edit removed changes nothing.
    ASSERT_TRUE(call_tool(*tool, multi_args(env->path("a.txt"), {{"one", "1", false}, {"one", "uno", false}})));
    // Both edits pass the check, since "one" is in the original text. Once the first has replaced
    // it, the second finds nothing and is passed over without an error, so the file holds "1" and
    // not "uno".
    EXPECT_EQ(env->get("a.txt"), "1\n");
    EXPECT_EQ(shown(call_tool(*tool, multi_args(env->path("missing.txt"), {{"a", "b", false}}))),
              "fail: File not found: " + env->path("missing.txt"));
    EXPECT_EQ(shown(call_tool(*tool, multi_args("relative.txt", {{"a", "b", false}}))), "fail: Invalid path");
    // No edits: the file is written unchanged.
    auto none = call_tool(*tool, multi_args(env->path("a.txt"), {}));
    EXPECT_EQ(shown(none), "Applied 0 edit to " + env->path("a.txt") + ":\n\n");
}

}  // namespace
}  // namespace corvo::agent_v3::tools

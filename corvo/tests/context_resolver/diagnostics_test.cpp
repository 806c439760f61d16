// The diagnostics formatter, the records' identities and the document range.

#include "domain/diagnostic/diagnostic_format.hpp"
#include "domain/diagnostic/diagnostic_records.hpp"
#include "domain/diagnostic/diagnostic_service.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace corvo::diagnostic;

// Makes a one-character diagnostic at column 1 of the given 1-based line. The default severity 8
// is an error and 4 is a warning; `source` is left as it is, and tests that care about it set it
// themselves.
GetDiagnosticsRightResult diag(std::uint64_t line, std::string message, std::int64_t severity = 8) {
    GetDiagnosticsRightResult d;
    d.uri = "/w/a.ts";
    d.range = {line, 1, line, 2};
    d.message = std::move(message);
    d.severity = severity;
    return d;
}

// Line n holds "l" and its number, counted from 1, so expected output can be written from line
// numbers alone. Every line, the last included, ends in a newline.
std::string numbered_document(int lines) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += "l" + std::to_string(i) + "\n";
    return text;
}

// Renders numbered_document's lines the way the formatter prints code: code({1, 2}) is "1\t|
// l1\n2\t| l2\n". It adds no error lines or separators; the cases put those in by hand.
std::string code(std::initializer_list<int> lines) {
    std::string out;
    for (int n : lines) out += std::to_string(n) + "\t| l" + std::to_string(n) + "\n";
    return out;
}

// The block shows up to three lines before an error, its own line, the error text, and up to three
// lines after it. Errors are taken in the order given, not sorted.
TEST(DiagnosticMentionBlock, ShowsErrorsInsideTheirCode) {
    const std::string doc = numbered_document(30);
    struct Case {
        const char* name;
        std::vector<GetDiagnosticsRightResult> items;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, ""},
        {"only warnings", {diag(3, "w", 4), diag(4, "u", 1024)}, ""},
        {"line 1 has no context before", {diag(1, "e")}, code({1}) + "Err\t| e\n" + code({2, 3, 4})},
        {"line 2 shows line 1", {diag(2, "e")}, code({1, 2}) + "Err\t| e\n" + code({3, 4, 5})},
        {"two on one line", {diag(5, "a"), diag(5, "b")},
         code({2, 3, 4, 5}) + "Err\t| a\n" + "Err\t| b\n" + code({6, 7, 8})},
        {"far apart: separator", {diag(10, "a"), diag(20, "b")},
         code({7, 8, 9, 10}) + "Err\t| a\n" + code({11, 12, 13}) + "\n" + code({17, 18, 19, 20}) + "Err\t| b\n" +
             code({21, 22, 23})},
        {"seven apart: no separator", {diag(10, "a"), diag(17, "b")},
         code({7, 8, 9, 10}) + "Err\t| a\n" + code({11, 12, 13, 14, 15, 16, 17}) + "Err\t| b\n" + code({18, 19, 20})},
        {"earlier line follows", {diag(10, "a"), diag(3, "b")},
         code({7, 8, 9, 10}) + "Err\t| a\nErr\t| b\n" + code({11, 12, 13})},
        {"beyond the document: after-context from the top", {diag(40, "e")}, "Err\t| e\n" + code({1, 2, 3})},
        {"multi-line message kept", {diag(1, "x\ny")}, code({1}) + "Err\t| x\ny\n" + code({2, 3, 4})},
    };
    for (const auto& c : cases) EXPECT_EQ(format_mention_linter_errors(c.items, doc), c.expected) << c.name;
}

TEST(DiagnosticMentionBlock, CutsAtTwentyErrorsLongLinesAndLongMessages) {
    const std::string doc = numbered_document(200);
    std::vector<GetDiagnosticsRightResult> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(diag(static_cast<std::uint64_t>(1 + 8 * i), "e"));
    EXPECT_FALSE(format_mention_linter_errors(twenty, doc).ends_with("more linter errors are truncated"));
    auto with_hint = twenty;
    // The 21st item is a hint, which this block does not show, yet it is enough to bring up the
    // notice. The limit therefore looks at items, not just at the errors printed.
    with_hint.push_back(diag(190, "h", 1));
    const auto cut = format_mention_linter_errors(with_hint, doc);
    EXPECT_TRUE(cut.ends_with("\nmore linter errors are truncated")) << cut;
    EXPECT_EQ(cut.find("Err\t| h"), std::string::npos);

    const std::string hundred(100, 'x');
    // The first line has exactly 100 characters and stays whole; the second has 101 and is cut to
    // 100 with a marker. The final newline does not count as a third line, so nothing follows the
    // error.
    const std::string long_doc = hundred + "\n" + hundred + "y\n";
    EXPECT_EQ(format_mention_linter_errors({diag(2, "e")}, long_doc),
              "1\t| " + hundred + "\n2\t| " + hundred + " [more code is truncated]\nErr\t| e\n");

    const std::string thousand(1000, 'm');
    // With an empty document just the error text is printed, which isolates the message limit:
    // 1000 characters pass, and the 1001st is replaced by dots.
    EXPECT_EQ(format_mention_linter_errors({diag(5, thousand)}, ""), "Err\t| " + thousand + "\n");
    EXPECT_EQ(format_mention_linter_errors({diag(5, thousand + "z")}, ""), "Err\t| " + thousand + "......\n");
    // Characters, not bytes: 1000 two-byte characters stay whole.
    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(format_mention_linter_errors({diag(5, wide)}, ""), "Err\t| " + wide + "\n");
}

TEST(DiagnosticMentionBlock, StopsOnceTheTextPassesItsBudget) {
    // Each error brings seven lines of about 96 bytes plus its own text, some 680 bytes. Fifteen
    // of them would exceed 10,000 bytes, so the size budget has to stop the output. Fifteen is
    // also below the limit of twenty items, so the notice cannot come from that rule.
    std::string doc;
    for (int i = 1; i <= 400; ++i) doc += std::string(90, 'a') + "\n";
    std::vector<GetDiagnosticsRightResult> items;
    for (int i = 0; i < 15; ++i) items.push_back(diag(static_cast<std::uint64_t>(10 + 20 * i), "e"));
    const auto text = format_mention_linter_errors(items, doc);
    EXPECT_TRUE(text.ends_with("more linter errors are truncated"));
    // An upper bound rather than an exact size; it allows about five of the blocks described
    // above.
    EXPECT_LT(text.size(), 3400u);
}

// The formatter's fixed request, repeated word for word. Its leading newline makes the blank line
// after the error list, so the expected texts below depend on both its first and last character.
const std::string fix_request =
    "\nPlease fix the linter errors if it is clear how to (or you can easily figure out how to). Do not make "
    "uneducated guesses. And do not loop more than 3 times on fixing linter errors on the same file.\n";

TEST(DiagnosticEditFileBlock, ListsErrorsWhenSomethingIsNew) {
    std::vector<GetDiagnosticsRightResult> now = {diag(3, "bad\nthing"), diag(4, "warn", 4), diag(9, "worse")};
    auto block = format_edit_file_linter_errors(now, std::nullopt);
    // A line break inside a message becomes two spaces, so that each error stays on one line.
    EXPECT_EQ(block.text, "\n<linter_error>\nLine 3: bad  thing, severity: Error\nLine 9: worse, severity: Error\n" +
                              fix_request + "\n</linter_error>\n");
    ASSERT_EQ(block.shown.size(), 2u);
    // `shown` carries the flattened message, matching what was printed and not the original text.
    EXPECT_EQ(block.shown[0].message, "bad  thing");

    // Nothing is new compared with itself, so the block is empty even though the errors are still
    // there.
    auto same = format_edit_file_linter_errors(now, now);
    EXPECT_EQ(same.text, "");
    EXPECT_TRUE(same.shown.empty());

    auto before = now;
    // A new warning is enough to trigger the block, but the block then lists the two errors and
    // not the warning. Novelty is judged over all diagnostics, the listing over errors alone.
    now.push_back(diag(12, "new warning", 4));
    EXPECT_EQ(format_edit_file_linter_errors(now, before).shown.size(), 2u);
    // New, but without an error there is nothing to list, so no text comes out.
    EXPECT_EQ(format_edit_file_linter_errors({diag(1, "w", 4)}, std::nullopt).text, "");

    std::vector<GetDiagnosticsRightResult> many;
    for (int i = 1; i <= 21; ++i) many.push_back(diag(static_cast<std::uint64_t>(i), "e"));
    EXPECT_NE(format_edit_file_linter_errors(many, std::nullopt)
                  .text.find("Line 20: e, severity: Error\nmore linter errors are truncated\n\n\nPlease fix"),
              std::string::npos);
}

TEST(DiagnosticNewDiagnostics, ComparesEverythingButTheSource) {
    auto a = diag(3, "m");
    auto other_source = a;
    other_source.source = "eslint";
    auto other_column = a;
    other_column.range.end_column = 9;
    auto no_uri = a;
    no_uri.uri.reset();
    // The first argument is the earlier state, the second the current one. A diagnostic that
    // differs just in its source is the same diagnostic.
    EXPECT_TRUE(find_new_diagnostics({a}, {other_source}).none);
    // The entries found are dereferenced after the call, so the current list is a named variable
    // that outlives them, not a temporary as in the check above.
    const std::vector<GetDiagnosticsRightResult> current = {other_source, other_column, no_uri};
    auto found = find_new_diagnostics({a}, current);
    ASSERT_EQ(found.items.size(), 2u);
    // Both remaining differences, the end column and the missing uri, count as new, and they come
    // back in the order of the current list.
    EXPECT_EQ(*found.items[0], other_column);
    EXPECT_EQ(*found.items[1], no_uri);
}

TEST(DiagnosticReminder, ShowsEverySeverityAndCutsAtAThousand) {
    // One diagnostic for each symbol: 1, 2, 4 and 8 have their own, and 3 stands for a severity
    // outside these and gets the dot.
    std::vector<GetDiagnosticsRightResult> now = {diag(2, "h", 1), diag(3, "i", 2), diag(4, "w", 4),
                                                  diag(5, "e\nx", 8), diag(6, "u", 3)};
    // The earlier state is the last argument here; when nothing is new the reminder is empty,
    // without even its tags.
    EXPECT_EQ(format_new_diagnostics_reminder(now, "/w/a.ts", now), "");
    // Unlike the edit-file block, this one lists every severity given here. Messages are flattened
    // in the same way: "e\nx" becomes "e  x".
    EXPECT_EQ(format_new_diagnostics_reminder(now, "/w/a.ts", {}),
              "\n<system-reminder>\n<new-diagnostics>The following new diagnostic issues were detected:\n/w/a.ts\n"
              "  \u2605 [Line 2:1] h\n  \u2139 [Line 3:1] i\n  \u26A0 [Line 4:1] w\n  \u2718 [Line 5:1] e  x\n"
              "  \u25CF [Line 6:1] u\n</new-diagnostics>\n</system-reminder>");
    std::vector<GetDiagnosticsRightResult> many;
    // One over the limit of a thousand. The notice is followed directly by the closing tag, while
    // an uncut list ends in a newline first.
    for (int i = 1; i <= 1001; ++i) many.push_back(diag(static_cast<std::uint64_t>(i), "w", 4));
    const auto text = format_new_diagnostics_reminder(many, "f", {});
    EXPECT_NE(text.find("[Line 1000:1] w\n  more diagnostics are truncated</new-diagnostics>"), std::string::npos);
    EXPECT_EQ(text.find("[Line 1001:"), std::string::npos);
}

TEST(DiagnosticSelection, MatchesFileAndLineWindow) {
    auto inside = diag(10, "in");
    auto across = diag(10, "across");
    across.range.end_line_number = 12;
    auto before = diag(9, "before");
    auto other_file = diag(10, "other");
    // The same file written as a URI. Matching compares the strings as they are, so this does not
    // match "/w/a.ts".
    other_file.uri = "file:///w/a.ts";
    auto warning = diag(10, "warning", 4);
    // An unknown severity passes the error threshold, where a warning does not.
    auto unknown = diag(10, "unknown", 1024);
    std::vector<GetDiagnosticsRightResult> all = {inside, across, before, other_file, warning, unknown};
    // The window starts at column 50 while the diagnostics sit at columns 1 to 2, yet `inside` is
    // selected: lines count and columns do not. The second lookup has neither file nor range and
    // selects nothing.
    std::vector<DiagnosticLookup> window = {{"/w/a.ts", EditorRange{10, 50, 11, 1}}, {std::nullopt, std::nullopt}};
    EXPECT_EQ(select_diagnostics_for_files(all, DiagnosticSeverity::error, window),
              (std::vector<GetDiagnosticsRightResult>{inside, unknown}));
    // Without a range the whole file is taken. Of the six, just the one under the other uri falls
    // away.
    EXPECT_EQ(select_diagnostics_for_files(all, DiagnosticSeverity::warning, {{"/w/a.ts", std::nullopt}}).size(), 5u);
    EXPECT_TRUE(select_diagnostics_for_files(all, DiagnosticSeverity::hint, {}).empty());
    // No file filter here, so the other uri stays in and the warning is the one dropped.
    EXPECT_EQ(select_diagnostics_by_severity(all, DiagnosticSeverity::error).size(), 5u);
}

// SeaHash as published, written again in python3; the test compares both over the same texts.
constexpr const char* python_seahash = R"(
import sys
M = (1 << 64) - 1
def diffuse(x):
    x = (x * 0x6eed0e9da4d94a4f) & M
    x ^= (x >> 32) >> (x >> 60)
    return (x * 0x6eed0e9da4d94a4f) & M
def seahash(b):
    s = [0x16f11fe89b0d677c, 0xb480a793d8e6c86c, 0x6fe2e5aaf078ebc9, 0x14f994a4c5259381]
    for i in range(0, len(b), 8):
        s[(i // 8) % 4] = diffuse(s[(i // 8) % 4] ^ int.from_bytes(b[i:i + 8], 'little'))
    return diffuse(s[0] ^ s[1] ^ s[2] ^ s[3] ^ len(b))
for line in open(sys.argv[1], 'rb').read().split(b'\n'):
    print(format(seahash(bytes.fromhex(line.decode())), 'x'))
)";

// Two hex digits for each byte. The script reads one input per line, so raw control or non-ASCII
// bytes must not reach the data file.
std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a signed byte of 0x80 or more would shift to a negative index
    // into `digits`.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(DiagnosticRecords, SeaHashAgreesWithAPythonVersion) {
    EXPECT_EQ(seahash64("to be or not to be"), 1988685042348123509ULL);
    std::vector<std::string> inputs;
    std::string grow;
    // Lengths 0 to 70 cover every remainder of the 8-byte words and more than two full turns of
    // the four 8-byte lanes, which together take 32 bytes.
    for (int n = 0; n <= 70; ++n) {
        inputs.push_back(grow);
        // The cast wraps the value into one byte, giving a mix that includes bytes above 127: n =
        // 4 gives 159 and n = 7 gives 270, stored as 14.
        grow += static_cast<char>(n * 37 + 11);
    }
    inputs.push_back("EditorRange { start_line_number: 3, start_column: 5, end_line_number: 4, end_column: 1 }\xE2\x9C\x98");
    const std::string dir = ::testing::TempDir();
    const std::string script = dir + "/diag_seahash.py", data = dir + "/diag_seahash.txt";
    // The temporary stream is closed at the end of this statement, so the script is on disk before
    // python3 starts.
    std::ofstream(script) << python_seahash;
    {
        // The inner scope closes the data file before the pipe is opened. Otherwise the script
        // could read a partly flushed file.
        std::ofstream out(data);
        // Newlines go between inputs and not after the last one, because the script's split would
        // turn a final newline into one more, empty input.
        for (std::size_t i = 0; i < inputs.size(); ++i) out << (i ? "\n" : "") << hex_of(inputs[i]);
    }
    FILE* pipe = ::popen(("python3 " + script + " " + data + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) printed += buf;
    // A failed run that printed nothing is taken as a missing interpreter and skips the test. If
    // it failed after printing something, the comparison below still decides.
    if (::pclose(pipe) != 0 && printed.empty()) GTEST_SKIP() << "python3 is not available";
    std::string expected;
    // One line of unpadded hex for each input, the same form the script prints.
    for (const auto& in : inputs) expected += seahash_hex(in) + "\n";
    EXPECT_EQ(printed, expected);
}

TEST(DiagnosticRecords, IdsFollowTheContentButNotTheSource) {
    auto a = diag(3, "m");
    a.range = {3, 5, 4, 1};
    EXPECT_EQ(range_text(a.range),
              "EditorRange { start_line_number: 3, start_column: 5, end_line_number: 4, end_column: 1 }");
    auto record = to_record(a);
    // The id hashes uri, range text, message and severity name joined without separators, so
    // changing the wording of any of these parts changes the ids.
    EXPECT_EQ(record.id, seahash_hex("/w/a.ts" + range_text(a.range) + "mError"));
    auto sourced = a;
    sourced.source = "tsc";
    EXPECT_EQ(to_record(sourced).id, record.id);
    auto no_uri = a;
    no_uri.uri.reset();
    // A missing uri adds nothing to the hashed text; no placeholder takes its place.
    EXPECT_EQ(to_record(no_uri).id, seahash_hex(range_text(a.range) + "mError"));
    // Values outside the known severities all become `unknown`, are hashed under that one name and
    // convert back to 1024. The original number, 3 or 16, is lost on the way.
    for (std::int64_t odd : {3, 16, 1024}) {
        auto u = a;
        u.severity = odd;
        auto r = to_record(u);
        EXPECT_EQ(r.severity, DiagnosticSeverity::unknown);
        EXPECT_EQ(r.id, seahash_hex("/w/a.ts" + range_text(a.range) + "mUnknown"));
        EXPECT_EQ(to_ide_record(r).severity, 1024);
    }
    // For a known severity the trip to a record and back keeps the whole diagnostic.
    EXPECT_EQ(to_ide_record(record), a);
    EXPECT_EQ(document_diagnostics("", {}).content_hash, seahash_hex(""));
}

TEST(DiagnosticDocument, WholeTextRangeCountsLinesAndBytes) {
    struct Case {
        std::string text;
        EditorRange range;
    };
    // Lines and columns count from 1 and the end column is one past the last byte, so "bc" ends at
    // column 3. A final newline does not open another line. "\r\n" is a line end and its "\r" is
    // not counted, but a lone "\r" is ordinary text, so "abc\r" ends at column 5. The accented
    // letter takes two bytes and ends at column 3.
    const std::vector<Case> cases = {
        {"", {1, 1, 1, 1}},
        {"a\nbc\n", {1, 1, 2, 3}},
        {"a\r\nb", {1, 1, 2, 2}},
        {"abc\r", {1, 1, 1, 5}},
        {"\xC3\xA9", {1, 1, 1, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_text_range(c.text), c.range) << c.text;
}

TEST(DiagnosticMentionSwitch, ModelSettingsDecideBeforeTheEnvironment) {
    // The second argument, when set, decides alone; when it is nullopt the environment variable is
    // asked.
    EXPECT_TRUE(mention_linter_errors_enabled(true, true));
    // Depends on the variable not already being "true" in the environment the test is started
    // from.
    EXPECT_FALSE(mention_linter_errors_enabled(true, std::nullopt));
    ::setenv("VEMO_ENABLE_MENTION_LINTER_ERROR", "true", 1);
    EXPECT_TRUE(mention_linter_errors_enabled(false, std::nullopt));
    // An explicit false holds even though the variable says "true".
    EXPECT_FALSE(mention_linter_errors_enabled(true, false));
    ::setenv("VEMO_ENABLE_MENTION_LINTER_ERROR", "TRUE", 1);
    // The value is compared exactly, so upper case does not switch it on. The variable is removed
    // afterwards because the environment is shared by the whole process.
    EXPECT_FALSE(mention_linter_errors_enabled(false, std::nullopt));
    ::unsetenv("VEMO_ENABLE_MENTION_LINTER_ERROR");
}

}  // namespace

// Bounding the request context: categories and their item and category limits, lint errors by
// their JSON size, file changes, the cursor-line cut of the current file and its hard cut.
#include "domain/context_enricher/context_truncation.hpp"

#include "telemetry_bridge/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace corvo::context_enricher {
namespace {

using bridge_test::LogCapture;

std::string chars(std::size_t n, char c = 'x') { return std::string(n, c); }

// Counts matching lines, not matches. The lines are first held in a local so that begin and end
// belong to the same container.
std::size_t count_lines_with(const LogCapture& log, const std::string& part) {
    auto lines = log.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Only the content varies between tests, as it is the part measured against the limits.
CodeVariable snippet(std::string content) { return {"a.cpp", 1, 2, std::move(content), "ide"}; }

TEST(CategoryTruncator, CategoryLimitDropsTheItemsAfterTheCountIsOver) {
    LogCapture log;
    Context context;
    context.selected_code_snippets = {snippet(chars(300000)), snippet(chars(300000)), snippet(chars(10))};
    // The values are the category limit, the item limit and the characters used so far. The first
    // snippet brings the count to 300000, still under 500000, so the second is kept whole and
    // brings it to 600000; the third is then dropped although it has only 10 characters.
    CategoryBudget budget{500000, 500000, 0};
    // The last argument limits the JSON of the lint errors and has no effect here, where there are
    // none.
    truncate_context_categories(context, budget, 1000);
    ASSERT_EQ(context.selected_code_snippets.size(), 2u);
    EXPECT_EQ(context.selected_code_snippets[1].content.size(), 300000u);
    EXPECT_EQ(count_lines_with(log, "[Category Truncator] char size for selected_code_snippets exceeded the limit"), 1u);
}

TEST(CategoryTruncator, ItemLimitIsInclusiveAndEmptiesInPlace) {
    Context context;
    context.selected_code_snippets = {snippet(chars(50000)), snippet(chars(50001)), snippet("é")};
    context.document_contexts = {{"t", "u", chars(7)}, {"t", "u", chars(8)}};
    CategoryBudget budget{500000, 50000, 0};
    truncate_context_categories(context, budget, 1000);
    // An item over its own limit loses its content but keeps its place, so later items keep their
    // index. That differs from the category limit, which removes items.
    ASSERT_EQ(context.selected_code_snippets.size(), 3u);
    EXPECT_EQ(context.selected_code_snippets[0].content.size(), 50000u);
    EXPECT_TRUE(context.selected_code_snippets[1].content.empty());
    EXPECT_EQ(context.selected_code_snippets[2].content, "é");

    // Characters, not bytes: 3 characters of 2 bytes each fit a limit of 3.
    Context wide;
    wide.document_contexts = {{"t", "u", "ééé"}, {"t", "u", "éééé"}};
    CategoryBudget small{100, 3, 0};
    truncate_context_categories(wide, small, 1000);
    EXPECT_EQ(wide.document_contexts[0].content, "ééé");
    EXPECT_EQ(wide.document_contexts[1].content, "");
    // The emptied text of 4 characters is not counted; only the 3 kept ones are.
    EXPECT_EQ(small.used_chars, 3u);
}

TEST(CategoryTruncator, EachMeasuredTextIsJudgedAsTheTableSays) {
    Context context;
    // hash_codes: every present part on its own; an oversized part is emptied, the others count.
    Variable variable;
    // 11 characters are over the item limit of 9 and 4 are under it, so one part must go while its
    // neighbour stays.
    variable.code_chunk = VariablePart{chars(11)};
    variable.method = VariablePart{chars(4)};
    context.hash_codes = {variable};
    // Terminal lines are measured joined by line feeds: "abcd\nefgh" has 9 characters.
    context.terminal_selections = {{"ls", {"abcd", "efgh"}, 1, 2}, {"ls", {"abcd", "efghi"}, 3, 4}};
    // Browser selections: the outer HTML and the source content as one text.
    BrowserCodeVariable fits{snippet("12345"), "div", "1234"};
    // 6 + 4 = 10 characters are one too many, where the selection above has 5 + 4 = 9. Neither
    // part is over 9 alone, so this fails if they are judged separately.
    BrowserCodeVariable over{snippet("123456"), "div", "1234"};
    context.hash_code_browser_selections = std::vector{fits, over};
    // Log messages: "[error] a\n[info] b\n" has 19 characters; extra pairs add "k: v\n".
    LogMessageVariable logs{"console", {{"error", "a"}, {"info", "b"}}, std::nullopt};
    // "[error] a\n" already has 10 characters, so this one is over the limit even before its extra
    // pair.
    LogMessageVariable with_extra{"console", {{"error", "a"}}, std::map<std::string, std::string>{{"k", "vvvvvvvvvvv"}}};
    context.hash_log_messages = std::vector{logs, with_extra};
    // References: the content, then each snippet, each judged alone.
    SearchReference reference{"t", "l", {"ok", chars(10)}, chars(10)};
    context.search_reference_data = SearchReferenceData{{reference}};

    // The category limit of 1000 is far above the sum of these texts, so everything emptied below
    // is due to the item limit of 9.
    CategoryBudget budget{1000, 9, 0};
    truncate_context_categories(context, budget, 1000);

    EXPECT_TRUE(context.hash_codes[0].code_chunk->content.empty());
    EXPECT_EQ(context.hash_codes[0].method->content, chars(4));
    EXPECT_EQ(context.terminal_selections[0].selection_lines.size(), 2u);
    // "abcd\nefghi" has 10 characters, so the lines are cleared while the command beside them
    // stays.
    EXPECT_TRUE(context.terminal_selections[1].selection_lines.empty());
    EXPECT_EQ(context.terminal_selections[1].command, "ls");
    EXPECT_EQ((*context.hash_code_browser_selections)[0].outer_html, "1234");
    EXPECT_TRUE((*context.hash_code_browser_selections)[1].outer_html.empty());
    EXPECT_TRUE((*context.hash_code_browser_selections)[1].source_code->content.empty());
    // 19 characters are over 9: messages and extra go.
    EXPECT_TRUE((*context.hash_log_messages)[0].messages.empty());
    EXPECT_TRUE((*context.hash_log_messages)[1].messages.empty());
    EXPECT_FALSE((*context.hash_log_messages)[1].extra);
    EXPECT_TRUE(context.search_reference_data->references[0].content.empty());
    EXPECT_EQ(context.search_reference_data->references[0].snippets[0], "ok");
    // The snippet is emptied in place, and its short neighbour survives even though the
    // reference's own content was emptied.
    EXPECT_TRUE(context.search_reference_data->references[0].snippets[1].empty());

    // 19 characters exactly fit a limit of 19.
    Context exact;
    exact.hash_log_messages = std::vector{logs};
    CategoryBudget nineteen{1000, 19, 0};
    truncate_context_categories(exact, nineteen, 1000);
    EXPECT_EQ((*exact.hash_log_messages)[0].messages.size(), 2u);
}

TEST(CategoryTruncator, EmptyAndAbsentListsLogNothing) {
    LogCapture log;
    Context context;
    // The count starts at 7 to show that a value left from earlier use is reset, not added to.
    CategoryBudget budget{0, 0, 7};
    truncate_context_categories(context, budget, 0);
    EXPECT_EQ(budget.used_chars, 0u);
    EXPECT_EQ(count_lines_with(log, "[Category Truncator]"), 0u);
}

TEST(CategoryTruncator, LintErrorsShrinkFromTheEndUntilTheirJsonFits) {
    auto diagnostic = [](std::string message) {
        return Diagnostic{boost::json::object{{"start", 1}}, std::move(message), 1, std::nullopt, std::nullopt,
                          std::nullopt};
    };
    // The size includes the array's brackets, since the limit applies to the JSON of the whole
    // list. The three messages have equal length, so each entry takes the same room.
    const std::size_t one = json::to_json_text(std::vector{diagnostic("a")}).size();
    struct Case {
        std::size_t limit;
        std::size_t kept;
    };
    // Two entries share one pair of brackets and add a comma, so they need 2 * one - 1 characters
    // and fit in 2 * one + 1. A limit of exactly one keeps one entry, and one character less keeps
    // none.
    for (auto c : {Case{one * 10, 3}, Case{one * 2 + 1, 2}, Case{one, 1}, Case{one - 1, 0}}) {
        Context context;
        context.lint_errors = std::vector{diagnostic("a"), diagnostic("b"), diagnostic("c")};
        CategoryBudget budget;
        truncate_context_categories(context, budget, c.limit);
        // When nothing fits, the list is still present but empty.
        ASSERT_TRUE(context.lint_errors);
        EXPECT_EQ(context.lint_errors->size(), c.kept) << c.limit;
        if (c.kept) {
            EXPECT_EQ(context.lint_errors->front().message, "a");
        }
    }
}

TEST(CategoryTruncator, FileChangesDropEntriesOverTheItemLimit) {
    Context context;
    // Path and summary are added up: "abc" with "12" is 5 and fits, "abcd" with "12" is 6 and does
    // not, and "abcdef" is over by its path alone.
    context.file_changes_context = FilesChangesContext{
        {"gone.txt"}, {{"abc", std::string("12")}, {"abcd", std::string("12")}, {"abcdef", std::nullopt}}};
    CategoryBudget budget{1000, 5, 0};
    truncate_context_categories(context, budget, 1000);
    const auto& updated = context.file_changes_context->update_files_summary;
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].file_path, "abc");
    // The deleted path has 8 characters, more than the item limit of 5, and still stays.
    EXPECT_EQ(context.file_changes_context->delete_files_summary.size(), 1u);
}

// A text over the limit becomes empty instead of being shortened; one exactly at the limit is
// kept.
TEST(TextWithinLimit, AllOrNothing) {
    EXPECT_EQ(text_within_limit("0123456789", 9), "");
    EXPECT_EQ(text_within_limit("0123456789", 10), "0123456789");
    EXPECT_EQ(text_within_limit("éé", 2), "éé");
}

// Lines before the cursor become empty and lines after it are dropped, so the kept line has the
// same number as in the full file.
TEST(TruncateV3, KeepsTheCursorLineAtItsNumber) {
    struct Case {
        std::string content;
        std::int32_t cursor;
        std::string expected;
    };
    // Four lines, the first ending in "\r\n": cursor 1 must give "a" without the carriage return.
    // Cursors count from 1, so 0, -2 and 5 point at no line and leave the text untouched.
    const std::string four = "a\r\nb\nc\nd";
    const Case cases[] = {
        {four, 3, "\n\nc"},
        {four, 1, "a"},
        {four, 4, "\n\n\nd"},
        {four, 0, four},
        {four, -2, four},
        {four, 5, four},
        {"a\nb\n", 3, "a\nb\n"},  // a final line feed starts no further line
        {"a\nb\r", 2, "\nb"},      // nor is a final carriage return part of the line
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        CodeCurrentEditor editor{"f", c.content, c.cursor};
        truncate_v3(editor);
        EXPECT_EQ(editor.content, c.expected) << c.cursor << " in " << c.content;
    }
}

TEST(TruncateV3, LongCursorLineIsCutTo50000Characters) {
    LogCapture log;
    CodeCurrentEditor editor{"f", "first\nsecond\n" + chars(60000), 3};
    truncate_v3(editor);
    // The two line feeds count towards the limit: 2 + 60000 = 60002 characters are cut to 50000,
    // which leaves 49998 of the cursor line.
    EXPECT_EQ(editor.content.size(), 50000u);
    EXPECT_EQ(editor.content.substr(0, 3), "\n\nx");
    EXPECT_TRUE(log.contains("[truncate_v3] original 3 lines -> padded with 2 empty lines + cursor line 3"));
    EXPECT_TRUE(log.contains("[apply_char_level_fallback_truncation] content truncated from 60002 to 50000 chars"));
}

TEST(FallbackTruncation, CutsCharactersNotBytes) {
    CodeCurrentEditor editor{"f", "", 1};
    for (int i = 0; i < 50001; ++i) editor.content += "é";
    apply_char_level_fallback_truncation(editor);
    // 50000 characters of two bytes each remain, so just the last "é" was cut.
    EXPECT_EQ(editor.content.size(), 100000u);
    CodeCurrentEditor small{"f", chars(50000), 1};
    apply_char_level_fallback_truncation(small);
    EXPECT_EQ(small.content.size(), 50000u);
}

TEST(CategoryBudgetFromModel, DefaultsWhenTheModelGivesNone) {
    auto budget = category_budget(std::nullopt, std::nullopt);
    EXPECT_EQ(budget.category_limit, 500000u);
    EXPECT_EQ(budget.item_limit, 50000u);
    // Values from the model replace the defaults even when they are far smaller.
    auto given = category_budget(7, 3);
    EXPECT_EQ(given.category_limit, 7u);
    EXPECT_EQ(given.item_limit, 3u);
}

}  // namespace
}  // namespace corvo::context_enricher

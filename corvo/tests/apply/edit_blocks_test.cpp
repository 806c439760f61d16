// SEARCH/REPLACE plans: the marker grammar, resolution against a file text, block location, the
// language table and the answer schema the repair model is given.
#include "domain/apply/edit_blocks.hpp"
#include "domain/apply/apply_records.hpp"
#include "domain/apply/language.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

namespace corvo::apply {
namespace {

// These tests feed literal plans, blocks and file texts to the apply code and compare the results
// exactly. A plan's text is parsed into blocks of old_str and new_str, and the resolver tests
// start from such blocks, built by hand, to get either a new file text or located excerpts.
// Parsing fails with an ApplyError, while resolving fails with a list of message strings that a
// further step turns into one error. The constant context below is shared by the resolver calls
// and carries no state from one test to another.
const chat::AgentContext context{};

// Ends each line with a newline, the last one too, so every plan built here finishes with a line
// break.
std::string plan(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

TEST(SearchReplacePlan, MarkerLinesAreClassifiedByTheGrammar) {
    struct Case {
        std::string search, split, replace;
        bool is_block;
    };
    // Blanks around a marker are allowed, and three angle brackets are enough where two are not.
    // Some whitespace must part the brackets from the word, and a tab or no-break space counts.
    // The word is case-sensitive with nothing after it, and the splitter passes with four equals
    // signs but not with three.
    const Case cases[] = {
        {"<<<<<<< SEARCH", "=======", ">>>>>>> REPLACE", true},
        {"   <<<<<<< SEARCH   ", "====", ">>> REPLACE", true},
        {"<<<\tSEARCH", "=======", ">>>\u00a0REPLACE", true},
        {"<< SEARCH", "=======", ">>>>>>> REPLACE", false},
        {"<<<SEARCH", "=======", ">>>>>>> REPLACE", false},
        {"<<<<<<< SEARCH a.rs", "=======", ">>>>>>> REPLACE", false},
        {"<<<<<<< search", "=======", ">>>>>>> REPLACE", false},
        {"<<<<<<< SEARCH", "===", ">>>>>>> REPLACE", false},
    };
    for (const auto& c : cases) {
        auto blocks = parse_search_replace_blocks(plan({c.search, "old", c.split, "new", c.replace}));
        EXPECT_EQ(blocks.has_value(), c.is_block) << c.search << " | " << c.split << " | " << c.replace;
        if (blocks) {
            // Stops the test before element 0 of an empty list could be read.
            ASSERT_EQ(blocks->size(), 1u);
            EXPECT_EQ((*blocks)[0].old_str, "old");
            EXPECT_EQ((*blocks)[0].new_str, "new");
        }
    }
}

TEST(SearchReplacePlan, BrokenPlansFailWithTheirMessages) {
    struct Case {
        std::string plan;
        std::string message;
    };
    const Case cases[] = {
        {plan({"<<<<<<< SEARCH", "a", ">>>>>>> REPLACE"}), "search or replace or split label not found"},
        {plan({"<<<<<<< SEARCH", "a", "=======", "b", ">>>>>>> REPLACE", "<<<<<<< SEARCH", ">>>>>>> REPLACE"}),
         "search and replace label count mismatch"},
        {plan({"=======", "<<<<<<< SEARCH", "a", ">>>>>>> REPLACE"}),
         "invalid search and replace label placement with SEARCH on line 1 and REPLACE on line 3 and splitter on "
         "line 0"},
        {plan({"<<<<<<< SEARCH", ">>>>>>> REPLACE", "======="}),
         "invalid search and replace label placement with SEARCH on line 0 and REPLACE on line 1 and splitter on "
         "line 2"},
    };
    for (const auto& c : cases) {
        auto blocks = parse_search_replace_blocks(c.plan);
        ASSERT_FALSE(blocks) << c.plan;
        EXPECT_EQ(blocks.error().kind, ApplyError::Kind::invalid_data);
        EXPECT_EQ(blocks.error().code, 400);
        EXPECT_EQ(blocks.error().display(), "Invalid data for edit_plan: " + c.message);
    }
}

TEST(SearchReplacePlan, SectionsKeepTheirLinesAndProseIsIgnored) {
    // Text and code fences outside the markers are dropped. The first block has nothing between
    // splitter and REPLACE, so its new_str is empty, which makes it a deletion. Markers followed
    // by a carriage return are still recognised.
    auto blocks = parse_search_replace_blocks(
        "Here is the change:\n```\n<<<<<<< SEARCH\n  a\n  b\n=======\n>>>>>>> REPLACE\nthen\n"
        "<<<<<<< SEARCH\r\nc\r\n=======\r\nd\r\n>>>>>>> REPLACE\r\n```");
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);
    // Section lines are joined by line feeds with none after the last, and their indentation is
    // kept.
    EXPECT_EQ((*blocks)[0].old_str, "  a\n  b");
    EXPECT_EQ((*blocks)[0].new_str, "");
    // a plan written with CRLF keeps a carriage return on every section line
    EXPECT_EQ((*blocks)[1].old_str, "c\r");
    EXPECT_EQ((*blocks)[1].new_str, "d\r");
}

TEST(EditResolver, BlocksApplyInOrderFirstOccurrenceOnly) {
    // The first block turns "x y x" into "y y x", leaving the last x alone; the second then turns
    // "y y" into "z", giving "z x".
    auto r = edit_resolver(context, {{"x", "y"}, {"y y", "z"}}, "x y x");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "z x");  // the second block only exists after the first replacement
}

TEST(EditResolver, CrlfFilesTakeBareLineFeedBlocks) {
    // The search text "a\nb" does not occur in this file as written, so both sides of the block
    // have to be matched to its CRLF endings.
    auto r = edit_resolver(context, {{"a\nb", "c\nd"}}, "a\r\nb\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "c\r\nd\r\n");
    // A replacement that already uses CRLF must go in unchanged; expanding it again would leave
    // "\r\r\n" in the file.
    auto as_is = edit_resolver(context, {{"a\nb", "c\r\nd"}}, "a\r\nb\r\n");
    ASSERT_TRUE(as_is);
    EXPECT_EQ(*as_is, "c\r\nd\r\n");
}

TEST(EditResolver, FullTextWritesAndMissesAreReportedPerBlock) {
    // An empty search text in a lone block means the whole file is replaced, whatever it held.
    auto whole = edit_resolver(context, {{"", "new file"}}, "old file");
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "new file");
    // Next to another block, the empty search is refused. The second block's "old" does occur in
    // the file, so it adds no error of its own.
    auto two = edit_resolver(context, {{"", "new file"}, {"old", "x"}}, "old file");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), std::vector<std::string>{std::string(full_text_write_error)});
    // One block that cannot be found fails the whole call, though the other would match; the list
    // holds an entry for the failing block only.
    auto missing = edit_resolver(context, {{"absent text here", "x"}, {"old", "x"}}, "old file");
    ASSERT_FALSE(missing);
    ASSERT_EQ(missing.error().size(), 1u);
    EXPECT_EQ(missing.error()[0],
              "search content not found in original content, search_content: \n```\nabsent text here\n```");
    // Several messages are joined with a comma and no space into a single system error.
    auto mapped = resolution_to_apply_result(std::unexpected(std::vector<std::string>{"e1", "e2"}));
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().display(), "system error: e1,e2");
}

TEST(EditResolver, AnIndentedBlockIsPlacedThroughTheSearcher) {
    // The block lacks the file's two-space indent, so its lines do not match exactly. The match
    // starts at "if", after the file's own indent, and the replacement goes in as given without
    // being re-indented. That is why the first line keeps two spaces while the closing brace ends
    // up in column zero.
    auto r = edit_resolver(context, {{"if (a) {\n  run();\n}", "if (a) {\n  stop();\n}"}},
                           "void f() {\n  if (a) {\n    run();\n  }\n}\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "void f() {\n  if (a) {\n  stop();\n}\n}\n");
}

TEST(FindReplaceableBlocks, LocatedBlocksAreTheFilesOwnExcerpts) {
    // The second search, "d\r\n", is absent from the original text and appears once the first
    // block has made it "c\r\nd\r\n". A later excerpt therefore refers to the text as already
    // edited by the blocks before it.
    auto located = find_replaceable_blocks(context, {{"a\nb", "c\nd"}, {"d\r\n", "e\r\n"}}, "a\r\nb\r\n");
    ASSERT_TRUE(located);
    ASSERT_EQ(located->size(), 2u);
    EXPECT_EQ((*located)[0].old_str, "a\r\nb");
    EXPECT_EQ((*located)[0].new_str, "c\r\nd");
    EXPECT_EQ((*located)[1].old_str, "d\r\n");
    // With its trailing blanks the search text is not in the file, so it is found in trimmed form,
    // and the replacement comes back trimmed as well.
    auto searched = find_replaceable_blocks(context, {{"  run();  ", "  stop();  "}}, "x\n    run();\ny\n");
    ASSERT_TRUE(searched);
    EXPECT_EQ((*searched)[0].old_str, "run();");
    EXPECT_EQ((*searched)[0].new_str, "stop();");
    // one error among located blocks drops them all
    auto mixed = find_replaceable_blocks(context, {{"", "all"}, {"x", "y"}}, "x");
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error(), std::vector<std::string>{std::string(full_text_write_error)});
}

TEST(EditBlockHelpers, SmallPieces) {
    // A carriage return is put before every line feed, even one that already has it, so the input
    // should use bare line feeds.
    EXPECT_EQ(crlf_expand("a\nb\r\n"), "a\r\nb\r\r\n");
    EXPECT_EQ(replace_first("aXbX", "X", "-"), "a-bX");
    // An empty needle matches at position 0, so the replacement is inserted in front.
    EXPECT_EQ(replace_first("ab", "", "-"), "-ab");
    EXPECT_EQ(not_changed_blocks({{"a", "a"}, {"a", "b"}}).size(), 1u);
    EXPECT_EQ(json::to_text(blocks_to_prompt_json({{"o", "n"}})), R"([{"old_str":"o","new_str":"n"}])");
    // A newline ends a line rather than starting another, so "a" and "a\n" both count as 1 and
    // "a\n\n" as 2.
    EXPECT_EQ(count_lines(""), 0u);
    EXPECT_EQ(count_lines("a"), 1u);
    EXPECT_EQ(count_lines("a\n"), 1u);
    EXPECT_EQ(count_lines("a\n\n"), 2u);
}

TEST(LanguageFromExtension, TheLastPieceAfterADotIsLookedUp) {
    // A path without a dot is looked up whole, so "Makefile" is known but "src/Makefile" is not.
    // Only the last piece counts, "gz" for "a.tar.gz", and case matters: "h" is found, "H" is not.
    // An unknown or empty piece gives an empty language.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"src/main.rs", "rust"}, {"a.h", "cpp"},       {"a.c", "c"},          {"t/x.t", "perl"},
        {"a.tar.gz", ""},        {"a.H", ""},          {"Makefile", "makefile"}, {"src/Makefile", ""},
        {"a.", ""},              {"x.cmake.in", ""},   {"main.go", "go"},     {"Dockerfile", "dockerfile"},
    };
    for (auto [path, language] : cases) EXPECT_EQ(language_from_extension(path), language) << path;
}

TEST(FixResponseSchema, TheAnswerSchemaIsWrittenInItsFixedOrder) {
    // The comparison is on text, so moving a key or adding a space fails here even if the JSON
    // means the same.
    EXPECT_EQ(fix_response_schema_text(),
              R"({"type":"object","properties":{"result":{"type":"array","items":{"$ref":"#/$defs/SearchReplaceFixResponseItem"}}},)"
              R"("required":["result"],"title":"SearchReplaceFixResponse","$schema":"https://json-schema.org/draft/2020-12/schema",)"
              R"("$defs":{"SearchReplaceFixResponseItem":{"type":"object","properties":{"old_str":{"type":"string",)"
              R"("description":"The SEARCH section, a contiguous chunk of lines to search for in the existing source code."},)"
              R"("new_str":{"type":"string","description":"The REPLACE section, the lines to replace into the source code."}},)"
              R"("required":["old_str","new_str"]}}})");
}

TEST(ApplyRecords, ContextAndErrorForms) {
    // Unset optional fields are written as null, not left out.
    EXPECT_EQ(json::to_json_text(ApplyContext{"a.rs", std::nullopt, std::nullopt}),
              R"({"target_file":"a.rs","language":null,"guideline":null})");
    struct Case {
        ApplyError error;
        std::string display, debug;
    };
    // The display form leaves out the numeric code, such as 1234 or 400, which shows only in the
    // debug form.
    const Case cases[] = {
        {ApplyError::custom("x", 1234), "x", R"(CustomError { message: "x", code: 1234 })"},
        {ApplyError::system("a"), "system error: a", R"(System("a"))"},
        {ApplyError::not_changed(), "fast apply not changed", "NotChanged"},
        {ApplyError::content_empty(), "fast apply model returned empty result", "ModelResponseContentEmpty"},
        {ApplyError::file_too_large("f"), "File too large error: f", R"(FileTooLarge("f"))"},
        {ApplyError::fix_invalid_format("g"), "Fallback to search replace format error: g",
         R"(FixInvalidFormat("g"))"},
        {ApplyError::invalid_data("edit_plan", "m", 400), "Invalid data for edit_plan: m",
         R"(InvalidData { entity: "edit_plan", message: "m", code: 400 })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug_text(), c.debug);
    }
}

}  // namespace
}  // namespace corvo::apply

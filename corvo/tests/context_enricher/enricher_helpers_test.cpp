// Records are written as brace lists with only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The enricher's small helpers: the content check text, the wiki diff cache folder, the date text,
// rule apply modes, flag and count readers, the wiki agent test and brand masking.
#include "domain/context_enricher/enricher_helpers.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace corvo::context_enricher {
namespace {

TEST(ContentCheckText, PartsInOrderOnePerLine) {
    Context context;
    context.hash_files = {{.file_path = "a.txt"}, {.file_path = "b.txt", .content = std::string("")}};
    context.selected_code_snippets = {{"c.cpp", 1, 1, "s", "ide"}};
    context.terminal_selections = {{"ls", {"l1", "l2"}, 1, 2}};
    // A mentioned file without content adds nothing; an empty one is a part of its own.
    EXPECT_EQ(content_check_text({{"input", "hi"}}, context), "hi\n\ns\nl1\nl2");

    Context no_empty_file;
    no_empty_file.hash_files = {{.file_path = "a.txt"}};
    no_empty_file.selected_code_snippets = context.selected_code_snippets;
    no_empty_file.terminal_selections = context.terminal_selections;
    EXPECT_EQ(content_check_text({{"input", "hi"}}, no_empty_file), "hi\ns\nl1\nl2");

    // An empty current file adds no part; an empty input still does.
    Context with_file;
    with_file.current_file = CodeCurrentEditor{"f", "", 1};
    EXPECT_EQ(content_check_text({{"other", "x"}}, with_file), "");
    with_file.current_file->content = "code";
    EXPECT_EQ(content_check_text({{"input", ""}}, with_file), "\ncode");
}

TEST(DiffCacheDir, StableSixteenHexDigitsUnderTheSharedParent) {
    auto a = revavedu_diff_cache_dir("/data", "/work/repo");
    EXPECT_EQ(a, revavedu_diff_cache_dir("/data", "/work/repo"));
    EXPECT_NE(a, revavedu_diff_cache_dir("/data", "/work/repo/"));
    EXPECT_EQ(a.parent_path(), std::filesystem::path("/data/revavedu/revavedu_diff_cache"));
    EXPECT_TRUE(std::regex_match(a.filename().string(), std::regex("[0-9a-f]{16}")));
    // SHA-256 of the empty text begins e3b0c44298fc1c14.
    EXPECT_EQ(revavedu_diff_cache_dir("/d", "").filename(), "e3b0c44298fc1c14");
}

TEST(FormatLocalNow, FollowsThePattern) {
    EXPECT_TRUE(std::regex_match(format_local_now("%Y-%m-%d"), std::regex(R"(\d{4}-\d{2}-\d{2})")));
    EXPECT_TRUE(std::regex_match(format_local_now("%Y%m%d_%H%M%S"), std::regex(R"(\d{8}_\d{6})")));
    EXPECT_EQ(format_local_now(""), "");
}

TEST(VariableReaders, FlagsAndCounts) {
    EXPECT_EQ(flag_from_text("true"), true);
    EXPECT_EQ(flag_from_text("false"), false);
    EXPECT_EQ(flag_from_text("TRUE"), std::nullopt);
    EXPECT_EQ(flag_from_text(std::nullopt), std::nullopt);

    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"+7", 7},
        {"7", 7},
        {"-7", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {" 7", std::nullopt},
        {"7a", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(count_from_text(c.text), c.value) << c.text.value_or("<none>");
}

TEST(WikiAgent, ExactNamesOnly) {
    for (const char* name : {"generate_revavedu", "update_revavedu", "generate_revavedu_dsl_internal",
                             "update_revavedu_dsl_internal", "GenerateRevaveduLocalDSL", "UpdateRevaveduLocalDSL"})
        EXPECT_TRUE(is_wiki_related_agent(name)) << name;
    for (const char* name : {"", "GENERATE_REVAVEDU", "Generate_revavedu", "generaterevavedu", "generate_revavedu ",
                             " update_revavedu", "generate_revavedu_dsl", "generate_revavedu_dsl_internal_x",
                             "GenerateRevaveduLocalDsl"})
        EXPECT_FALSE(is_wiki_related_agent(name)) << name;
}

TEST(ApplyBrandMask, DefaultsOnlyWithoutConfiguredRules) {
    EXPECT_EQ(apply_brand_mask("/u/.vemo-cn/memory", {}), "/u/._agent-cn/memory");
    EXPECT_EQ(apply_brand_mask("see `.vemo`", {}), "see `._agent`");
    EXPECT_EQ(apply_brand_mask("Vemo's rules", {}), "Agent's rules");
    EXPECT_EQ(apply_brand_mask("plain text", {}), "plain text");
    // A configured list replaces the defaults even when its only rule is skipped.
    EXPECT_EQ(apply_brand_mask("Vemo's .vemo", {{"Vemo", ""}}), "Vemo's .vemo");
    EXPECT_EQ(apply_brand_mask("a b", {{"a", "b"}, {"b", "c"}}), "c c");
}

}  // namespace
}  // namespace corvo::context_enricher
